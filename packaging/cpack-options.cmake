# Read by cpack before it packages: libzuv1's Depends, from what dpkg-shlibdeps finds for the
# built library (the package itself runs no shlibdeps, see package.cmake).
if(CPACK_GENERATOR STREQUAL "DEB" AND ZUV_RUNTIME_LIBRARY)
  set(work ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
  file(REMOVE_RECURSE ${work})
  # dpkg-shlibdeps wants to run where a debian/control is.
  file(WRITE ${work}/debian/control "")
  execute_process(COMMAND dpkg-shlibdeps -O ${ZUV_RUNTIME_LIBRARY} WORKING_DIRECTORY ${work}
                  OUTPUT_VARIABLE depends ERROR_VARIABLE errors RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT depends MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps found no Depends for ${ZUV_RUNTIME_LIBRARY}: ${errors}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${depends}")
endif()
