# SPDX-License-Identifier: MIT
# The module as it is installed: the installed tree, the image facts and the
# import library of the installed files, and clients built against that tree
# the ways its users build them, run under Wine; and what ships built alone in
# two trees, which must give the same bytes.
set(TESMO_STAGING_PREFIX ${CMAKE_BINARY_DIR}/staging)

add_test(NAME install_tree
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${TESMO_STAGING_PREFIX}
                 -P ${CMAKE_CURRENT_LIST_DIR}/install_tree_check.cmake)
set_tests_properties(install_tree PROPERTIES FIXTURES_SETUP tesmo_installed)

# make uninstall takes away what was installed, and nothing else. After
# install_tree: both write the build tree's install manifest.
add_test(NAME uninstall
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/uninstall
                 -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/uninstall_check.cmake)
set_tests_properties(uninstall PROPERTIES FIXTURES_REQUIRED tesmo_installed)

add_test(NAME image_tests_installed
         COMMAND ${PYTHON_WITH_PEFILE} ${CMAKE_CURRENT_LIST_DIR}/image_test.py ${TESMO_STAGING_PREFIX}/bin/tesmo.dll)
add_test(NAME import_library_tests
         COMMAND ${PYTHON_WITH_PEFILE} ${CMAKE_CURRENT_LIST_DIR}/import_library_test.py
                 ${TESMO_STAGING_PREFIX}/lib/tesmo.lib ${TESMO_STAGING_PREFIX}/bin/tesmo.dll)
set_tests_properties(image_tests_installed import_library_tests PROPERTIES FIXTURES_REQUIRED tesmo_installed)

# The installed tesmo-rebind.exe runs: the installed module imports none of
# the four and holds nothing the i486 lacks (its audit, over the Capstone
# built for it), and the tool is of the header's release.
add_test(NAME rebind_installed
         COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-run ${CMAKE_BINARY_DIR} ${TESMO_STAGING_PREFIX}/bin/tesmo-rebind.exe
                 --check --target nt4 ${TESMO_STAGING_PREFIX}/bin/tesmo.dll)
set_tests_properties(rebind_installed PROPERTIES FIXTURES_REQUIRED "wine;tesmo_installed"
                     PASS_REGULAR_EXPRESSION "tesmo.dll: ok for Windows NT 4.0 on an i486: no module of it imports the four")
add_test(NAME rebind_installed_version
         COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-run ${CMAKE_BINARY_DIR} ${TESMO_STAGING_PREFIX}/bin/tesmo-rebind.exe
                 --version)
set_tests_properties(rebind_installed_version PROPERTIES FIXTURES_REQUIRED "wine;tesmo_installed"
                     PASS_REGULAR_EXPRESSION "tesmo-rebind ${PROJECT_VERSION}\n")

# The tesmo.lib client is built with clang and lld-link (cmake/TesmoLlvmTools.cmake).

# The CMake client uses the same toolchain file; a relative one is found as
# CMake finds it, under the build tree first.
set(TESMO_CONSUMER_TOOLCHAIN_FILE ${CMAKE_TOOLCHAIN_FILE})
if(NOT IS_ABSOLUTE ${TESMO_CONSUMER_TOOLCHAIN_FILE})
  if(EXISTS ${CMAKE_BINARY_DIR}/${TESMO_CONSUMER_TOOLCHAIN_FILE})
    set(TESMO_CONSUMER_TOOLCHAIN_FILE ${CMAKE_BINARY_DIR}/${TESMO_CONSUMER_TOOLCHAIN_FILE})
  else()
    set(TESMO_CONSUMER_TOOLCHAIN_FILE ${CMAKE_SOURCE_DIR}/${TESMO_CONSUMER_TOOLCHAIN_FILE})
  endif()
endif()

find_program(TESMO_PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)

