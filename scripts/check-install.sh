#!/usr/bin/env bash
# What a user gets from a built tree, checked the way a user would use it:
#  1. `cmake --install` into an empty prefix: the files, libzuv's links, SONAME and exported
#     symbols, the version everywhere, the installed programs run without LD_LIBRARY_PATH, a C
#     program builds with pkg-config and a CMake project with find_package(zuv);
#  2. installed to /usr/local (as root): a program built with pkg-config runs after ldconfig;
#  3. the Debian packages: built, listed, lintian-clean, their Depends, symbols and files, then
#     installed, run and purged in a fresh Debian root (scripts/check-debian-root.sh);
#  4. the tool built against the installed libzuv alone, standing in for the maker's library, in
#     the vendor preset's folder, and the end-to-end tests run through it.
# Usage: scripts/check-install.sh [BUILD_DIR]   (default: build, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }
# The file that the dynamic linker loads as libzuv for PROGRAM, symlinks resolved.
libzuv_of() { realpath "$(ldd "$1" | awk '/libzuv/ {print $3}')"; }
step() { echo "== $*"; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "no version in $build/CPackConfig.cmake"
major=${BASH_REMATCH[1]}
number=$(printf '%02X%02X%02X%02X' 0 "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}")

step "cmake --install into an empty prefix (version $version)"
prefix=$work/prefix
libdir=lib/$(gcc -print-multiarch)
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=(bin/zuv-cli bin/zuv-emulator bin/zuv-feed bin/zuv-symbols include/zuv.h
  "$libdir"/libzuv.so "$libdir/libzuv.so.$major" "$libdir/libzuv.so.$version" "$libdir"/pkgconfig/zuv.pc
  "$libdir"/cmake/zuv/zuv-config.cmake "$libdir"/cmake/zuv/zuv-config-version.cmake "$libdir"/cmake/zuv/zuv-targets.cmake
  share/man/man1/zuv-cli.1.gz share/man/man1/zuv-emulator.1.gz share/man/man8/zuv-feed.8.gz
  share/man/man7/zuv-provider.7.gz share/man/man1/zuv-symbols.1.gz share/man/man3/zuv.3.gz
  share/doc/zuv-cli/README.md share/doc/zuv-cli/LICENSE share/doc/zuv-cli/CHANGELOG.md
  share/doc/zuv-cli/docs/emulator.md share/doc/zuv-cli/docs/protocol.md share/doc/zuv-cli/docs/assessment.md
  share/doc/zuv-cli/docs/share.md share/doc/zuv-cli/docs/virtual-machines.md share/doc/zuv-cli/docs/python.md
  share/doc/zuv-cli/examples/60-qrng.rules share/doc/zuv-cli/examples/zuv-emulator.service
  share/doc/zuv-cli/examples/61-zuv-feed.rules lib/systemd/system/zuv-feed@.service
  lib/systemd/system/zuv-feed@.socket etc/default/zuv-feed
  share/doc/zuv-cli/examples/zuv-feed-alerts.yml share/doc/zuv-cli/examples/openssl-zuv.cnf
  "$libdir"/ossl-modules/zuv.so)
# The Python package, where it was built: in its interpreter's folder for a prefix other than /usr
# (lib/python3.X/dist-packages, X of the interpreter the build chose).
if ls "$build"/python/zuv/_zuv.*.so >/dev/null 2>&1; then
  python=$(sed -n 's/^ZUV_PYTHON_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  python_version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  python_site=lib/python$python_version/dist-packages/zuv
  extension=$(basename "$build"/python/zuv/_zuv.*.so)
  for file in __init__.py _errors.py _records.py _device.py _share.py _random.py _zuv.pyi py.typed "$extension"; do
    expected+=("$python_site/$file")
  done
fi
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -v "^$libdir/cmake/zuv/zuv-targets-.*\.cmake$" | sort)
diff <(printf '%s\n' "${expected[@]}" | sort) <(echo "$installed") || fail "installed files differ (< expected, > installed)"
[ "$(readlink "$prefix/$libdir/libzuv.so")" = "libzuv.so.$major" ] && [ "$(readlink "$prefix/$libdir/libzuv.so.$major")" = "libzuv.so.$version" ] ||
  fail "libzuv's links are not libzuv.so -> libzuv.so.$major -> libzuv.so.$version"
readelf -d "$prefix/$libdir/libzuv.so.$version" | grep -q "Library soname: \[libzuv.so.$major\]" || fail "SONAME is not libzuv.so.$major"
cmake -DLIBRARY="$prefix/$libdir/libzuv.so" -DHEADER="$prefix/include/zuv.h" -P tests/install/check_exports.cmake
for program in zuv-cli zuv-feed; do
  readelf -d "$prefix/bin/$program" | grep -q "R.*PATH.*\[\$ORIGIN/\.\./$libdir\]" || fail "$program has no RPATH relative to itself"
  [ "$(libzuv_of "$prefix/bin/$program")" = "$prefix/$libdir/libzuv.so.$version" ] || fail "installed $program does not find the installed libzuv"
done
if [ -n "${extension:-}" ]; then
  env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/${python_site%/zuv}" "$python" -c \
    'import zuv; d = zuv.Device("emu"); d.start(); assert len(d.read(4096)) == 4096' ||
    fail "the installed Python package does not read from emu"
fi
env -u LD_LIBRARY_PATH "$prefix/bin/zuv-cli" -d emu -s -v >"$work/status.txt" || fail "installed zuv-cli -d emu -s -v failed"
grep -q '^## QRNG STATUS:$' "$work/status.txt" || fail "no status report: $(cat "$work/status.txt")"
env -u LD_LIBRARY_PATH "$prefix/bin/zuv-cli" -d emu --test | grep -qx " ZUV lib version: $number" || fail "zuv_version() is not $number"
[ "$("$prefix/bin/zuv-emulator" --version)" = "zuv-emulator $version" ] || fail "zuv-emulator --version is not $version"
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/zuv-feed" --version)" = "zuv-feed $version" ] || fail "zuv-feed --version is not $version"
env -u LD_LIBRARY_PATH "$prefix/bin/zuv-feed" -d emu -o "$work/fed.bin" -n 4096 || fail "installed zuv-feed -d emu -o FILE -n 4096 failed"
[ "$(stat -c %s "$work/fed.bin")" = 4096 ] || fail "installed zuv-feed did not write 4096 bytes"
[ "$("$prefix/bin/zuv-symbols" --version)" = "zuv-symbols $version" ] || fail "zuv-symbols --version is not $version"
printf '\x1e\x2f' | "$prefix/bin/zuv-symbols" -N 4 -P 1 >"$work/symbols.bin" || fail "installed zuv-symbols failed"
[ "$(od -An -tx1 "$work/symbols.bin" | tr -d ' ')" = 010e020f ] || fail "installed zuv-symbols wrote $(od -An -tx1 "$work/symbols.bin")"
# The units run the programs where they were installed, and say where they were installed.
examples=$prefix/share/doc/zuv-cli/examples
units=$prefix/lib/systemd/system
grep -qx "ExecStart=$prefix/bin/zuv-feed -d /dev/%I --kernel --serve /run/zuv-feed/%i.sock \$ZUV_FEED_OPTIONS" \
  "$units/zuv-feed@.service" ||
  fail "the unit template does not run $prefix/bin/zuv-feed: $(grep ExecStart= "$units/zuv-feed@.service")"
