# SPDX-License-Identifier: MIT
# What `cmake --install` ships, and `dist`, a zip of the same tree:
#
#   bin/tesmo.dll
#   bin/tesmo-rebind.exe               rebinds prebuilt images to tesmo.dll
#   include/tesmo.h
#   lib/libtesmo.dll.a                 import library for GNU linkers (mingw-w64)
#   lib/tesmo.lib                      import library for MSVC-style linkers
#   lib/tesmo.def                      the export list
#   lib/cmake/tesmo/tesmoConfig.cmake  find_package(tesmo) -> tesmo::tesmo
#   lib/cmake/tesmo/tesmoConfigVersion.cmake
#   lib/pkgconfig/tesmo.pc             pkg-config --cflags --libs tesmo
#   share/doc/tesmo/                   LICENSE, README.md, CHANGELOG.md
#
# Only what ships: not the checked build, the tests or the examples.
# `make install` and `make dist` build it in a tree of its own without the
# tests; the module builds the same bytes from any build tree.
include(CMakePackageConfigHelpers)

# A Windows module has no business in the build machine's /usr/local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/install CACHE PATH "Install prefix" FORCE)
endif()

# The import library for MSVC's linker (and lld-link). A stdcall caller
# references _NtWaitForKeyedEvent@16 and __imp__NtWaitForKeyedEvent@16; -k
# makes each entry import by the undecorated name, NtWaitForKeyedEvent, which
# is what the module exports. Without it the import name keeps its @16.
# (TESMO_LLVM_DLLTOOL: cmake/TesmoLlvmTools.cmake.)
set(TESMO_MSVC_IMPORT_LIBRARY $<TARGET_LINKER_FILE_DIR:tesmo>/tesmo.lib)
add_custom_command(TARGET tesmo POST_BUILD
  COMMAND ${TESMO_LLVM_DLLTOOL} -m i386 -k -d ${CMAKE_SOURCE_DIR}/exports/tesmo.def -l ${TESMO_MSVC_IMPORT_LIBRARY}
  VERBATIM)

install(TARGETS tesmo RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(TARGETS tesmo-rebind RUNTIME DESTINATION bin)
install(FILES ${TESMO_MSVC_IMPORT_LIBRARY} ${CMAKE_SOURCE_DIR}/exports/tesmo.def DESTINATION lib)
install(FILES ${TESMO_PUBLIC_HEADER} DESTINATION include)

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md
        DESTINATION share/doc/tesmo)

set(TESMO_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
configure_file(${CMAKE_SOURCE_DIR}/cmake/tesmoConfig.cmake.in ${TESMO_PACKAGE_DIR}/tesmoConfig.cmake @ONLY)
# The version file judges the version alone: tesmoConfig.cmake turns away a
# configuration that is not 32-bit Windows, and says why (the version file's
# own check would say only "version: 1.1.0 (32bit)").
write_basic_package_version_file(${TESMO_PACKAGE_DIR}/tesmoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${TESMO_PACKAGE_DIR}/tesmoConfig.cmake ${TESMO_PACKAGE_DIR}/tesmoConfigVersion.cmake
        DESTINATION lib/cmake/tesmo)
configure_file(${CMAKE_SOURCE_DIR}/cmake/tesmo.pc.in ${TESMO_PACKAGE_DIR}/tesmo.pc @ONLY)
install(FILES ${TESMO_PACKAGE_DIR}/tesmo.pc DESTINATION lib/pkgconfig)

# dist: <build>/tesmo-<version>-win32.zip, holding tesmo-<version>-win32/
# with the tree above.
set(TESMO_DIST_NAME tesmo-${PROJECT_VERSION}-win32)
set(TESMO_DIST_STAGE ${CMAKE_BINARY_DIR}/dist)
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TESMO_DIST_STAGE} ${CMAKE_BINARY_DIR}/${TESMO_DIST_NAME}.zip
  # Every file (all are in the default component), with a manifest of its own:
  # install_manifest.txt stays the last install's, for make uninstall.
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --component Unspecified
          --prefix ${TESMO_DIST_STAGE}/${TESMO_DIST_NAME}
  COMMAND ${CMAKE_COMMAND} -E chdir ${TESMO_DIST_STAGE}
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${TESMO_DIST_NAME}.zip --format=zip ${TESMO_DIST_NAME}
  COMMENT "Packing ${TESMO_DIST_NAME}.zip"
  VERBATIM)
add_dependencies(dist tesmo tesmo-rebind)
