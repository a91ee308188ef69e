# The example programs of libvelinor, built against the installed package:
#   cmake -S /usr/share/doc/velinor/examples -B build && cmake --build build
cmake_minimum_required(VERSION 3.25)
project(velinor_examples LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(velinor 1 REQUIRED)
add_executable(velinor-check check.cpp)
target_link_libraries(velinor-check PRIVATE velinor::velinor)
