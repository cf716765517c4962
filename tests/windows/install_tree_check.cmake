# SPDX-License-Identifier: MIT
# cmake -P install_tree_check.cmake -DBUILD_DIR=... -DPREFIX=...: installs the
# build into an empty PREFIX and checks that the tree holds exactly what ships.
set(expected
    bin/tesmo-rebind.exe
    bin/tesmo.dll
    include/tesmo.h
    lib/cmake/tesmo/tesmoConfig.cmake
    lib/cmake/tesmo/tesmoConfigVersion.cmake
    lib/libtesmo.dll.a
    lib/pkgconfig/tesmo.pc
    lib/tesmo.def
    lib/tesmo.lib
    share/doc/tesmo/CHANGELOG.md
    share/doc/tesmo/LICENSE
    share/doc/tesmo/README.md)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

file(GLOB_RECURSE installed RELATIVE ${PREFIX} LIST_DIRECTORIES false ${PREFIX}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  list(JOIN installed "\n  " got)
  list(JOIN expected "\n  " want)
  message(FATAL_ERROR "installed:\n  ${got}\nexpected:\n  ${want}")
endif()
message(STATUS "the installed tree holds exactly what ships")
