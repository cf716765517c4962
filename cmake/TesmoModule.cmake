# tesmo_add_module(TARGET OUTPUT_DIR DEFINES): builds tesmo.dll from the module
# sources into OUTPUT_DIR, with its import library beside it.
#
# The module is freestanding: no C runtime, no libstdc++, no libgcc, no
# exception or unwind tables, no thread-local storage directory. Its own entry
# point (kernel_services/windows/module_entry.cpp) takes the runtime's place,
# and it imports nothing but the kernel32 calls of kernel_services/.
set(TESMO_MODULE_SOURCES
    ${TESMO_LOGIC_SOURCES}
    ${CMAKE_SOURCE_DIR}/kernel_services/windows/kernel_services.cpp
    ${CMAKE_SOURCE_DIR}/kernel_services/windows/module_entry.cpp
    ${CMAKE_SOURCE_DIR}/exports/tesmo.def
    ${CMAKE_BINARY_DIR}/exports/tesmo.rc)

# The version resource: file and product version from the project's, four parts.
set(TESMO_VERSION_PARTS ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} 0)
list(JOIN TESMO_VERSION_PARTS "," TESMO_VERSION_COMMAS)
list(JOIN TESMO_VERSION_PARTS "." TESMO_VERSION_DOTS)
configure_file(${CMAKE_SOURCE_DIR}/exports/tesmo.rc.in ${CMAKE_BINARY_DIR}/exports/tesmo.rc @ONLY)

# The one place that picks the kernel services backend.
set(TESMO_KERNEL_BACKEND_DIR ${CMAKE_SOURCE_DIR}/kernel_services/windows)

set(TESMO_FREESTANDING_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-stack-protector -fno-stack-check -mno-stack-arg-probe -fno-threadsafe-statics)

set(TESMO_IMAGE_LINK_FLAGS
    -nostdlib
    -Wl,--entry=_ModuleEntryPoint@12
    -Wl,--kill-at
    -Wl,--dynamicbase,--nxcompat
    -Wl,--major-os-version=4,--minor-os-version=0
    -Wl,--major-subsystem-version=4,--minor-subsystem-version=0
    -Wl,--no-insert-timestamp
    -Wl,--enable-reloc-section
    -s)

function(tesmo_add_module target output_dir defines)
  add_library(${target} SHARED ${TESMO_MODULE_SOURCES})
  # A client that links the module gets the public header's folder and no other.
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${TESMO_PUBLIC_INCLUDE_DIR}>
    PRIVATE ${TESMO_LOGIC_INCLUDE_DIRS} ${TESMO_KERNEL_BACKEND_DIR})
  target_compile_definitions(${target} PRIVATE ${defines})
  target_compile_options(${target} PRIVATE ${TESMO_WARNINGS} ${TESMO_FREESTANDING_FLAGS} -O2)
  target_link_options(${target} PRIVATE ${TESMO_IMAGE_LINK_FLAGS})
  # Nothing but kernel32: the toolchain's default libraries stay out.
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES kernel32)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME tesmo
    # CMake writes the image version from this: 1.0.
    VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a"
    RUNTIME_OUTPUT_DIRECTORY ${output_dir}
    ARCHIVE_OUTPUT_DIRECTORY ${output_dir}
    LINKER_LANGUAGE CXX)
  # The import library the linker writes names the exports as they are in the
  # DLL, undecorated, which no stdcall caller links against. dlltool's, made
  # from the same .def, maps each caller's _Name@N to the export Name.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --input-def ${CMAKE_SOURCE_DIR}/exports/tesmo.def --dllname tesmo.dll
            --kill-at --output-lib $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
endfunction()
