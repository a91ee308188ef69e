# Helpers that declare the project's targets in one shape.

# Compile options for the project's own code (not for generated code).
function(velinor_code_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VELINOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 reports false -Wrestrict overlaps inside std::string concatenation once
  # optimised at -O2 and above (fixed in GCC 13), and at -O3 false "may be used
  # uninitialized" inside std::optional and std::string moves: the latter stays a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# velinor_archive(NAME [SOURCES ...] [DEPS ...] [INCLUDES dir ...])
# One component folder: a static archive of position-independent objects with hidden
# symbols, linked directly into its tests and whole into its deliverable.
function(velinor_archive name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  velinor_code_options(${name})
  if(ARG_INCLUDES)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# velinor_component(...): a velinor_archive that is part of libvelinor.
function(velinor_component name)
  velinor_archive(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VELINOR_LIBRARY_COMPONENTS ${name})
endfunction()

# velinor_test(NAME SOURCES ... [LIBS ...] [LABELS unit|integration|e2e] [TIMEOUT s])
function(velinor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  velinor_code_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Several labels must reach each discovered test as one list property: the separator is
  # escaped for the three list expansions it passes through on the way to the test file.
  string(REPLACE ";" "\\\\\\\\\\\\\\;" labels "${ARG_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# velinor_benchmark(NAME SOURCES ... [LIBS ...]): built by every build, run by hand.
function(velinor_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velinor_code_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

macro(velinor_add_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()

# Adds every direct subfolder that has a CMakeLists.txt, in name order.
function(velinor_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