# A second install keeps the options an owner wrote.
echo 'ZUV_FEED_OPTIONS="--credit 2"' >>"$prefix/etc/default/zuv-feed"
cmake --install "$build" --prefix "$prefix" >/dev/null
grep -qx 'ZUV_FEED_OPTIONS="--credit 2"' "$prefix/etc/default/zuv-feed" || fail "installing again overwrote etc/default/zuv-feed"
grep -qx "EnvironmentFile=-$prefix/etc/default/zuv-feed" "$units/zuv-feed@.service" ||
  fail "the unit template does not read $prefix/etc/default/zuv-feed"
grep -qx "ExecStart=$prefix/bin/zuv-emulator --tcp 127.0.0.1:5000" "$examples/zuv-emulator.service" ||
  fail "the emulator's unit does not run $prefix/bin/zuv-emulator: $(grep ExecStart= "$examples/zuv-emulator.service")"
grep -q "cp $examples/zuv-emulator.service " "$examples/zuv-emulator.service" || fail "the emulator's unit names another folder"
zcat "$prefix/share/man/man1/zuv-cli.1.gz" | grep -q "$version" || fail "the man page does not carry the version"

step "the Python package by pip into a venv"
# As docs/python.md says: a venv with the system's packages, pip building from a copy of the
# checkout with no index against the libzuv just installed (found by pkg-config, then by the
# extension's RPATH), reading what the installed zuv-cli reads from the same seed; then uninstalled.
if [ -z "${extension:-}" ]; then
  echo "skipped: the Python package is not built"
