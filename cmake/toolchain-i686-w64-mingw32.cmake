# SPDX-License-Identifier: MIT
# Cross build for 32-bit x86 Windows with Debian's mingw-w64 toolchain. The
# posix variant: the tests need std::mutex. The module links no runtime at
# all, so for it the variants are the same.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TESMO_TRIPLET i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${TESMO_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TESMO_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TESMO_TRIPLET}-windres REQUIRED)
find_program(CMAKE_DLLTOOL NAMES ${TESMO_TRIPLET}-dlltool REQUIRED)

# Searches stay in the sysroot, and in any root a project adds with
# -DCMAKE_FIND_ROOT_PATH=... (where a package such as tesmo was installed).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TESMO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
