# `cmake --install`: libvelinor.so.1 with its public headers, a CMake package
# (find_package(velinor) gives velinor::velinor), a pkg-config file (velinor.pc),
# tavro-nimbusd with its manual page and the schema of its client socket, and the example
# program's sources. Every installed file is found relative to the installed prefix, so a
# tree installed with --prefix elsewhere (a staging folder, a package build) works as it is.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELINOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velinor)
set(VELINOR_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/velinor)

install(TARGETS velinor
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

# Public headers, all below <includedir>/velinor: velinor/*.h as <velinor/...>, and beside
# them the logging interface (qvlog/, os/) and the payload classes (messages/), which
# include each other by those shorter paths.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/velinor/ DESTINATION ${VELINOR_HEADER_DIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/logging/qvlog ${PROJECT_SOURCE_DIR}/logging/os
  DESTINATION ${VELINOR_HEADER_DIR} COMPONENT development FILES_MATCHING PATTERN "*.h")
get_target_property(_velinor_messages_dir velinor_protobufs_messages BINARY_DIR)
install(DIRECTORY ${_velinor_messages_dir}/velinor_protobufs_messages_gen/messages/
  DESTINATION ${VELINOR_HEADER_DIR}/messages COMPONENT development FILES_MATCHING PATTERN "*.pb.h")

# The CMake package and the pkg-config file: the include folders and the library, plus
# protobuf, which the payload classes' headers need.
file(RELATIVE_PATH VELINOR_PREFIX_FROM_CMAKE_DIR
  ${CMAKE_INSTALL_PREFIX}/${VELINOR_CMAKE_DIR} ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH VELINOR_PREFIX_FROM_PC_DIR
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/velinorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/velinorConfig.cmake @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/velinor.pc.in ${PROJECT_BINARY_DIR}/install/velinor.pc @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/velinorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/velinorConfig.cmake
              ${PROJECT_BINARY_DIR}/install/velinorConfigVersion.cmake
  DESTINATION ${VELINOR_CMAKE_DIR} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/install/velinor.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The daemon and its manual page (section 1).
if(TARGET tavro-nimbusd)
  # Installed anywhere (a staging folder, /opt/...), the daemon finds the library beside it.
  set_target_properties(tavro-nimbusd PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS tavro-nimbusd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
  install(FILES ${PROJECT_SOURCE_DIR}/daemon/tavro-nimbusd.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT daemon)
  # For writers of local clients: the schema of the messages on the daemon's client socket,
  # with the schemas it imports: a client generates the code of all of them (README, "The daemon").
  set(_velinor_schemas annotation error application scan_report url_category nimbusd_client_ipc)
  list(TRANSFORM _velinor_schemas PREPEND ${PROJECT_SOURCE_DIR}/daemon/schemas/)
  list(TRANSFORM _velinor_schemas APPEND .proto)
  install(FILES ${_velinor_schemas} DESTINATION ${CMAKE_INSTALL_DATADIR}/velinor/schemas COMPONENT daemon)
endif()

# The example program, as sources with a build file of their own that builds them against
# the installed package (the in-tree examples/CMakeLists.txt builds them in the tree).
if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
    COMPONENT development FILES_MATCHING PATTERN "*.cpp" PATTERN "*.h")
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/examples.cmake DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
    RENAME CMakeLists.txt COMPONENT development)
endif()
