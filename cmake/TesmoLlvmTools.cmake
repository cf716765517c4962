# SPDX-License-Identifier: MIT
# LLVM's tools for the MSVC side of the Windows build, looked up here only:
# llvm-dlltool makes tesmo.lib, the import library for MSVC-style linkers;
# clang (for the MSVC ABI) and lld-link build the clients that link against
# it. Debian names them with or without their version (cmake/install-deps
# installs them).
find_program(TESMO_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14 REQUIRED)
find_program(TESMO_CLANG NAMES clang clang-16 clang-15 clang-14 REQUIRED)
find_program(TESMO_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14 REQUIRED)