elif ! "$python" -c 'import setuptools, wheel' 2>/dev/null ||
     ! "$python" -m venv --system-site-packages "$work/venv" >/dev/null 2>&1; then
  echo "skipped: python3-venv, python3-setuptools or python3-pip is missing"
else
  mkdir "$work/checkout"
  tar -C "$source" --exclude=./.git --exclude='./build' --exclude='./build-*' -cf - . | tar -C "$work/checkout" -xf -
  (cd "$work/checkout" && PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig \
    "$work/venv/bin/pip" install --no-index --no-build-isolation --verbose . >"$work/pip.log" 2>&1) ||
    fail "pip install --no-build-isolation . failed: $(cat "$work/pip.log")"
  ! grep ': warning:' "$work/pip.log" || fail "the compiler warned in pip's build"
  env -u LD_LIBRARY_PATH "$prefix/bin/zuv-cli" -d emu:seed=7 --start -r 1024 --stop -o "$work/cli.bin" >/dev/null
  (cd "$work" && env -u LD_LIBRARY_PATH -u PYTHONPATH "$work/venv/bin/python" -c '
import sys, zuv
assert zuv.__file__.startswith(sys.prefix + "/"), zuv.__file__
with zuv.Device("emu:seed=7") as device:
    device.start()
    sys.stdout.buffer.write(device.read(1024))' >"$work/venv.bin") || fail "the package pip installed does not read from emu"
  cmp "$work/cli.bin" "$work/venv.bin" || fail "the package pip installed reads other bytes than zuv-cli"
  venv_extension=$(echo "$work"/venv/lib/python*/site-packages/zuv/_zuv.*.so)
  [ "$(libzuv_of "$venv_extension")" = "$prefix/$libdir/libzuv.so.$version" ] || fail "pip's extension does not find the installed libzuv"
  "$work/venv/bin/pip" uninstall --yes --quiet zuv
  ! compgen -G "$work/venv/lib/python*/site-packages/zuv*" >/dev/null || fail "pip uninstall zuv left $(echo "$work"/venv/lib/python*/site-packages/zuv*)"
fi

step "a C program through pkg-config"
# shellcheck disable=SC2030,SC2031 # the variable is meant for this step's commands alone
[ "$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --modversion zuv)" = "$version" ] ||
  fail "pkg-config --modversion zuv is not $version"
flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs zuv | xargs)
[ "$flags" = "-I$prefix/include -L$prefix/$libdir -lzuv" ] || fail "pkg-config does not give the prefix's plain paths: $flags"
# shellcheck disable=SC2086 # the flags are words
cc -std=c11 -Wall -Wextra -o "$work/consumer" tests/install/consumer.c $flags
LD_LIBRARY_PATH=$prefix/$libdir "$work/consumer" | grep -qx "zuv $number get_status 0 initialized 1 one_shot 0" || fail "the pkg-config program failed"

