# Checks, at configure time, that the maker's library named by ZUV_VENDOR_LIBRARY is a file that
# defines every operation of device/zuv.h, so that a wrong path fails here and not in the build.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
include(${CMAKE_CURRENT_LIST_DIR}/operations.cmake)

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
  # A program that takes the address of every operation links only if the library defines them all.
  zuv_operations(${PROJECT_SOURCE_DIR}/device/zuv.h operations)
  list(TRANSFORM operations PREPEND "(void (*)())")
  list(JOIN operations ", " addresses)
  check_cxx_source_compiles("#include \"device/zuv.h\"
int main() {
  void (*operations[])() = {${addresses}};
  return operations[0] == nullptr;
}" ${result})
  cmake_pop_check_state()
  if(NOT ${result})
    message(FATAL_ERROR "ZUV_VENDOR_LIBRARY: ${path} does not link with the operations of device/zuv.h "
                        "(the failed link is in ${CMAKE_BINARY_DIR}/CMakeFiles/CMakeError.log).")
  endif()
  message(STATUS "zuv-cli links the device library ${path}")
endfunction()
