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
# mmdebstrap makes the fresh Debian root they are installed in. qemu-system-x86 boots a tiny Linux
# guest (the kernel of linux-image-amd64, busybox-static and cpio for its initramfs) that reads
# zuv-feed's share through virtio-rng; libvirt-clients' virt-xml-validate (running xmllint, from
# libxml2-utils) checks the libvirt element of docs/virtual-machines.md. python3-dev and pybind11-dev
# build the Python package (left out without them), python3-numpy and python3-pytest run its tests,
# python3-venv, python3-setuptools and python3-pip its install by pip.
packages=(g++ gcc cmake ninja-build pkg-config libssl-dev libgtest-dev libgmock-dev)
tests=(coreutils man-db dpkg-dev file systemd prometheus rng-tools5 util-linux dieharder lintian mmdebstrap
       qemu-system-x86 linux-image-amd64 busybox-static cpio libvirt-clients libxml2-utils
       python3-dev pybind11-dev python3-numpy python3-pytest python3-venv python3-setuptools python3-pip)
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
  # A machine with no kernel in /boot (a container, a virtual machine started with an outside
  # kernel) never boots one from there: the kernel installed for the guest needs no initramfs of its
  # own, which would take a minute or two to make.
  if ! compgen -G "/boot/vmlinuz-*" >/dev/null; then export INITRD=No; fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
