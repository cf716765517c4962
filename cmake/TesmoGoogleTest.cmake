# SPDX-License-Identifier: MIT
# tesmo_gtest: GoogleTest with its main(), from Debian's sources, built as part
# of the build that includes this file, with that build's compiler and options:
# the cross toolchain for the programs run under Wine, the host compiler with
# the sanitizers for the host suite (the thread sanitizer must see every
# synchronisation, GoogleTest's included). Included once by each: the Windows
# build's tests/CMakeLists.txt and cmake/TesmoHost.cmake.
set(TESMO_GTEST_SOURCE_DIR /usr/src/googletest/googletest)
add_library(tesmo_gtest STATIC ${TESMO_GTEST_SOURCE_DIR}/src/gtest-all.cc ${TESMO_GTEST_SOURCE_DIR}/src/gtest_main.cc)
target_include_directories(tesmo_gtest SYSTEM PUBLIC ${TESMO_GTEST_SOURCE_DIR}/include
                           PRIVATE ${TESMO_GTEST_SOURCE_DIR})
if(WIN32)
  # Without the toolchain's runtime DLLs, so that tesmo.dll is all a test
  # program needs beside it.
  target_link_options(tesmo_gtest INTERFACE -static)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(tesmo_gtest PUBLIC Threads::Threads)
endif()
