# SPDX-License-Identifier: MIT
# tesmo_add_module(TARGET OUTPUT_DIR DEFINES): builds tesmo.dll from the module
# sources into OUTPUT_DIR, with its import library beside it.
#
# The module is freestanding: no C runtime, no libstdc++, no libgcc, no
# exception or unwind tables, no thread-local storage directory. Its own entry
# point (kernel_services/windows/module_entry.cpp) takes the runtime's place,
# and it imports nothing but the kernel32 calls of kernel_services/.
# The one place that picks the kernel services backend.
set(TESMO_KERNEL_BACKEND_DIR ${CMAKE_SOURCE_DIR}/kernel_services/windows)
# Beside the logic: the backend, the entry point, the exports and the version
# resource.
set(TESMO_MODULE_SOURCES
    ${TESMO_KERNEL_BACKEND_DIR}/kernel_services.cpp
    ${TESMO_KERNEL_BACKEND_DIR}/module_entry.cpp
    ${CMAKE_SOURCE_DIR}/exports/tesmo.def
    ${CMAKE_BINARY_DIR}/exports/tesmo.rc)

# The version resource: file and product version, four parts, from the
# project's (which tesmo.h's TESMO_VERSION_* macros give, cmake/TesmoVersion.cmake).
set(TESMO_VERSION_PARTS ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} 0)
list(JOIN TESMO_VERSION_PARTS "," TESMO_VERSION_COMMAS)
list(JOIN TESMO_VERSION_PARTS "." TESMO_VERSION_DOTS)
set(TESMO_COPYRIGHT "Copyright (c) 2026 the tesmo authors. MIT License.")
configure_file(${CMAKE_SOURCE_DIR}/exports/tesmo.rc.in ${CMAKE_BINARY_DIR}/exports/tesmo.rc @ONLY)

set(TESMO_FREESTANDING_FLAGS
    # The systems it is for run on an i486 (NT 4.0) or a Pentium (Windows 2000):
    # no CMOV, CPUID, long NOP, MMX or SSE. Scheduled for the processors of today.
    -march=i486 -mtune=generic
    # No C runtime beneath it: the compiler may not assume one.
    -ffreestanding
    # No libstdc++ or libgcc to throw, catch or look up types with.
    -fno-exceptions -fno-rtti
    # No unwinder to read them: no .eh_frame in the image.
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    # The guard and the probes call into libgcc or the C runtime, which are not linked.
    -fno-stack-protector -fno-stack-check -mno-stack-arg-probe
    # Guarded statics need libstdc++'s __cxa_guard_*; the module has none.
    -fno-threadsafe-statics)

set(TESMO_IMAGE_LINK_FLAGS
    # No C runtime, libgcc or default libraries: kernel32 alone is linked.
    -nostdlib
    # The module's own entry point stands in for the runtime's start-up code.
    -Wl,--entry=_ModuleEntryPoint@12
    # Exports bear the native names, without the @N of their stdcall decoration.
    -Wl,--kill-at
    # Relocatable (ASLR), and its data pages may be marked no-execute.
    -Wl,--dynamicbase,--nxcompat
    # Loadable by NT 4.0: the image asks for operating system and subsystem 4.0.
    -Wl,--major-os-version=4,--minor-os-version=0
    -Wl,--major-subsystem-version=4,--minor-subsystem-version=0
    # The same sources give the same bytes: no link time in the header.
    -Wl,--no-insert-timestamp
    # Relocations kept, so the loader can move it when its base is taken.
    -Wl,--enable-reloc-section
    # No symbols: nothing in the image but what the loader reads.
    -s)

function(tesmo_add_module target output_dir defines)
  # A client that links the module gets the public header's folder and no
  # other. -O2 whatever the build type: the checked build differs in its
  # checks only.
  tesmo_add_logic(${target} TYPE SHARED BACKEND_DIR ${TESMO_KERNEL_BACKEND_DIR} SOURCES ${TESMO_MODULE_SOURCES}
                  DEFINES ${defines} OPTIONS ${TESMO_FREESTANDING_FLAGS} -O2)
  target_link_options(${target} PRIVATE ${TESMO_IMAGE_LINK_FLAGS})
  # Nothing but kernel32: the toolchain's default libraries stay out.
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES kernel32)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME tesmo
    # The image header's version field, which CMake writes from this. It stays
    # 1.0 whatever the release: the release's version is the version resource's.
    VERSION 1.0
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a"
    RUNTIME_OUTPUT_DIRECTORY ${output_dir}
    ARCHIVE_OUTPUT_DIRECTORY ${output_dir}
    LINKER_LANGUAGE CXX)
  # The import library the linker writes names the exports as they are in the
  # DLL, undecorated, which no stdcall caller links against. dlltool's, made
  # from the same .def, maps each caller's _Name@N to the export Name.
  # dlltool names its symbols and members after the output and temporary
  # files: run in the output folder with relative names, the library is the
  # same whatever path the build tree has.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --input-def ${CMAKE_SOURCE_DIR}/exports/tesmo.def --dllname tesmo.dll
            --kill-at --temp-prefix tesmo --output-lib $<TARGET_LINKER_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
    VERBATIM)
endfunction()
