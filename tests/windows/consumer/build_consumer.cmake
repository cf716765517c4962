# SPDX-License-Identifier: MIT
# cmake -P build_consumer.cmake: builds one client of an installed tesmo from
# scratch, the way its users would, with tesmo.dll copied beside it.
#
#   ROUTE=cmake       find_package(tesmo) from the project in this folder
#   ROUTE=examples    examples/ on its own, found through tesmo_DIR
#   ROUTE=gcc         one mingw-w64 command line: -I, -L, -ltesmo
#   ROUTE=pkgconfig   the same from `pkg-config --cflags --libs tesmo`, in a
#                     copy of the tree moved elsewhere
#   ROUTE=ntdll       -ltesmo before -lntdll, which offers the same four names
#   ROUTE=static_library  the calls in a static library, libhandoff.a:
#                     -lhandoff -ltesmo -lntdll (static_library_consumer.exe),
#                     and the wrong way round, -ltesmo -lhandoff -lntdll
#                     (static_library_wrong_order.exe, which is not run)
#   ROUTE=msvc        compiled for the MSVC ABI, linked by lld-link against tesmo.lib
#   ROUTE=msvc_ntdll  the same, tesmo.lib before an ntdll.lib with the same four names
#   ROUTE=runtime     no import library: LoadLibraryW and GetProcAddress
#
# Also: SOURCE_DIR (this folder), BINARY_DIR, PREFIX (the installed tree), and
# the tools: GENERATOR, MAKE_PROGRAM, TOOLCHAIN_FILE, C_COMPILER, CLANG,
# LLD_LINK, LLVM_DLLTOOL, PKG_CONFIG, AR; EXAMPLES_DIR for ROUTE=examples.
include(${CMAKE_CURRENT_LIST_DIR}/../script_helpers.cmake)
require_variables(build_consumer.cmake ROUTE SOURCE_DIR BINARY_DIR PREFIX)

file(REMOVE_RECURSE ${BINARY_DIR})
file(MAKE_DIRECTORY ${BINARY_DIR})
set(warnings -Wall -Wextra -Wpedantic -Werror)

if(ROUTE STREQUAL "cmake")
  # The toolchain keeps package searches inside its roots; the installed tree
  # is made one of them, as its README tells users of such toolchains.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_ROOT_PATH=${PREFIX})
  run(${CMAKE_COMMAND} --build ${BINARY_DIR})
elseif(ROUTE STREQUAL "examples")
  # As the README's CMake section has it: the package folder named, which
  # holds with any toolchain file.
  run(${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
      -Dtesmo_DIR=${PREFIX}/lib/cmake/tesmo)
  run(${CMAKE_COMMAND} --build ${BINARY_DIR})
elseif(ROUTE STREQUAL "gcc" OR ROUTE STREQUAL "ntdll")
  set(beside_ntdll)
  if(ROUTE STREQUAL "ntdll")
    set(beside_ntdll -DTESMO_BESIDE_NTDLL -lntdll)
  endif()
  # The libraries after the source that uses them; tesmo's before ntdll's.
  run(${C_COMPILER} -std=c11 ${warnings} -I${PREFIX}/include ${SOURCE_DIR}/consumer.c
      -L${PREFIX}/lib -ltesmo ${beside_ntdll} -static -o ${BINARY_DIR}/consumer.exe)
  file(COPY ${PREFIX}/bin/tesmo.dll DESTINATION ${BINARY_DIR})
elseif(ROUTE STREQUAL "static_library")
  run(${C_COMPILER} -std=c11 ${warnings} -I${PREFIX}/include -c ${SOURCE_DIR}/handoff.c -o ${BINARY_DIR}/handoff.o)
  run(${AR} rcs ${BINARY_DIR}/libhandoff.a ${BINARY_DIR}/handoff.o)
  set(program ${C_COMPILER} -std=c11 ${warnings} -I${SOURCE_DIR} ${SOURCE_DIR}/static_library_consumer.c
      -L${BINARY_DIR} -L${PREFIX}/lib)
  # GNU ld takes a symbol from the first library after the one that needs
  # it: the library that calls the four comes before tesmo's.
  run(${program} -lhandoff -ltesmo -lntdll -static -o ${BINARY_DIR}/static_library_consumer.exe)
  # The other way round ld takes the four from ntdll, silently.
  run(${program} -ltesmo -lhandoff -lntdll -static -o ${BINARY_DIR}/static_library_wrong_order.exe)
  file(COPY ${PREFIX}/bin/tesmo.dll DESTINATION ${BINARY_DIR})
elseif(ROUTE STREQUAL "pkgconfig")
  # The tree, moved: the .pc file finds the tree from where it lies.
  set(moved ${BINARY_DIR}/moved/tesmo)
  file(COPY ${PREFIX}/ DESTINATION ${moved})
  set(ENV{PKG_CONFIG_LIBDIR} ${moved}/lib/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tesmo
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result COMMAND_ECHO STDOUT)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config failed: ${result}")
  endif()
  message(STATUS "pkg-config --cflags --libs tesmo: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} -std=c11 ${warnings} ${SOURCE_DIR}/consumer.c ${flags} -static -o ${BINARY_DIR}/consumer.exe)
  file(COPY ${moved}/bin/tesmo.dll DESTINATION ${BINARY_DIR})
  # Then the installed tree is not what it built against.
  file(REMOVE_RECURSE ${BINARY_DIR}/moved)
elseif(ROUTE STREQUAL "msvc" OR ROUTE STREQUAL "msvc_ntdll")
  set(beside_ntdll)
  if(ROUTE STREQUAL "msvc_ntdll")
    run(${LLVM_DLLTOOL} -m i386 -k -d ${SOURCE_DIR}/ntdll.def -l ${BINARY_DIR}/ntdll.lib)
    set(beside_ntdll -DTESMO_BESIDE_NTDLL)
  endif()
  run(${LLVM_DLLTOOL} -m i386 -k -d ${SOURCE_DIR}/kernel32.def -l ${BINARY_DIR}/kernel32.lib)
  run(${CLANG} --target=i686-pc-windows-msvc -std=c11 ${warnings} -O2 -ffreestanding -fno-stack-protector
      ${beside_ntdll} -I${PREFIX}/include -c ${SOURCE_DIR}/msvc_consumer.c -o ${BINARY_DIR}/msvc_consumer.obj)
  set(ntdll_lib)
  if(ROUTE STREQUAL "msvc_ntdll")
    set(ntdll_lib ${BINARY_DIR}/ntdll.lib)
  endif()
  run(${LLD_LINK} /nologo /machine:x86 /subsystem:console /entry:ConsumerStart /nodefaultlib
      ${BINARY_DIR}/msvc_consumer.obj ${PREFIX}/lib/tesmo.lib ${ntdll_lib} ${BINARY_DIR}/kernel32.lib
      /out:${BINARY_DIR}/msvc_consumer.exe)
  file(COPY ${PREFIX}/bin/tesmo.dll DESTINATION ${BINARY_DIR})
elseif(ROUTE STREQUAL "runtime")
  # Only the platform's headers and libraries: the DLL is found at run time.
  run(${C_COMPILER} -std=c11 ${warnings} ${SOURCE_DIR}/runtime_consumer.c -static -o ${BINARY_DIR}/runtime_consumer.exe)
  file(COPY ${PREFIX}/bin/tesmo.dll DESTINATION ${BINARY_DIR})
else()
  message(FATAL_ERROR "build_consumer.cmake: unknown ROUTE ${ROUTE}")
endif()
