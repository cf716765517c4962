# SPDX-License-Identifier: MIT
# The Windows half of the rebind tests: the shipped tesmo-rebind.exe under
# Wine on programs and DLLs linked against ntdll's import library.
# keyed_probe as a program and as a DLL, each stripped and with debug
# information (-g, with a COFF symbol table after the sections); a client
# of the DLL that imports none of the four itself.
foreach(variant stripped debug)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${variant})
  add_executable(rebind_probe_${variant} keyed_probe.c)
  target_compile_definitions(rebind_probe_${variant} PRIVATE KEYED_PROBE_PROGRAM)
  add_library(rebind_probe_dll_${variant} SHARED keyed_probe.c)
  foreach(target rebind_probe_${variant} rebind_probe_dll_${variant})
    target_link_libraries(${target} PRIVATE ntdll)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME keyed_probe PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${dir}
                                               ARCHIVE_OUTPUT_DIRECTORY ${dir})
    if(variant STREQUAL "stripped")
      target_link_options(${target} PRIVATE -s)
    else()
      target_compile_options(${target} PRIVATE -g -O0)
    endif()
  endforeach()
endforeach()
# This toolchain's CRT adds two debug sections; without them the DLL has
# the 16 sections whose headers fill its 0x400 bytes of headers exactly, as
# other mingw-w64 builds write it.
add_custom_command(TARGET rebind_probe_dll_debug POST_BUILD
  COMMAND ${TESMO_MINGW_OBJCOPY} --remove-section .debug_loclists --remove-section .debug_rnglists
          $<TARGET_FILE:rebind_probe_dll_debug>
  VERBATIM)
add_executable(rebind_probe_client keyed_probe_client.c)
target_link_libraries(rebind_probe_client PRIVATE rebind_probe_dll_stripped)
target_link_options(rebind_probe_client PRIVATE -s)
set_target_properties(rebind_probe_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

add_test(NAME rebind_end_to_end
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/end_to_end_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --tesmo $<TARGET_FILE:tesmo>
                 --client $<TARGET_FILE:rebind_probe_client>
                 --variant stripped $<TARGET_FILE:rebind_probe_stripped> $<TARGET_FILE:rebind_probe_dll_stripped>
                 --variant debug $<TARGET_FILE:rebind_probe_debug> $<TARGET_FILE:rebind_probe_dll_debug>
                 --wine-run ${CMAKE_SOURCE_DIR}/cmake/wine-run --build-tree ${CMAKE_BINARY_DIR}
                 --objdump ${TESMO_MINGW_OBJDUMP} --work ${CMAKE_CURRENT_BINARY_DIR}/end_to_end)
set_tests_properties(rebind_end_to_end PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)

# A program and the DLL it loads, one waiting and one releasing on one key,
# both linked against ntdll's import library; named as they ship.
set(meet ${CMAKE_CURRENT_BINARY_DIR}/meet)
add_library(rebind_meet_dll SHARED meet.c)
add_executable(rebind_meet meet.c)
target_compile_definitions(rebind_meet PRIVATE MEET_PROGRAM)
target_link_libraries(rebind_meet PRIVATE rebind_meet_dll)
foreach(target rebind_meet rebind_meet_dll)
  target_link_libraries(${target} PRIVATE ntdll)
  target_link_options(${target} PRIVATE -s)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME meet PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${meet}
                                             ARCHIVE_OUTPUT_DIRECTORY ${meet})
endforeach()
add_test(NAME rebind_process_end_to_end
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/process_end_to_end_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --tesmo $<TARGET_FILE:tesmo>
                 --program $<TARGET_FILE:rebind_meet> --dll $<TARGET_FILE:rebind_meet_dll>
                 --wine-run ${CMAKE_SOURCE_DIR}/cmake/wine-run --build-tree ${CMAKE_BINARY_DIR}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/process_end_to_end)
set_tests_properties(rebind_process_end_to_end PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)

# The processor audit of tesmo-rebind.exe against objdump's, on what ships
# (tesmo.dll, the example: none newer than the i486) and on a program with
# the toolchain's runtime (CMOV and FCOMI in its start-up code).
add_test(NAME rebind_audit_agreement
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/audit_agreement_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --clean $<TARGET_FILE:tesmo> --clean $<TARGET_FILE:keyed_lock_demo>
                 --newer $<TARGET_FILE:rebind_probe_stripped> --newer $<TARGET_FILE:rebind_meet>
                 --wine-run ${CMAKE_SOURCE_DIR}/cmake/wine-run --build-tree ${CMAKE_BINARY_DIR}
                 --objdump ${TESMO_MINGW_OBJDUMP} --work ${CMAKE_CURRENT_BINARY_DIR}/audit_agreement)
set_tests_properties(rebind_audit_agreement PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)

# tesmo-rebind.exe's imports against the list of what NT 4.0 exports, its
# check of itself against a stand-in NT 4.0 system folder made from it, and
# its own code's instructions against the Pentium's.
add_test(NAME rebind_windows_tool
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/windows_tool_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --imports ${REBIND_SOURCE_DIR}/windows_tool_imports.txt
                 --objdump ${TESMO_MINGW_OBJDUMP} --gcc ${CMAKE_C_COMPILER}
                 --stand-in ${REBIND_SOURCE_DIR}/process/stand_in.c
                 --wine-run ${CMAKE_SOURCE_DIR}/cmake/wine-run --build-tree ${CMAKE_BINARY_DIR}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/windows_tool
                 "--objects=$<TARGET_OBJECTS:tesmo_rebind_core>;$<TARGET_OBJECTS:tesmo_rebind_commands>;$<TARGET_OBJECTS:tesmo-rebind>"
                 --map ${TESMO_REBIND_LINK_MAP})
set_tests_properties(rebind_windows_tool PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)

# tesmo-rebind.exe on names beyond ASCII (folders, wildcards, --in-place,
# --restore, --json) and on cmd's habits.
add_test(NAME rebind_windows_names
         COMMAND ${PYTHON_WITH_PEFILE} ${REBIND_SOURCE_DIR}/windows_names_test.py
                 --tool $<TARGET_FILE:tesmo-rebind> --tesmo $<TARGET_FILE:tesmo>
                 --program $<TARGET_FILE:rebind_probe_stripped> --meet $<TARGET_FILE:rebind_meet>
                 --meet-dll $<TARGET_FILE:rebind_meet_dll> --wine-run ${CMAKE_SOURCE_DIR}/cmake/wine-run --build-tree ${CMAKE_BINARY_DIR}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/windows_names)
set_tests_properties(rebind_windows_names PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
