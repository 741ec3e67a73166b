# The Debian package: `cpack -G DEB` in the build tree gives zuv-cli_VERSION_ARCH.deb, holding what
# `cmake --install` installs under /usr, with its library dependencies computed by dpkg-shlibdeps.
# On Windows, `cpack` gives zuv-cli-VERSION-win64.zip with the same tree (bin/ holds zuv-cli.exe,
# zuv-emulator.exe, zuv-feed.exe, zuv-symbols.exe and zuv.dll).
set(ZUV_PACKAGE_MAINTAINER "zuv-cli developers <zuv-cli@localhost>"
    CACHE STRING "Maintainer named in the package")

set(CPACK_PACKAGE_NAME zuv-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZUV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line tool for a quantum random number generator")
set(CPACK_PACKAGE_DESCRIPTION "zuv-cli reads status, information, configuration and statistics of a
QRNG device over a serial line, TCP or UDP, changes its configuration, reads random
bytes into a file or a pipe, runs its hash test, updates its firmware and runs a
self-test. The package also holds libzuv, a device library with an emulated device,
zuv-emulator, which serves that device over a pseudo-terminal, TCP or UDP,
zuv-feed, which supplies a device's bytes, only while it is healthy, to a file, a
pipe or the kernel's entropy pool, and zuv-symbols, which turns raw output into the
input of NIST's SP 800-90B entropy assessment tools.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
