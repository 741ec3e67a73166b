#!/usr/bin/env bash
# Makes the initramfs of a tiny Linux guest that reads its virtio-rng device once, and prints the
# kernel image to boot it with:
#
#   scripts/make-rng-guest.sh OUTPUT.cpio.gz [KERNEL_VERSION] [BYTES]
#
# The guest is busybox-static and the modules of an installed kernel that virtio-rng needs over PCI
# (those the kernel has built in are left out). Its /init loads them, waits for /dev/hwrng, prints
# what the hwrng core chose and BYTES bytes (256 unless given) read from /dev/hwrng, in hexadecimal
# between the lines "zuv-guest: bytes begin" and "zuv-guest: bytes end", each line of hexadecimal
# starting "zuv-guest: " (kernel messages may come between them on the console), and powers the
# machine off.
#
# KERNEL_VERSION defaults to the newest with both modules under /lib/modules and an image in /boot
# (the guest never uses the host's running kernel). Exits with 77 when busybox-static, cpio or such
# a kernel are missing (scripts/install-deps.sh installs them), so that a test can skip.
set -euo pipefail

output=${1:?usage: $0 OUTPUT.cpio.gz [KERNEL_VERSION] [BYTES]}
version=${2:-}
bytes=${3:-256}
missing() { echo "make-rng-guest: $1" >&2; exit 77; }
if [ -z "$version" ]; then
  for candidate in $(ls -1 /lib/modules 2>/dev/null | sort -V); do
    [ -r "/boot/vmlinuz-$candidate" ] && version=$candidate
  done
fi
[ -n "$version" ] || missing "no kernel with both /boot/vmlinuz-VERSION and /lib/modules/VERSION (linux-image-amd64)"
image=/boot/vmlinuz-$version
modules=/lib/modules/$version
[ -r "$image" ] || missing "no readable $image"
[ -f "$modules/modules.dep" ] || missing "no $modules/modules.dep"
busybox=/bin/busybox
command -v cpio >/dev/null || missing "no cpio"
# The guest has no C library: the busybox of busybox-static is linked statically (no interpreter).
[ -x "$busybox" ] && ! readelf -l "$busybox" 2>/dev/null | grep -q INTERP ||
  missing "no statically linked $busybox (busybox-static)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,modules}
cp "$busybox" "$root/bin/busybox"

# The modules to load, each after the modules it needs, in load order. modules.dep lists a module's
# path and the paths of all it needs; a module the kernel has built in is in modules.builtin instead.
declare -A loaded=()
order=()
add_module() {  # path relative to $modules
  local path=$1 line dependency
  [ -n "${loaded[$path]:-}" ] && return
  loaded[$path]=1
  line=$(grep -m 1 "^$path:" "$modules/modules.dep") || missing "$path is not in $modules/modules.dep"
  for dependency in ${line#*:}; do add_module "$dependency"; done
  order+=("$path")
}
for name in virtio_pci virtio-rng; do
  # A module's file name may spell '-' as '_' and end in .ko, .ko.xz or .ko.zst.
  pattern="/${name//[-_]/[-_]}\.ko(\.xz|\.zst)?$"
  if grep -Eq "$pattern" "$modules/modules.builtin"; then continue; fi
  path=$(cut -d: -f1 "$modules/modules.dep" | grep -E "$pattern" | head -n 1)
  [ -n "$path" ] || missing "$name is neither built into kernel $version nor one of its modules"
  add_module "$path"
done
# busybox's insmod takes uncompressed modules: compressed ones are unpacked into the guest.
: >"$root/modules/order"
for path in "${order[@]}"; do
  base=$(basename "$path")
  case $path in
    *.ko.xz) xz -dc "$modules/$path" >"$root/modules/${base%.xz}"; base=${base%.xz} ;;
    *.ko.zst) zstd -qdc "$modules/$path" >"$root/modules/${base%.zst}"; base=${base%.zst} ;;
    *) cp "$modules/$path" "$root/modules/$base" ;;
  esac
  echo "$base" >>"$root/modules/order"
done

cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
say() { echo "zuv-guest: \$*" >/dev/console; }
for module in \$(cat /modules/order); do
  insmod /modules/\$module || say "insmod \$module failed"
done
# virtio-rng registers with the hwrng core as its module is loaded; the wait is for a slow guest.
tries=0
until [ -c /dev/hwrng ] && current=\$(cat /sys/class/misc/hw_random/rng_current 2>/dev/null) &&
      [ -n "\$current" ] && [ "\$current" != none ]; do
  tries=\$((tries + 1))
  [ "\$tries" -gt 300 ] && break
  sleep 0.1
done
# The hwrng core's own thread reads the device for the kernel's pool as long as it runs, as fast as
# the quality the driver claims lets it credit; with no credit it reads once a reseed interval.
# Its reads take bytes out of the middle of what this guest reads below.
echo 0 >/sys/class/misc/hw_random/rng_quality 2>/dev/null || say "rng_quality cannot be set"
say "rng_available \$(cat /sys/class/misc/hw_random/rng_available 2>/dev/null)"
say "rng_current \$(cat /sys/class/misc/hw_random/rng_current 2>/dev/null)"
say "rng_quality \$(cat /sys/class/misc/hw_random/rng_quality 2>/dev/null)"
say "default_quality \$(cat /sys/module/rng_core/parameters/default_quality 2>/dev/null)"
say "hwrng thread \$(ps -o comm | grep -cx hwrng)"
# One read of exactly that many bytes: a reader with a larger buffer (head, cat) would take more
# from the device than it prints.
say "bytes begin"
dd if=/dev/hwrng bs=$bytes count=1 iflag=fullblock 2>/dev/null | hexdump -v -e '32/1 "%02x" "\n"' | sed 's/^/zuv-guest: /' >/dev/console
say "bytes end"
poweroff -f
EOF
chmod 755 "$root/init"

mkdir -p "$(dirname "$output")"
(cd "$root" && find . -print0 | sort -z | cpio --null -o -H newc --quiet) | gzip -9n >"$output"
echo "$image"
