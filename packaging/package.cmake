# The packages: `cpack` in the build tree.
#
# On Linux, three Debian packages, split as Debian splits a library and its users:
#   libzuv1     libzuv's shared library (named after its SONAME), with shlibs and symbols files
#               and the ldconfig trigger;
#   libzuv-dev  the header, the libzuv.so link, the pkg-config file and the CMake package;
#   zuv-cli     the programs, the OpenSSL provider, the man pages, the docs and the examples.
# Each holds its copyright (machine-readable) and changelog under /usr/share/doc/PACKAGE. Built
# against the maker's library, only zuv-cli is made.
#
# On Windows, zuv-cli-VERSION-win64.zip with the whole tree (bin/ holds the programs and zuv.dll).
set(zuv_default_maintainer "zuv-cli maintainers <maintainers@zuv-cli.example.org>")
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(zuv_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(ZUV_PACKAGE_MAINTAINER "${zuv_default_maintainer}"
    CACHE STRING "Maintainer named in the packages (by default from DEBFULLNAME and DEBEMAIL)")

set(CPACK_PACKAGE_NAME zuv-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZUV_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line tool for a quantum random number generator")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(zuv_library_package libzuv${PROJECT_VERSION_MAJOR})
set(zuv_exact_library "${zuv_library_package} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME zuv-cli)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "command-line tool for a quantum random number generator
zuv-cli reads the status, information, configuration and statistics of a
QRNG device over a serial line, TCP or UDP, changes its configuration, reads
random bytes into a file or a pipe, runs its hash test, updates its firmware
and runs a self-test.
.
The package also holds zuv-emulator, which serves an emulated device over a
pseudo-terminal, TCP or UDP; zuv-feed, which supplies a device's bytes, only
while it is healthy, to a file, a pipe or the kernel's entropy pool;
zuv-symbols, which turns raw output into the input of NIST's SP 800-90B
entropy assessment tools; and an OpenSSL 3 provider that seeds OpenSSL's
generators from the device.")
# zuv-feed's unit template and socket are installed disabled, with /etc/default/zuv-feed, the
# instances' options, as a conffile: the owner's edits survive upgrades and a purge removes it.
# systemd is told of the units when they come and go, as Debian's packages of services do; no
# instance is enabled or started.
set(zuv_programs_control ${CMAKE_CURRENT_BINARY_DIR}/debian/zuv-cli)
file(WRITE ${zuv_programs_control}/conffiles "/etc/default/zuv-feed\n")
foreach(script postinst postrm)
  file(WRITE ${zuv_programs_control}/${script} "#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl --system daemon-reload >/dev/null || true
fi
")
endforeach()
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA ${zuv_programs_control}/conffiles ${zuv_programs_control}/postinst
                                                ${zuv_programs_control}/postrm)
# The programs' other libraries are found by dpkg-shlibdeps; libzuv is built here, in the tree's
# lib/ folder, and is named by hand.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)

if(ZUV_VENDOR_LIBRARY)
  set(CPACK_COMPONENTS_ALL programs)
else()
  set(CPACK_COMPONENTS_ALL runtime development programs)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${zuv_exact_library}")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${zuv_library_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "QRNG device library with an emulated device
libzuv drives a quantum random number generator over a serial line, TCP or UDP
through 17 operations: status, information, configuration, statistics,
continuous mode, reads of random bytes, reset, hash test and firmware update.
It also serves an emulated device, named emu, for tests without the hardware.")
  # Its shlibs, symbols and trigger files are written here, not computed by CPack, which would add
  # maintainer scripts calling ldconfig where Debian uses the trigger; its Depends is computed by
  # dpkg-shlibdeps when packaging (packaging/cpack-options.cmake).
  include(cmake/operations.cmake)
  zuv_operations(${PROJECT_SOURCE_DIR}/device/zuv.h zuv_symbols)
  set(zuv_control ${CMAKE_CURRENT_BINARY_DIR}/debian/${zuv_library_package})
  set(soname libzuv.so.${PROJECT_VERSION_MAJOR})
  file(WRITE ${zuv_control}/shlibs "libzuv ${PROJECT_VERSION_MAJOR} ${zuv_library_package} (>= ${PROJECT_VERSION})\n")
  list(SORT zuv_symbols)
  list(TRANSFORM zuv_symbols REPLACE "(.+)" " \\1@Base ${PROJECT_VERSION}")
  list(JOIN zuv_symbols "\n" zuv_symbols)
  file(WRITE ${zuv_control}/symbols "${soname} ${zuv_library_package} #MINVER#\n"
                                    "* Build-Depends-Package: libzuv-dev\n${zuv_symbols}\n")
  file(WRITE ${zuv_control}/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${zuv_control}/shlibs ${zuv_control}/symbols ${zuv_control}/triggers)
  set(ZUV_RUNTIME_LIBRARY $<TARGET_FILE:zuv>)

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzuv-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${zuv_exact_library}")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "QRNG device library with an emulated device (development files)
libzuv drives a quantum random number generator over a serial line, TCP or UDP
through 17 operations, and serves an emulated device for tests.
.
This package holds the header zuv.h, its manual zuv(3), the pkg-config file
(zuv) and the CMake
package (find_package(zuv) gives the target zuv::zuv).")
endif()

# python3-zuv: the Python package, for the system's python3 (its extension is built for that
# version alone), beside libzuv1.
if(ZUV_PYTHON_BUILT AND NOT ZUV_VENDOR_LIBRARY)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zuv)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "${zuv_exact_library}, python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR_NEXT})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-numpy)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
  # Its modules are byte-compiled when it is installed and their byte code removed before it is
  # removed, as Debian's Python packages do (py3compile and py3clean come with python3): byte code
  # that python3 wrote itself, run as root, would otherwise keep the package's folder after a purge.
  set(zuv_python_control ${CMAKE_CURRENT_BINARY_DIR}/debian/python3-zuv)
  file(WRITE ${zuv_python_control}/postinst "#!/bin/sh
set -e
if [ \"$1\" = configure ] && command -v py3compile >/dev/null 2>&1; then
  py3compile -p python3-zuv
fi
")
  file(WRITE ${zuv_python_control}/prerm "#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
  py3clean -p python3-zuv
else
  rm -rf /usr/lib/python3/dist-packages/zuv/__pycache__
fi
")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${zuv_python_control}/postinst ${zuv_python_control}/prerm)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python package for a quantum random number generator
The package zuv opens a QRNG device through libzuv and offers its 17
operations with typed records, draws from the share of zuv-feed over its UNIX
socket, and drives numpy's random Generator and Python's random module from
either, applying zuv-feed's health rules to the bytes it reads from a device.")
endif()

# Each package's copyright, in Debian's machine-readable format with the licence of LICENSE, and
# its changelog. Only the packages hold them (install.cmake, zuv_debian_only).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE zuv_license)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n" "" zuv_license_text "${zuv_license}")
set(zuv_license_holder "${CMAKE_MATCH_1}")
if(NOT zuv_license_holder)
  message(FATAL_ERROR "LICENSE does not begin with \"MIT License\" and a copyright line")
endif()
string(REGEX REPLACE "\n+$" "" zuv_license_text "${zuv_license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" zuv_license_text "${zuv_license_text}")
string(REGEX REPLACE "\n" "\n " zuv_license_text "${zuv_license_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: zuv-cli\n\nFiles: *\nCopyright: ${zuv_license_holder}\nLicense: Expat\n"
     " ${zuv_license_text}\n")
configure_file(packaging/changelog.in debian/changelog @ONLY)
zuv_gzip(${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
          COMPONENT ${component} ${zuv_debian_only})
endforeach()

# libzuv1's Depends, which dpkg-shlibdeps finds when cpack runs.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/cpack-options.cmake
     CONTENT "set(ZUV_RUNTIME_LIBRARY \"${ZUV_RUNTIME_LIBRARY}\")\ninclude(\"${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake\")\n")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/debian/cpack-options.cmake)
include(CPack)
