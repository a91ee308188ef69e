# Build options shared by every target of the project.

set(VELINOR_SANITIZE "" CACHE STRING
    "Sanitizers for the whole build: empty, 'address,undefined' or 'thread'")
option(VELINOR_WERROR "Treat warnings in our own code as errors" ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# The test build: optimised for debugging, with assertions.
set(CMAKE_CXX_FLAGS_TEST "-O1 -g -fno-omit-frame-pointer" CACHE STRING "")
set(CMAKE_C_FLAGS_TEST "-O1 -g -fno-omit-frame-pointer" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_TEST "" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS_TEST "" CACHE STRING "")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(VELINOR_SANITIZE)
  set(_velinor_san "-fsanitize=${VELINOR_SANITIZE}")
  if(VELINOR_SANITIZE MATCHES "undefined")
    string(APPEND _velinor_san " -fno-sanitize-recover=undefined")
  endif()
  if(VELINOR_SANITIZE MATCHES "thread")
    # Asio's handler invocation uses std::atomic_thread_fence, which the thread sanitizer
    # ignores (GCC warns with -Wtsan); its handlers are also ordered by the scheduler's
    # mutex, which the sanitizer does see.
    string(APPEND _velinor_san " -Wno-tsan")
  endif()
  string(APPEND CMAKE_CXX_FLAGS " ${_velinor_san} -fno-omit-frame-pointer")
  string(APPEND CMAKE_C_FLAGS " ${_velinor_san} -fno-omit-frame-pointer")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_velinor_san}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_velinor_san}")
endif()

# The fuzzing build (scripts/fuzz, in build/fuzz with clang): every object gets libFuzzer's
# coverage instrumentation; the fuzz targets in fuzz/ link libFuzzer's driver.
option(VELINOR_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
if(VELINOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELINOR_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  string(APPEND CMAKE_CXX_FLAGS " -fsanitize=fuzzer-no-link")
  string(APPEND CMAKE_C_FLAGS " -fsanitize=fuzzer-no-link")
endif()
