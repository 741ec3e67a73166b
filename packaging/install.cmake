# What `cmake --install` puts where: the four programs, libzuv with its header, pkg-config file and
# CMake package (unless the tool links the maker's library), the man pages and the documentation.
include(CMakePackageConfigHelpers)

# Installed programs find the installed libzuv beside them, wherever the tree is moved.
file(RELATIVE_PATH zuv_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(zuv-cli zuv-feed PROPERTIES INSTALL_RPATH "$ORIGIN/${zuv_bin_to_lib}"
                                                  INSTALL_RPATH_USE_LINK_PATH ON)
install(TARGETS zuv-cli zuv-emulator zuv-feed zuv-symbols RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT ZUV_VENDOR_LIBRARY)
  target_include_directories(zuv INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # On Windows zuv.dll goes beside the programs and its import library to lib/.
  install(TARGETS zuv EXPORT zuv-targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES device/zuv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # pkg-config: paths relative to the .pc file, so that the tree may be installed anywhere.
  file(RELATIVE_PATH zuv_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  configure_file(packaging/zuv.pc.in zuv.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zuv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # find_package(zuv) gives the imported target zuv::zuv.
  set(zuv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zuv)
  install(EXPORT zuv-targets NAMESPACE zuv:: FILE zuv-targets.cmake DESTINATION ${zuv_cmake_dir})
  configure_package_config_file(packaging/zuv-config.cmake.in zuv-config.cmake
                                INSTALL_DESTINATION ${zuv_cmake_dir})
  write_basic_package_version_file(zuv-config-version.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zuv-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/zuv-config-version.cmake
          DESTINATION ${zuv_cmake_dir})
endif()

# Each page goes to the section its suffix names; the OpenSSL provider's only where it is built.
set(zuv_man_pages zuv-cli.1 zuv-emulator.1 zuv-feed.8 zuv-symbols.1)
if(TARGET zuv_provider)
  list(APPEND zuv_man_pages zuv-provider.7)
endif()
foreach(page ${zuv_man_pages})
  configure_file(packaging/${page}.in ${page} @ONLY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  if(NOT WIN32)  # Windows has no man pages; its zip holds the README and the docs
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()

set(zuv_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zuv-cli)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${zuv_doc_dir})
install(FILES docs/emulator.md docs/protocol.md docs/assessment.md DESTINATION ${zuv_doc_dir}/docs)
if(NOT WIN32)  # udev rules, systemd units and alerting rules
  # The unit template runs the installed zuv-feed, so its path is filled in when installing: the
  # Debian package installs under /usr whatever prefix the build tree was configured with.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(zuv_installed_bindir "${CMAKE_INSTALL_BINDIR}")
  else()
    set(zuv_installed_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  set(zuv_feed_unit ${CMAKE_CURRENT_BINARY_DIR}/install/zuv-feed@.service)
  install(CODE "set(CMAKE_INSTALL_FULL_BINDIR \"${zuv_installed_bindir}\")
                configure_file(\"${PROJECT_SOURCE_DIR}/packaging/zuv-feed@.service.in\" \"${zuv_feed_unit}\" @ONLY)")
  install(FILES packaging/60-qrng.rules packaging/zuv-emulator.service ${zuv_feed_unit}
                packaging/61-zuv-feed.rules packaging/zuv-feed-alerts.yml
          DESTINATION ${zuv_doc_dir}/examples)
endif()

if(TARGET zuv_provider)
  # The OpenSSL provider goes where the system's OpenSSL looks for modules, relative to the prefix:
  # lib/<multiarch>/ossl-modules on Debian, so that the package puts it in
  # /usr/lib/<multiarch>/ossl-modules. Under another prefix OPENSSL_MODULES names the folder.
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(zuv_modules_default lib/${CMAKE_LIBRARY_ARCHITECTURE}/ossl-modules)
  else()
    set(zuv_modules_default ${CMAKE_INSTALL_LIBDIR}/ossl-modules)
  endif()
  set(ZUV_OPENSSL_MODULES_DIR ${zuv_modules_default} CACHE STRING "Where the OpenSSL provider is installed, under the prefix")
  file(RELATIVE_PATH zuv_modules_to_lib /${ZUV_OPENSSL_MODULES_DIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(zuv_provider PROPERTIES INSTALL_RPATH "$ORIGIN/${zuv_modules_to_lib}"
                                                INSTALL_RPATH_USE_LINK_PATH ON)
  install(TARGETS zuv_provider LIBRARY DESTINATION ${ZUV_OPENSSL_MODULES_DIR})
  install(FILES packaging/openssl-zuv.cnf DESTINATION ${zuv_doc_dir}/examples)
endif()
