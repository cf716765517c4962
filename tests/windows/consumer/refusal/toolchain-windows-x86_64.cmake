# SPDX-License-Identifier: MIT
# A 64-bit Windows configuration, enough to configure a project: clang for
# x86_64-w64-windows-gnu, its checks compiled and never linked (there are no
# 64-bit libraries on the build machine). CLANG is given on the command line.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${CLANG})
set(CMAKE_C_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
