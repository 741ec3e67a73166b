# Checks, at configure time, that the maker's library named by ZUV_VENDOR_LIBRARY is a file that
# defines every operation of device/zuv.h, so that a wrong path fails here and not in the build.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

function(zuv_check_vendor_library path)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "ZUV_VENDOR_LIBRARY: no such library file: ${path}\n"
                        "Give the full path of the maker's device library, e.g. /usr/lib/libzuv.so.")
  endif()
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_INCLUDES ${PROJECT_SOURCE_DIR})
  set(CMAKE_REQUIRED_LIBRARIES "${path}")
  set(CMAKE_REQUIRED_QUIET ON)
  # The result is cached per path, so that another path is checked again.
  string(MAKE_C_IDENTIFIER "zuv_vendor_library_links_${path}" result)
  check_cxx_source_compiles([[
#include "device/zuv.h"
int main() {
  void (*operations[])() = {
      (void (*)())zuv_init, (void (*)())zuv_close, (void (*)())zuv_version,
      (void (*)())zuv_cmd_get_status, (void (*)())zuv_cmd_get_info, (void (*)())zuv_cmd_get_config,
      (void (*)())zuv_cmd_set_config, (void (*)())zuv_cmd_get_statistics, (void (*)())zuv_cmd_start,
      (void (*)())zuv_read_continuous, (void (*)())zuv_cmd_stop, (void (*)())zuv_cmd_reset,
      (void (*)())zuv_cmd_hash_test_init, (void (*)())zuv_cmd_hash_test_accumulate,
      (void (*)())zuv_cmd_hash_test_digest, (void (*)())zuv_cmd_update_init,
      (void (*)())zuv_cmd_update_chunk};
  return operations[0] == nullptr;
}
]] ${result})
  cmake_pop_check_state()
  if(NOT ${result})
    message(FATAL_ERROR "ZUV_VENDOR_LIBRARY: ${path} does not link with the operations of device/zuv.h "
                        "(the failed link is in ${CMAKE_BINARY_DIR}/CMakeFiles/CMakeError.log).")
  endif()
  message(STATUS "zuv-cli links the device library ${path}")
endfunction()