step "zuv(3): the installed page renders and its example builds and runs"
MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man3/zuv.3.gz" >"$work/zuv.3.txt" 2>"$work/zuv.3.warnings" ||
  fail "zuv(3) does not render"
[ ! -s "$work/zuv.3.warnings" ] || fail "zuv(3) renders with warnings: $(cat "$work/zuv.3.warnings")"
# The example as the page prints it: between the EXAMPLE heading's program and the line after it.
zcat "$prefix/share/man/man3/zuv.3.gz" | sed -n '/^\.SH EXAMPLE/,/^\.SH/p' | sed -n '/^\.RS/,/^\.RE/p' |
  sed '1d;$d; s/\\e/\\/g' >"$work/example.c"
grep -q 'ZUV_START_CONTINUOUS' "$work/example.c" || fail "zuv(3)'s example was not found"
# shellcheck disable=SC2086 # the flags are words
cc -std=c11 -Wall -Wextra -Werror -o "$work/example" "$work/example.c" $flags
LD_LIBRARY_PATH=$prefix/$libdir "$work/example" || fail "zuv(3)'s example failed"

step "a CMake project through find_package(zuv)"
cmake -S tests/install/consumer -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
"$work/consumer-build/consumer" | grep -qx "zuv $number get_status 0 initialized 1 one_shot 0" || fail "the find_package program failed"
# The provider, found through OPENSSL_MODULES with the installed example configuration (the
# emulated device allowed, as the README shows for a test), finds the installed libzuv through its
# RPATH.
sed 's/^# allow_emulated = yes.*/allow_emulated = yes/' "$examples/openssl-zuv.cnf" >"$work/openssl-zuv-test.cnf"
env -u LD_LIBRARY_PATH OPENSSL_MODULES="$prefix/$libdir/ossl-modules" OPENSSL_CONF="$work/openssl-zuv-test.cnf" \
  ZUV_DEVICE=emu openssl rand -hex 16 | grep -qx '[0-9a-f]\{32\}' || fail "openssl rand through the installed provider failed"

step "installed to /usr/local: after ldconfig, a program built with pkg-config runs as it stands"
# As the README says: install, run ldconfig, build with the system's pkg-config search path.
# Needs root and a /usr/local without libzuv; what it installs is removed again.
if [ "$(id -u)" != 0 ]; then
  echo "skipped: not root"
elif compgen -G "/usr/local/lib/*/libzuv*" >/dev/null || compgen -G "/usr/local/lib/libzuv*" >/dev/null; then
  echo "skipped: /usr/local already holds a libzuv"
else
  find /usr/local -type d | sort >"$work/local-dirs"
  # shellcheck disable=SC2317 # also called by the trap
  remove_local() {
    xargs -d '\n' rm -f <"$build/install_manifest.txt"
    # The folders the install made, deepest first.
    find /usr/local -type d | sort | comm -13 "$work/local-dirs" - | sort -r | xargs -r -d '\n' rmdir
    ldconfig
  }
  trap 'remove_local; rm -rf "$work"' EXIT
  cmake --install "$build" --prefix /usr/local >/dev/null
  ldconfig
  # shellcheck disable=SC2046 # the flags are words
  env -u PKG_CONFIG_PATH cc -std=c11 -Wall -Wextra -o "$work/local-consumer" tests/install/consumer.c \
    $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs zuv)
  env -u LD_LIBRARY_PATH "$work/local-consumer" | grep -qx "zuv $number get_status 0 initialized 1 one_shot 0" ||
    fail "a program built against /usr/local does not run after ldconfig"
  remove_local
  trap 'rm -rf "$work"' EXIT
fi

