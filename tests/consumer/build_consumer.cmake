# cmake -P build_consumer.cmake: builds one client of an installed tesmo from
# scratch, the way its users would, with tesmo.dll copied beside it.
#
#   ROUTE=cmake  find_package(tesmo) from the project in this folder
#   ROUTE=gcc    one mingw-w64 command line: -I, -L, -ltesmo
#   ROUTE=msvc   compiled for the MSVC ABI, linked by lld-link against tesmo.lib
#
# Also: SOURCE_DIR (this folder), BINARY_DIR, PREFIX (the installed tree), and
# the tools: GENERATOR, MAKE_PROGRAM, TOOLCHAIN_FILE, C_COMPILER, CLANG,
# LLD_LINK, LLVM_DLLTOOL.
foreach(name ROUTE SOURCE_DIR BINARY_DIR PREFIX)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "build_consumer.cmake: ${name} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result COMMAND_ECHO STDOUT)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${result}")
  endif()
endfunction()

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
elseif(ROUTE STREQUAL "gcc")
  run(${C_COMPILER} -std=c11 ${warnings} -I${PREFIX}/include ${SOURCE_DIR}/consumer.c
      -L${PREFIX}/lib -ltesmo -static -o ${BINARY_DIR}/consumer.exe)
  file(COPY ${PREFIX}/bin/tesmo.dll DESTINATION ${BINARY_DIR})
elseif(ROUTE STREQUAL "msvc")
  run(${LLVM_DLLTOOL} -m i386 -k -d ${SOURCE_DIR}/kernel32.def -l ${BINARY_DIR}/kernel32.lib)
  run(${CLANG} --target=i686-pc-windows-msvc -std=c11 ${warnings} -O2 -ffreestanding -fno-stack-protector
      -I${PREFIX}/include -c ${SOURCE_DIR}/msvc_consumer.c -o ${BINARY_DIR}/msvc_consumer.obj)
  run(${LLD_LINK} /nologo /machine:x86 /subsystem:console /entry:ConsumerStart /nodefaultlib
      ${BINARY_DIR}/msvc_consumer.obj ${PREFIX}/lib/tesmo.lib ${BINARY_DIR}/kernel32.lib
      /out:${BINARY_DIR}/msvc_consumer.exe)
  file(COPY ${PREFIX}/bin/tesmo.dll DESTINATION ${BINARY_DIR})
else()
  message(FATAL_ERROR "build_consumer.cmake: unknown ROUTE ${ROUTE}")
endif()
