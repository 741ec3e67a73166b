#!/usr/bin/env bash
# What a user gets from a built tree, checked the way a user would use it:
#  1. `cmake --install` into an empty prefix: the files, libzuv's links, SONAME and exported
#     symbols, the version everywhere, the installed programs run without LD_LIBRARY_PATH, a C
#     program builds with pkg-config and a CMake project with find_package(zuv);
#  2. the Debian package: built, listed, extracted, its programs run;
#  3. the tool built against the installed libzuv alone, standing in for the maker's library,
#     and the end-to-end tests run through it.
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
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=(bin/zuv-cli bin/zuv-emulator bin/zuv-feed bin/zuv-symbols include/zuv.h
  lib/libzuv.so lib/libzuv.so.$major lib/libzuv.so.$version lib/pkgconfig/zuv.pc
  lib/cmake/zuv/zuv-config.cmake lib/cmake/zuv/zuv-config-version.cmake lib/cmake/zuv/zuv-targets.cmake
  share/man/man1/zuv-cli.1 share/man/man1/zuv-emulator.1 share/man/man8/zuv-feed.8 share/man/man7/zuv-provider.7
  share/man/man1/zuv-symbols.1
  share/doc/zuv-cli/README.md share/doc/zuv-cli/LICENSE share/doc/zuv-cli/CHANGELOG.md
  share/doc/zuv-cli/docs/emulator.md share/doc/zuv-cli/docs/protocol.md share/doc/zuv-cli/docs/assessment.md
  share/doc/zuv-cli/examples/60-qrng.rules share/doc/zuv-cli/examples/zuv-emulator.service
  share/doc/zuv-cli/examples/61-zuv-feed.rules share/doc/zuv-cli/examples/zuv-feed@.service
  share/doc/zuv-cli/examples/zuv-feed-alerts.yml share/doc/zuv-cli/examples/openssl-zuv.cnf
  lib/$(gcc -print-multiarch)/ossl-modules/zuv.so)
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -v '^lib/cmake/zuv/zuv-targets-.*\.cmake$' | sort)
diff <(printf '%s\n' "${expected[@]}" | sort) <(echo "$installed") || fail "installed files differ (< expected, > installed)"
[ "$(readlink "$prefix/lib/libzuv.so")" = "libzuv.so.$major" ] && [ "$(readlink "$prefix/lib/libzuv.so.$major")" = "libzuv.so.$version" ] ||
  fail "libzuv's links are not libzuv.so -> libzuv.so.$major -> libzuv.so.$version"
readelf -d "$prefix/lib/libzuv.so.$version" | grep -q "Library soname: \[libzuv.so.$major\]" || fail "SONAME is not libzuv.so.$major"
cmake -DLIBRARY="$prefix/lib/libzuv.so" -DHEADER="$prefix/include/zuv.h" -P tests/install/check_exports.cmake
for program in zuv-cli zuv-feed; do
  readelf -d "$prefix/bin/$program" | grep -q 'R.*PATH.*\[\$ORIGIN/\.\./lib' || fail "$program has no RPATH relative to itself"
  [ "$(libzuv_of "$prefix/bin/$program")" = "$prefix/lib/libzuv.so.$version" ] || fail "installed $program does not find the installed libzuv"
done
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
# The unit template runs the program where it was installed.
grep -qx "ExecStart=$prefix/bin/zuv-feed -d /dev/%I --kernel \$ZUV_FEED_OPTIONS" "$prefix/share/doc/zuv-cli/examples/zuv-feed@.service" ||
  fail "the unit template does not run $prefix/bin/zuv-feed: $(grep ExecStart= "$prefix/share/doc/zuv-cli/examples/zuv-feed@.service")"
grep -q "$version" "$prefix/share/man/man1/zuv-cli.1" || fail "the man page does not carry the version"

step "a C program through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion zuv)" = "$version" ] || fail "pkg-config --modversion zuv is not $version"
# shellcheck disable=SC2046 # the flags are words
cc -std=c11 -Wall -Wextra -o "$work/consumer" tests/install/consumer.c $(pkg-config --cflags --libs zuv)
LD_LIBRARY_PATH=$prefix/lib "$work/consumer" | grep -qx "zuv $number get_status 0 initialized 1" || fail "the pkg-config program failed"

step "a CMake project through find_package(zuv)"
cmake -S tests/install/consumer -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
"$work/consumer-build/consumer" | grep -qx "zuv $number get_status 0 initialized 1" || fail "the find_package program failed"
# The provider, found through OPENSSL_MODULES with the installed example configuration, finds the
# installed libzuv through its RPATH.
modules=$prefix/lib/$(gcc -print-multiarch)/ossl-modules
env -u LD_LIBRARY_PATH OPENSSL_MODULES="$modules" OPENSSL_CONF="$prefix/share/doc/zuv-cli/examples/openssl-zuv.cnf" \
  ZUV_DEVICE=emu openssl rand -hex 16 | grep -qx '[0-9a-f]\{32\}' || fail "openssl rand through the installed provider failed"

step "the Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$build/zuv-cli_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* && $depends == *libssl* ]] || fail "Depends is not computed: $depends"
dpkg-deb -x "$deb" "$work/deb"
env -u LD_LIBRARY_PATH "$work/deb/usr/bin/zuv-cli" -d emu -s -v
[ "$(env -u LD_LIBRARY_PATH "$work/deb/usr/bin/zuv-emulator" --version)" = "zuv-emulator $version" ] || fail "extracted zuv-emulator --version"
[ "$(env -u LD_LIBRARY_PATH "$work/deb/usr/bin/zuv-feed" --version)" = "zuv-feed $version" ] || fail "extracted zuv-feed --version"
[ "$("$work/deb/usr/bin/zuv-symbols" --version)" = "zuv-symbols $version" ] || fail "extracted zuv-symbols --version"
grep -q '^ExecStart=/usr/bin/zuv-feed ' "$work/deb/usr/share/doc/zuv-cli/examples/zuv-feed@.service" ||
  fail "the packaged unit template does not run /usr/bin/zuv-feed"
# The package puts the provider where the system's OpenSSL looks for modules.
system_modules=$(openssl version -m | sed 's/^MODULESDIR: "\(.*\)"$/\1/')
[ -f "$work/deb$system_modules/zuv.so" ] || fail "the package has no $system_modules/zuv.so"

step "the tool against the installed libzuv as the maker's library"
if cmake -S . -B "$work/missing" -G Ninja -DZUV_VENDOR_LIBRARY="$work/nowhere/libzuv.so" >"$work/missing.log" 2>&1; then
  fail "a missing ZUV_VENDOR_LIBRARY was accepted"
fi
grep -q "ZUV_VENDOR_LIBRARY: no such library file" "$work/missing.log" || fail "no clear message for a missing library: $(cat "$work/missing.log")"
vendor=$work/vendor
cmake -S . -B "$vendor" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUV_WARNINGS_AS_ERRORS=ON \
  -DZUV_VENDOR_LIBRARY="$prefix/lib/libzuv.so" >/dev/null
cmake --build "$vendor"
ldd "$vendor/bin/zuv-cli" | grep "libzuv"
[ "$(libzuv_of "$vendor/bin/zuv-cli")" = "$prefix/lib/libzuv.so.$version" ] || fail "zuv-cli does not use $prefix/lib/libzuv.so.$major"
# The slow-line cases time libzuv's own links at a serial line's pace, the same whichever tool
# drives them: the normal test run has them.
ctest --test-dir "$vendor" -L e2e -E '^at_115200_baud/' -j2 --output-on-failure --timeout 600
echo "check-install: all checks passed ($source, $build)"