step "the Debian packages"
arch=$(dpkg --print-architecture)
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build/libzuv${major}_${version}_$arch.deb" "$build/libzuv-dev_${version}_$arch.deb" "$build/zuv-cli_${version}_$arch.deb")
if [ -n "${extension:-}" ]; then debs+=("$build/python3-zuv_${version}_$arch.deb"); fi
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || fail "no $deb"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"
done
# Every tag is shown; an error or a warning fails. Root is what CI runs as.
lintian --pedantic --display-info --fail-on error,warning "${debs[@]}" ||
  fail "lintian found errors or warnings"
lib_depends=$(dpkg-deb --field "${debs[0]}" Depends)
[[ $lib_depends == *libc6* && $lib_depends == *libssl* ]] || fail "libzuv$major's Depends is not computed: $lib_depends"
[ "$(dpkg-deb --field "${debs[1]}" Depends)" = "libzuv$major (= $version)" ] || fail "libzuv-dev does not depend on libzuv$major (= $version)"
depends=$(dpkg-deb --field "${debs[2]}" Depends)
[[ $depends == "libzuv$major (= $version), "*libc6* ]] || fail "zuv-cli's Depends: $depends"
dpkg-deb -x "${debs[0]}" "$work/deb"
dpkg-deb -x "${debs[2]}" "$work/deb"
# The symbols file names exactly what the library exports.
dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xO ./symbols | sed -n 's/^ \(zuv_[a-z_]*\)@Base .*/\1/p' >"$work/symbols"
nm -D --defined-only "$work/deb/usr/$libdir/libzuv.so.$version" | awk '{print $3}' | sort | diff - "$work/symbols" ||
  fail "the symbols file differs from the library's exports (< exported, > listed)"
for binary in usr/bin/zuv-cli usr/bin/zuv-feed "usr/$libdir/ossl-modules/zuv.so"; do
  ! readelf -d "$work/deb/$binary" | grep -q 'R.*PATH' || fail "$binary has an RPATH under /usr"
done
grep -q '^ExecStart=/usr/bin/zuv-feed ' "$work/deb/usr/lib/systemd/system/zuv-feed@.service" ||
  fail "the packaged unit template does not run /usr/bin/zuv-feed"
# The package puts the provider where the system's OpenSSL looks for modules.
system_modules=$(openssl version -m | sed 's/^MODULESDIR: "\(.*\)"$/\1/')
[ -f "$work/deb$system_modules/zuv.so" ] || fail "the package has no $system_modules/zuv.so"
scripts/check-debian-root.sh "${debs[@]}"

step "the tool against the installed libzuv as the maker's library"
# A wrong path fails at configure with the message, in the vendor build's own folder: the normal
# build configures as before.
if cmake --preset vendor -DZUV_VENDOR_LIBRARY="$work/nowhere/libzuv.so" >"$work/missing.log" 2>&1; then
  fail "a missing ZUV_VENDOR_LIBRARY was accepted"
fi
grep -q "ZUV_VENDOR_LIBRARY: no such library file" "$work/missing.log" || fail "no clear message for a missing library: $(cat "$work/missing.log")"
cmake --preset default >/dev/null || fail "cmake --preset default fails after a wrong vendor library"
cmake --preset vendor -DZUV_VENDOR_LIBRARY="$prefix/$libdir/libzuv.so" >/dev/null
vendor=$source/build-vendor
# What the end-to-end tests run, and nothing else.
cmake --build --preset vendor --target e2e_tests provider_e2e_tests
ldd "$vendor/bin/zuv-cli" | grep "libzuv"
[ "$(libzuv_of "$vendor/bin/zuv-cli")" = "$prefix/$libdir/libzuv.so.$version" ] || fail "zuv-cli does not use $prefix/$libdir/libzuv.so.$major"
# The slow-line cases time libzuv's own links at a serial line's pace, the same whichever tool
# drives them: the normal test run has them.
ctest --test-dir "$vendor" -L e2e -E '^paced_lines/' -j2 --output-on-failure --timeout 600
echo "check-install: all checks passed ($source, $build)"