set(consumer_program_cmake consumer.exe)
set(consumer_program_examples keyed_lock_demo.exe)
set(consumer_program_gcc consumer.exe)
set(consumer_program_pkgconfig consumer.exe)
set(consumer_program_ntdll consumer.exe)
set(consumer_program_static_library static_library_consumer.exe)
set(consumer_program_msvc msvc_consumer.exe)
set(consumer_program_msvc_ntdll msvc_consumer.exe)
set(consumer_program_runtime runtime_consumer.exe)
foreach(route cmake examples gcc pkgconfig ntdll static_library msvc msvc_ntdll runtime)
  set(dir ${CMAKE_BINARY_DIR}/consumers/${route})
  add_test(NAME consumer_${route}_build
           COMMAND ${CMAKE_COMMAND} -DROUTE=${route} -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer
                   -DBINARY_DIR=${dir} -DPREFIX=${TESMO_STAGING_PREFIX}
                   -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                   -DTOOLCHAIN_FILE=${TESMO_CONSUMER_TOOLCHAIN_FILE} -DC_COMPILER=${CMAKE_C_COMPILER}
                   -DCLANG=${TESMO_CLANG} -DLLD_LINK=${TESMO_LLD_LINK} -DLLVM_DLLTOOL=${TESMO_LLVM_DLLTOOL}
                   -DPKG_CONFIG=${TESMO_PKG_CONFIG} -DAR=${CMAKE_AR} -DEXAMPLES_DIR=${CMAKE_SOURCE_DIR}/examples
                   -P ${CMAKE_CURRENT_LIST_DIR}/consumer/build_consumer.cmake)
  set_tests_properties(consumer_${route}_build PROPERTIES
                       FIXTURES_REQUIRED tesmo_installed FIXTURES_SETUP consumer_${route} TIMEOUT 300)
  add_test(NAME consumer_${route}
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-run ${CMAKE_BINARY_DIR} ${dir}/${consumer_program_${route}})
  set_tests_properties(consumer_${route} PROPERTIES FIXTURES_REQUIRED "wine;consumer_${route}" TIMEOUT 120)
endforeach()

# The package turns away a configuration it does not suit, saying why.
add_test(NAME package_refusal
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer
                 -DBINARY_DIR=${CMAKE_BINARY_DIR}/consumers/refused -DPREFIX=${TESMO_STAGING_PREFIX}
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCLANG=${TESMO_CLANG}
                 -P ${CMAKE_CURRENT_LIST_DIR}/consumer/package_refusal_check.cmake)
set_tests_properties(package_refusal PROPERTIES FIXTURES_REQUIRED tesmo_installed TIMEOUT 300)

# The example as a user's project builds it, against the installed tree: it
# runs where the module runs.
add_test(NAME image_tests_example_installed
         COMMAND ${PYTHON_WITH_PEFILE} ${CMAKE_CURRENT_LIST_DIR}/image_test.py --program
                 ${CMAKE_BINARY_DIR}/consumers/examples/keyed_lock_demo.exe)
set_tests_properties(image_tests_example_installed PROPERTIES FIXTURES_REQUIRED consumer_examples)

# Linked beside ntdll, tesmo first: the import table says where each function
# comes from.
foreach(route ntdll msvc_ntdll)
  add_test(NAME consumer_${route}_imports
           COMMAND ${PYTHON_WITH_PEFILE} ${CMAKE_CURRENT_LIST_DIR}/consumer/import_table_check.py
                   ${CMAKE_BINARY_DIR}/consumers/${route}/${consumer_program_${route}} RtlGetVersion)
  set_tests_properties(consumer_${route}_imports PROPERTIES FIXTURES_REQUIRED consumer_${route})
endforeach()

# The calls in a static library: the program imports the three it calls, from
# tesmo.dll when the library comes before -ltesmo. The wrong order links and
# would start; the same check is what catches it.
set(static_library_dir ${CMAKE_BINARY_DIR}/consumers/static_library)
set(static_library_calls NtCreateKeyedEvent,NtReleaseKeyedEvent,NtWaitForKeyedEvent)
add_test(NAME consumer_static_library_imports
         COMMAND ${PYTHON_WITH_PEFILE} ${CMAKE_CURRENT_LIST_DIR}/consumer/import_table_check.py
                 ${static_library_dir}/static_library_consumer.exe --calls ${static_library_calls} RtlGetVersion)
add_test(NAME consumer_static_library_wrong_order_caught
         COMMAND ${PYTHON_WITH_PEFILE} ${CMAKE_CURRENT_LIST_DIR}/consumer/import_table_check.py
                 ${static_library_dir}/static_library_wrong_order.exe --calls ${static_library_calls} RtlGetVersion)
set_tests_properties(consumer_static_library_imports consumer_static_library_wrong_order_caught PROPERTIES
                     FIXTURES_REQUIRED consumer_static_library)
# Passes only if the check fails, and for this reason.
set_tests_properties(consumer_static_library_wrong_order_caught PROPERTIES
                     PASS_REGULAR_EXPRESSION "ntdll.dll gives NtCreateKeyedEvent, NtReleaseKeyedEvent, NtWaitForKeyedEvent")

# What ships alone, as `make install` builds it, in two fresh trees at
# different paths: tesmo.dll, its import libraries and tesmo-rebind.exe are
# the same bytes.
add_test(NAME reproducible_build
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/reproducible
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -P ${CMAKE_CURRENT_LIST_DIR}/reproducible_build_check.cmake)
set_tests_properties(reproducible_build PROPERTIES TIMEOUT 300)
