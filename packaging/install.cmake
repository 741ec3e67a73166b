# What `cmake --install` puts where: the four programs, libzuv with its header, pkg-config file and
# CMake package (unless the tool links the maker's library), the man pages and the documentation.
#
# Each file belongs to one of three components, which the Debian packages follow (package.cmake):
# `runtime` (libzuv's shared library), `development` (what builds against it) and `programs`
# (everything else). A plain `cmake --install` installs all three.
include(CMakePackageConfigHelpers)

# Files that only the Debian packages hold (their copyright and changelog) are installed for a
# component alone, never by a plain `cmake --install`.
set(zuv_debian_only "")
if(NOT WIN32)
  set(zuv_debian_only EXCLUDE_FROM_ALL)
endif()

# The programs find libzuv through a relative RPATH, so that a tree installed anywhere may be moved.
# Under /usr, where the system's dynamic linker finds libzuv itself, the RPATH is removed again when
# installing (the Debian packages install there), and a stripped install also drops the compiler's
# notes (.comment, .note), which no program reads.
set(zuv_programs zuv-cli zuv-emulator zuv-feed zuv-symbols)
file(RELATIVE_PATH zuv_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(zuv-cli zuv-feed PROPERTIES INSTALL_RPATH "$ORIGIN/${zuv_bin_to_lib}"
                                                  INSTALL_RPATH_USE_LINK_PATH ON)
install(TARGETS ${zuv_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
function(zuv_finish_under_usr target destination component)
  if(NOT WIN32)
    set(file "\$ENV{DESTDIR}/usr/${destination}/$<TARGET_FILE_NAME:${target}>")
    install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
                    file(RPATH_REMOVE FILE \"${file}\")
                    if(CMAKE_INSTALL_DO_STRIP)
                      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                              \"${file}\" COMMAND_ERROR_IS_FATAL ANY)
                    endif()
                  endif()" COMPONENT ${component})
  endif()
endfunction()
foreach(program ${zuv_programs})
  zuv_finish_under_usr(${program} ${CMAKE_INSTALL_BINDIR} programs)
endforeach()

# Files whose text names installed paths are filled in when installing: the Debian packages
# install under /usr whatever prefix the build tree was configured with.
# zuv_install_configured(SOURCE DESTINATION COMPONENT) configures SOURCE with @VAR@ replaced, the
# prefix being the one installed to, and installs it under DESTINATION.
function(zuv_install_configured source destination component)
  get_filename_component(name ${source} NAME_WLE)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/install/${name})
  set(dirs "")
  foreach(dir BINDIR LIBDIR INCLUDEDIR DATAROOTDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      string(APPEND dirs "set(CMAKE_INSTALL_FULL_${dir} \"${CMAKE_INSTALL_${dir}}\")\n")
    else()
      string(APPEND dirs "set(CMAKE_INSTALL_FULL_${dir} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}\")\n")
    endif()
  endforeach()
  # Configuration lives in /etc for a system install under /usr, in PREFIX/etc under any other.
  string(APPEND dirs "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
                        set(CMAKE_INSTALL_FULL_SYSCONFDIR /etc)
                      else()
                        set(CMAKE_INSTALL_FULL_SYSCONFDIR \"\${CMAKE_INSTALL_PREFIX}/etc\")
                      endif()\n")
  install(CODE "${dirs}set(PROJECT_VERSION \"${PROJECT_VERSION}\")
                configure_file(\"${PROJECT_SOURCE_DIR}/${source}\" \"${configured}\" @ONLY)" COMPONENT ${component})
  install(FILES ${configured} DESTINATION ${destination} COMPONENT ${component})
endfunction()

if(NOT ZUV_VENDOR_LIBRARY)
  target_include_directories(zuv INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # On Windows zuv.dll goes beside the programs and its import library to lib/.
  install(TARGETS zuv EXPORT zuv-targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  zuv_finish_under_usr(zuv ${CMAKE_INSTALL_LIBDIR} runtime)
  install(FILES device/zuv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

  # pkg-config: the installed prefix's paths, as the system's own .pc files give them.
  zuv_install_configured(packaging/zuv.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig development)

  # find_package(zuv) gives the imported target zuv::zuv.
  set(zuv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zuv)
  install(EXPORT zuv-targets NAMESPACE zuv:: FILE zuv-targets.cmake DESTINATION ${zuv_cmake_dir}
          COMPONENT development)
  configure_package_config_file(packaging/zuv-config.cmake.in zuv-config.cmake
                                INSTALL_DESTINATION ${zuv_cmake_dir})
  write_basic_package_version_file(zuv-config-version.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zuv-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/zuv-config-version.cmake
          DESTINATION ${zuv_cmake_dir} COMPONENT development)
endif()

# zuv_gzip(FILE) writes FILE.gz as Debian wants it: -n keeps no name or time stamp in it, so that
# the same text gives the same bytes.
function(zuv_gzip file)
  execute_process(COMMAND gzip -9nc ${file} OUTPUT_FILE ${file}.gz RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${file}")
  endif()
endfunction()

# Each page goes to the section its suffix names, compressed as man finds it; the OpenSSL
# provider's only where it is built. The tests render the uncompressed pages.
set(zuv_man_pages zuv-cli.1 zuv-emulator.1 zuv-feed.8 zuv-symbols.1)
if(TARGET zuv_provider)
  list(APPEND zuv_man_pages zuv-provider.7)
endif()
# The library's page goes with its header, in the development files.
if(NOT ZUV_VENDOR_LIBRARY)
  list(APPEND zuv_man_pages zuv.3)
endif()
foreach(page ${zuv_man_pages})
  configure_file(packaging/${page}.in ${page} @ONLY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  set(component programs)
  if(section STREQUAL "3")
    set(component development)
  endif()
  if(NOT WIN32)  # Windows has no man pages; its zip holds the README and the docs
    zuv_gzip(${CMAKE_CURRENT_BINARY_DIR}/${page})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
  endif()
endforeach()

set(zuv_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zuv-cli)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${zuv_doc_dir} COMPONENT programs)
install(FILES docs/emulator.md docs/protocol.md docs/assessment.md docs/share.md docs/virtual-machines.md
              docs/python.md DESTINATION ${zuv_doc_dir}/docs COMPONENT programs)
if(NOT WIN32)  # udev rules, systemd units and alerting rules
  install(FILES packaging/60-qrng.rules packaging/61-zuv-feed.rules packaging/zuv-feed-alerts.yml
          DESTINATION ${zuv_doc_dir}/examples COMPONENT programs)
  # The units run the programs where they are installed. zuv-feed's template and its socket go
  # where systemd finds the units of packages (lib/systemd/system under /usr and /usr/local); no
  # instance is enabled: the owner enables the one of a device. zuv-emulator's stays an example.
  zuv_install_configured(packaging/zuv-emulator.service.in ${zuv_doc_dir}/examples programs)
  zuv_install_configured(packaging/zuv-feed@.service.in lib/systemd/system programs)
  zuv_install_configured(packaging/zuv-feed@.socket.in lib/systemd/system programs)
  # The instances' options: /etc/default/zuv-feed under /usr (a conffile of the package), etc/
  # under any other prefix. A file already there is the owner's and is kept as it is.
  install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
                  set(zuv_etc /etc)
                else()
                  set(zuv_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
                endif()
                if(EXISTS \"\$ENV{DESTDIR}\${zuv_etc}/default/zuv-feed\")
                  message(STATUS \"Kept: \$ENV{DESTDIR}\${zuv_etc}/default/zuv-feed\")
                else()
                  file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/zuv-feed.default\"
                       DESTINATION \"\${zuv_etc}/default\" RENAME zuv-feed PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
                endif()" COMPONENT programs)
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
  install(TARGETS zuv_provider LIBRARY DESTINATION ${ZUV_OPENSSL_MODULES_DIR} COMPONENT programs)
  zuv_finish_under_usr(zuv_provider ${ZUV_OPENSSL_MODULES_DIR} programs)
  install(FILES packaging/openssl-zuv.cnf DESTINATION ${zuv_doc_dir}/examples COMPONENT programs)
endif()
