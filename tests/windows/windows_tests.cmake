# The Windows build's own tests, besides the unit tests that run under wine: what zuv.dll exports
# and what zuv-cli.exe imports, and the end-to-end cases against the Linux build (e2e.sh), whose
# zuv-cli and zuv-emulator are built here for the build machine.
find_program(ZUV_OBJDUMP NAMES ${CMAKE_OBJDUMP} x86_64-w64-mingw32-objdump REQUIRED)
add_test(NAME install.zuv_dll_exports_exactly_the_operations_of_its_header
         COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:zuv> -DHEADER=${PROJECT_SOURCE_DIR}/device/zuv.h
                 -DOBJDUMP=${ZUV_OBJDUMP} -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_exports.cmake)
add_test(NAME install.zuv_cli_exe_imports_only_zuv_dll_and_system_dlls
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:zuv-cli> -DOBJDUMP=${ZUV_OBJDUMP}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_imports.cmake)

include(ExternalProject)
set(zuv_host_dir ${CMAKE_BINARY_DIR}/host)
ExternalProject_Add(zuv_host_programs
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${zuv_host_dir}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DZUV_BUILD_TESTS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${zuv_host_dir} --target zuv-cli zuv-emulator
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

set(zuv_e2e_environment
  HOST_CLI=${zuv_host_dir}/bin/zuv-cli
  HOST_EMULATOR=${zuv_host_dir}/bin/zuv-emulator
  WIN_CLI=$<TARGET_FILE:zuv-cli>
  WIN_EMULATOR=$<TARGET_FILE:zuv-emulator>
  WIN_FEED=$<TARGET_FILE:zuv-feed>
  WINE_RUN=${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
  WINE_PREFIX=${ZUV_WINE_PREFIX}
  WORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/e2e)
foreach(link com tcp udp)
  foreach(case status read hash firmware selftest feed)
    add_test(NAME windows_e2e.${case}_over_${link}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e.sh ${case} ${link})
    set_tests_properties(windows_e2e.${case}_over_${link} PROPERTIES
                         ENVIRONMENT "${zuv_e2e_environment}" LABELS e2e RESOURCE_LOCK wine_com_port)
  endforeach()
endforeach()
foreach(link com tcp)
  add_test(NAME windows_e2e.a_dropped_link_ends_a_read_over_${link}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e.sh lost ${link})
  set_tests_properties(windows_e2e.a_dropped_link_ends_a_read_over_${link} PROPERTIES
                       ENVIRONMENT "${zuv_e2e_environment}" LABELS e2e RESOURCE_LOCK wine_com_port)
endforeach()
foreach(link tcp udp)
  add_test(NAME windows_e2e.zuv_emulator_exe_over_${link}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e.sh emulator ${link})
  set_tests_properties(windows_e2e.zuv_emulator_exe_over_${link} PROPERTIES
                       ENVIRONMENT "${zuv_e2e_environment}" LABELS e2e)
endforeach()

add_test(NAME install.windows_zip_holds_programs_library_header_and_documents
         COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_zip.cmake)
