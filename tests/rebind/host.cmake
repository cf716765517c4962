# SPDX-License-Identifier: MIT
# The host half of the rebind tests: the tool built with the build's
# sanitizers, on fixtures made with the cross toolchains.
find_program(TESMO_MINGW_GCC NAMES i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc REQUIRED)
include(${TESMO_ROOT}/cmake/TesmoLlvmTools.cmake)
set(fixtures ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
file(MAKE_DIRECTORY ${fixtures})
set(gcc ${TESMO_MINGW_GCC} -Wall -Wextra -Werror)
set(minimal -O2 -s -shared -nostdlib -Wl,-e,_MinimalEntry@12 ${REBIND_SOURCE_DIR}/minimal_image.c)
add_custom_command(OUTPUT ${fixtures}/probe.exe
  COMMAND ${gcc} -O2 -s -DKEYED_PROBE_PROGRAM ${REBIND_SOURCE_DIR}/keyed_probe.c -o ${fixtures}/probe.exe -lntdll
  DEPENDS keyed_probe.c VERBATIM)
add_custom_command(OUTPUT ${fixtures}/probe_debug.exe
  COMMAND ${gcc} -g -DKEYED_PROBE_PROGRAM ${REBIND_SOURCE_DIR}/keyed_probe.c -o ${fixtures}/probe_debug.exe -lntdll
  DEPENDS keyed_probe.c VERBATIM)
# 16 sections filling 0x400 bytes of headers, as in the Windows build.
add_custom_command(OUTPUT ${fixtures}/probe_debug16.dll
  COMMAND ${gcc} -g -shared ${REBIND_SOURCE_DIR}/keyed_probe.c -o ${fixtures}/probe_debug18.dll -lntdll
  COMMAND ${TESMO_MINGW_OBJCOPY} --remove-section .debug_loclists --remove-section .debug_rnglists
          ${fixtures}/probe_debug18.dll ${fixtures}/probe_debug16.dll
  DEPENDS keyed_probe.c VERBATIM)
add_custom_command(OUTPUT ${fixtures}/minimal.dll
  COMMAND ${gcc} ${minimal} -o ${fixtures}/minimal.dll -lntdll
  DEPENDS minimal_image.c VERBATIM)
# Sections at file offsets equal to their addresses, as the loaders map an
# image aligned below a page.
add_custom_command(OUTPUT ${fixtures}/minimal_flat.dll
  COMMAND ${gcc} ${minimal} -Wl,--section-alignment=0x200,--file-alignment=0x200 -o ${fixtures}/minimal_flat.dll
          -lntdll
  DEPENDS minimal_image.c VERBATIM)
# The 96 sections the loaders map at most (headers past a page: sections
# aligned to two).
add_custom_command(OUTPUT ${fixtures}/many_sections.dll
  COMMAND ${gcc} ${minimal} ${REBIND_SOURCE_DIR}/many_sections.c -Wl,--section-alignment=0x2000
          -o ${fixtures}/many_sections.dll -lntdll
  DEPENDS minimal_image.c many_sections.c VERBATIM)
add_custom_command(OUTPUT ${fixtures}/forwarder.dll
  COMMAND ${gcc} ${minimal} -DMINIMAL_NO_IMPORTS ${REBIND_SOURCE_DIR}/forwarder.def -o ${fixtures}/forwarder.dll
  DEPENDS minimal_image.c forwarder.def VERBATIM)
add_custom_command(OUTPUT ${fixtures}/lookup.exe
  COMMAND ${gcc} -O2 -s ${REBIND_SOURCE_DIR}/lookup.c -o ${fixtures}/lookup.exe
  DEPENDS lookup.c VERBATIM)
add_custom_command(OUTPUT ${fixtures}/lookup_imported.exe
  COMMAND ${gcc} -O2 -s -DLOOKUP_IMPORTED ${REBIND_SOURCE_DIR}/lookup.c -o ${fixtures}/lookup_imported.exe -lntdll
  DEPENDS lookup.c VERBATIM)
add_custom_command(OUTPUT ${fixtures}/own_export.dll
  COMMAND ${gcc} ${minimal} -DMINIMAL_NO_IMPORTS ${REBIND_SOURCE_DIR}/own_export.c ${REBIND_SOURCE_DIR}/own_export.def
          -o ${fixtures}/own_export.dll
  DEPENDS minimal_image.c own_export.c own_export.def VERBATIM)
# GNU ld fills no delay-load directory; lld-link does.
add_custom_command(OUTPUT ${fixtures}/delay.dll
  COMMAND ${TESMO_LLVM_DLLTOOL} -m i386 -k -d ${REBIND_SOURCE_DIR}/ntdll_keyed.def -l ${fixtures}/ntdll.lib
  COMMAND ${TESMO_CLANG} --target=i686-pc-windows-msvc -O2 -ffreestanding -fno-stack-protector
          -DMINIMAL_DELAY_HELPER -c ${REBIND_SOURCE_DIR}/minimal_image.c -o ${fixtures}/delay.obj
  COMMAND ${TESMO_LLD_LINK} /nologo /machine:x86 /dll /entry:MinimalEntry /nodefaultlib
          ${fixtures}/delay.obj ${fixtures}/ntdll.lib /delayload:ntdll.dll /out:${fixtures}/delay.dll
  DEPENDS minimal_image.c ntdll_keyed.def VERBATIM)
set(fixture_files probe.exe probe_debug.exe probe_debug16.dll minimal.dll minimal_flat.dll many_sections.dll
                  forwarder.dll lookup.exe lookup_imported.exe own_export.dll delay.dll)
list(TRANSFORM fixture_files PREPEND ${fixtures}/)
add_custom_target(rebind_fixtures ALL DEPENDS ${fixture_files})

# The process fixtures: programs and the DLLs beside them, DLLs that
# forward two of the four to tesmo and to ntdll, stand-ins for tesmo.dll and
# an older system's DLLs made from export lists, and import libraries of
# DLLs no folder holds.
find_program(TESMO_MINGW_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
set(process ${CMAKE_CURRENT_BINARY_DIR}/process_fixtures)
set(process_source ${REBIND_SOURCE_DIR}/process)
file(MAKE_DIRECTORY ${process}/fwd_tesmo ${process}/fwd_ntdll ${process}/system)
set(bare ${gcc} -O2 -s -nostdlib)
set(stand_in ${bare} -shared -Wl,-e,_StandInEntry@12 ${process_source}/stand_in.c)
set(keyed_dll ${bare} -shared -Wl,-e,_ProcessDllEntry@12 ${process_source}/keyed_dll.c)
set(program ${bare} -Wl,-e,_ProgramEntry ${process_source}/program.c)
set(import_libraries keyedfwd system_imports system_ntdll_imports absent)
foreach(library ${import_libraries})
  add_custom_command(OUTPUT ${process}/${library}.a
    COMMAND ${TESMO_MINGW_DLLTOOL} -k -d ${process_source}/${library}.def -l ${process}/${library}.a
    DEPENDS process/${library}.def VERBATIM)
endforeach()
add_custom_command(OUTPUT ${process}/keyed.dll ${process}/plain.dll ${process}/app.exe
  COMMAND ${keyed_dll} -o ${process}/keyed.dll -lntdll
  COMMAND ${keyed_dll} -DPLAIN_DLL -o ${process}/plain.dll
  COMMAND ${program} -DKEYED_APP ${process}/keyed.dll ${process}/plain.dll -o ${process}/app.exe -lntdll
  DEPENDS process/keyed_dll.c process/program.c VERBATIM)
add_custom_command(OUTPUT ${process}/fwd_app.exe
  COMMAND ${program} -DFORWARDED_APP ${process}/keyedfwd.a -o ${process}/fwd_app.exe
  DEPENDS process/program.c ${process}/keyedfwd.a VERBATIM)
add_custom_command(OUTPUT ${process}/system_app.exe
  COMMAND ${program} -DSYSTEM_APP ${process}/system_imports.a ${process}/system_ntdll_imports.a ${process}/absent.a
          -o ${process}/system_app.exe
  DEPENDS process/program.c ${process}/system_imports.a ${process}/system_ntdll_imports.a ${process}/absent.a
  VERBATIM)
set(stand_ins fwd_tesmo/keyedfwd.dll:forward_tesmo fwd_ntdll/keyedfwd.dll:forward_ntdll tesmo.dll:tesmo
              system/kernel32.dll:kernel32 system/ntdll.dll:ntdll)
set(process_files keyed.dll plain.dll app.exe fwd_app.exe system_app.exe delay_user.dll delay_app.exe keyed64.dll)
foreach(pair ${stand_ins})
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 output)
  list(GET pair 1 def)
  add_custom_command(OUTPUT ${process}/${output}
    COMMAND ${stand_in} ${process_source}/${def}.def -o ${process}/${output}
    DEPENDS process/stand_in.c process/${def}.def VERBATIM)
  list(APPEND process_files ${output})
endforeach()
add_custom_command(OUTPUT ${process}/delay_user.dll
  COMMAND ${TESMO_LLVM_DLLTOOL} -m i386 -d ${process_source}/lazy.def -l ${process}/lazy.lib
  COMMAND ${TESMO_CLANG} --target=i686-pc-windows-msvc -O2 -ffreestanding -fno-stack-protector
          -c ${process_source}/delay_user.c -o ${process}/delay_user.obj
  COMMAND ${TESMO_LLD_LINK} /nologo /machine:x86 /dll /entry:DelayUserEntry /nodefaultlib
          ${process}/delay_user.obj ${process}/lazy.lib /delayload:lazy.dll /out:${process}/delay_user.dll
  DEPENDS process/delay_user.c process/lazy.def VERBATIM)
add_custom_command(OUTPUT ${process}/delay_app.exe
  COMMAND ${program} -DDELAY_APP ${process}/delay_user.dll -o ${process}/delay_app.exe
  DEPENDS process/program.c ${process}/delay_user.dll VERBATIM)
# keyed.dll built for x64 (PE32+): a folder's images are its 32-bit ones.
add_custom_command(OUTPUT ${process}/keyed64.dll
  COMMAND ${TESMO_LLVM_DLLTOOL} -m i386:x86-64 -d ${process_source}/ntdll64.def -l ${process}/ntdll64.lib
  COMMAND ${TESMO_CLANG} --target=x86_64-pc-windows-msvc -O2 -ffreestanding -fno-stack-protector
          -c ${process_source}/keyed_dll.c -o ${process}/keyed64.obj
  COMMAND ${TESMO_LLD_LINK} /nologo /machine:x64 /dll /entry:ProcessDllEntry /nodefaultlib
          ${process}/keyed64.obj ${process}/ntdll64.lib /out:${process}/keyed64.dll
  DEPENDS process/keyed_dll.c process/ntdll64.def VERBATIM)
list(TRANSFORM process_files PREPEND ${process}/)
add_custom_target(rebind_process_fixtures ALL DEPENDS ${process_files})

# The fuzz tree (tests/fuzz) takes the fixtures alone, for its corpus.
if(TESMO_REBIND_FIXTURES_ONLY)
  return()
endif()

add_test(NAME rebind_process_table
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/process_table_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --fixtures ${process} --work ${CMAKE_CURRENT_BINARY_DIR}/process)
set_tests_properties(rebind_process_table PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")

# The order of a write's system calls is traced with strace.
find_program(TESMO_STRACE NAMES strace REQUIRED)
add_test(NAME rebind_input_table
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/input_table_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --fixtures ${fixtures} --objdump ${TESMO_MINGW_OBJDUMP}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/input_table --release ${PROJECT_VERSION} --strace ${TESMO_STRACE})
set_tests_properties(rebind_input_table PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")
# What the tool tells its user: truncation, section names, why nothing is
# done, run-time look-ups; and a read-only file under --in-place.
add_test(NAME rebind_messages
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/messages_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --fixtures ${fixtures} --objdump ${TESMO_MINGW_OBJDUMP}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/messages)
set_tests_properties(rebind_messages PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")

# make install-rebind in a tree of its own: the tool built alone, without
# sanitizers, and its man page.
add_test(NAME rebind_install
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/install_test.py --source ${CMAKE_SOURCE_DIR}
                 --release ${PROJECT_VERSION} --work ${CMAKE_CURRENT_BINARY_DIR}/install)
set_tests_properties(rebind_install PROPERTIES TIMEOUT 300)

# The check and the rewrite in-process, on every truncation of the minimal
# DLL and on seeded byte flips of it and of the other images.
add_executable(rebind_robustness_test robustness_test.cpp)
target_compile_options(rebind_robustness_test PRIVATE ${TESMO_WARNINGS})
target_link_libraries(rebind_robustness_test PRIVATE tesmo_rebind_core)
add_test(NAME rebind_robustness
         COMMAND rebind_robustness_test ${fixtures}/minimal.dll ${fixtures}/probe.exe ${fixtures}/probe_debug16.dll
                 ${fixtures}/forwarder.dll ${fixtures}/delay.dll ${fixtures}/minimal_flat.dll
                 ${CMAKE_CURRENT_BINARY_DIR}/target_fixtures/system_2000/kernel32.dll
                 ${CMAKE_CURRENT_BINARY_DIR}/target_fixtures/cmovs.exe)
set_tests_properties(rebind_robustness PROPERTIES TIMEOUT 600 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")

# Every command in-process on streams of its own: nothing on the process's.
add_executable(rebind_commands_test commands_test.cpp)
target_compile_options(rebind_commands_test PRIVATE ${TESMO_WARNINGS})
target_link_libraries(rebind_commands_test PRIVATE tesmo_rebind_commands)
add_test(NAME rebind_commands
         COMMAND rebind_commands_test ${CMAKE_CURRENT_BINARY_DIR}/commands ${fixtures}/probe.exe)
set_tests_properties(rebind_commands PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")

# The target fixtures: programs built for the i486 with no C runtime, each
# holding one instruction of interest; a DLL with SSE2 and its user; a
# program asking for each subsystem version; stand-in system folders of NT
# 4.0, 2000 and XP, their kernel32.dll with a version resource; an ntdll.dll
# and a kernel32.dll copied beside a program; six programs sharing one DLL.
find_program(TESMO_MINGW_WINDRES NAMES i686-w64-mingw32-windres REQUIRED)
set(target ${CMAKE_CURRENT_BINARY_DIR}/target_fixtures)
set(target_source ${REBIND_SOURCE_DIR}/target)
file(MAKE_DIRECTORY ${target}/system_nt4 ${target}/system_2000 ${target}/system_xp ${target}/beside
     ${target}/shared)
set(one ${gcc} -O2 -s -nostdlib -march=i486 ${target_source}/one.c)
set(one_program ${one} -Wl,-e,_OneEntry)
set(one_dll ${one} -DONE_DLL -shared -Wl,-e,_OneDllEntry@12)
set(instructions CMOV CMOVS FCOMI CPUID RDTSC CMPXCHG8B FSTSW TZCNT NOPL UD2 MMX SSE SSE2 CLEAN)
set(target_files)
foreach(instruction ${instructions})
  string(TOLOWER ${instruction} name)
  add_custom_command(OUTPUT ${target}/${name}.exe
    COMMAND ${one_program} -DONE_${instruction} -o ${target}/${name}.exe
    DEPENDS target/one.c VERBATIM)
  list(APPEND target_files ${target}/${name}.exe)
endforeach()
add_custom_command(OUTPUT ${target}/sse2.dll ${target}/sse2_user.exe
  COMMAND ${one_dll} -DONE_SSE2 -o ${target}/sse2.dll
  COMMAND ${one_program} -DONE_SSE2_USER ${target}/sse2.dll -o ${target}/sse2_user.exe
  DEPENDS target/one.c VERBATIM)
foreach(version 5.00 5.01 6.00)
  string(REPLACE "." ";" parts ${version})
  list(GET parts 0 major)
  list(GET parts 1 minor)
  add_custom_command(OUTPUT ${target}/subsystem_${version}.exe
    COMMAND ${one_program} -Wl,--major-subsystem-version,${major},--minor-subsystem-version,${minor}
            -Wl,--major-os-version,${major},--minor-os-version,${minor}
            -o ${target}/subsystem_${version}.exe
    DEPENDS target/one.c VERBATIM)
  list(APPEND target_files ${target}/subsystem_${version}.exe)
endforeach()
foreach(pair nt4:4,0,1381,7 2000:5,0,2195,6717 xp:5,1,2600,5512)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 system)
  list(GET pair 1 version)
  add_custom_command(OUTPUT ${target}/system_${system}/kernel32.dll ${target}/system_${system}/ntdll.dll
    COMMAND ${TESMO_MINGW_WINDRES} -DVERSION=${version} ${target_source}/kernel32_version.rc -O coff
            -o ${target}/system_${system}/version.o
    COMMAND ${stand_in} ${target_source}/kernel32.def ${target}/system_${system}/version.o
            -o ${target}/system_${system}/kernel32.dll
    COMMAND ${stand_in} ${process_source}/ntdll.def -o ${target}/system_${system}/ntdll.dll
    DEPENDS target/kernel32_version.rc target/kernel32.def process/stand_in.c process/ntdll.def VERBATIM)
  list(APPEND target_files ${target}/system_${system}/kernel32.dll)
endforeach()
# A program taking NtWaitForKeyedEvent from ntdll.dll, with an ntdll.dll
# beside it that forwards the four to tesmo.dll, and a kernel32.dll copy.
add_custom_command(OUTPUT ${target}/beside/keyed.exe ${target}/beside/ntdll.dll ${target}/beside/kernel32.dll
                          ${target}/beside/tesmo.dll
  COMMAND ${one_program} -DONE_KEYED -o ${target}/beside/keyed.exe -lntdll -lkernel32
  COMMAND ${stand_in} ${target_source}/ntdll_to_tesmo.def -o ${target}/beside/ntdll.dll
  COMMAND ${stand_in} ${target_source}/kernel32.def -o ${target}/beside/kernel32.dll
  COMMAND ${stand_in} ${process_source}/tesmo.def -o ${target}/beside/tesmo.dll
  DEPENDS target/one.c target/ntdll_to_tesmo.def target/kernel32.def process/stand_in.c process/tesmo.def
  VERBATIM)
# Six programs and the DLL they share, which needs a kernel32.dll function
# the stand-in 2000 lacks.
set(shared_commands COMMAND ${one_dll} -DONE_SHARED_DLL -o ${target}/shared/shared.dll -lkernel32)
foreach(n 1 2 3 4 5 6)
  list(APPEND shared_commands COMMAND ${one_program} -DONE_SHARED ${target}/shared/shared.dll
                              -o ${target}/shared/program${n}.exe)
endforeach()
add_custom_command(OUTPUT ${target}/shared/shared.dll ${target}/shared/program6.exe ${shared_commands}
  DEPENDS target/one.c VERBATIM)
list(APPEND target_files ${target}/sse2.dll ${target}/beside/keyed.exe ${target}/shared/program6.exe)
add_custom_target(rebind_target_fixtures ALL DEPENDS ${target_files})

add_test(NAME rebind_target
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/target_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --fixtures ${target} --work ${CMAKE_CURRENT_BINARY_DIR}/target)
set_tests_properties(rebind_target PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")

# The check's list of files to rewrite, pasted into the shell as it is.
add_test(NAME rebind_shell_hint
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/shell_hint_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --fixtures ${process} --work ${CMAKE_CURRENT_BINARY_DIR}/shell_hint)
set_tests_properties(rebind_shell_hint PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")

# The tool's model against pefile's reading, on every fixture and on each of
# Wine's 32-bit images: a dump of the model (model_dump), compared.
add_executable(rebind_model_dump model_dump.cpp)
target_compile_options(rebind_model_dump PRIVATE ${TESMO_WARNINGS})
target_link_libraries(rebind_model_dump PRIVATE tesmo_rebind_core)
add_test(NAME rebind_second_reader
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/second_reader_test.py
                 --dump $<TARGET_FILE:rebind_model_dump> --fixtures ${fixtures} ${process}
                 --wine /usr/lib/i386-linux-gnu/wine/i386-windows --work ${CMAKE_CURRENT_BINARY_DIR}/second_reader)
set_tests_properties(rebind_second_reader PROPERTIES TIMEOUT 600 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")
