#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing; with
# --build-only only what configuring and building need (the README's first run); with --fuzz
# also clang and its libFuzzer runtime, for the fuzz targets; with --windows the MinGW-w64 cross
# compiler and wine, for the Windows build and its tests. Options may be combined.
set -euo pipefail
# man-db renders the man pages in their test; dpkg-dev and file build the Debian package;
# systemd (systemd-analyze) checks zuv-feed's unit and prometheus (promtool) its alerting rules
# and metrics; rng-tools5 (rngtest, rngd) reads what zuv-feed supplies; util-linux's setpriv runs it
# without privileges; dieharder runs the README's pipe; lintian checks the Debian packages and
# mmdebstrap makes the fresh Debian root they are installed in.
packages=(g++ gcc cmake ninja-build pkg-config libssl-dev libgtest-dev libgmock-dev)
tests=(coreutils man-db dpkg-dev file systemd prometheus rng-tools5 util-linux dieharder lintian mmdebstrap)
extra=()
for option in "$@"; do
  case $option in
    --build-only) tests=() ;;
    --fuzz) extra+=(clang libclang-rt-dev) ;;
    --windows) extra+=(g++-mingw-w64-x86-64-posix wine wine64) ;;
    *) echo "usage: $0 [--build-only] [--fuzz] [--windows]" >&2; exit 2 ;;
  esac
done
packages+=("${tests[@]}" "${extra[@]}")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
