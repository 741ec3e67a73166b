#!/usr/bin/env bash
# The Debian packages on a fresh Debian root, as a user meets them: a minimal system made by
# mmdebstrap, where `apt install ./*.deb` alone must install them with what they depend on; then
# the README's main command runs, the dynamic linker knows libzuv (the ldconfig trigger ran), and
# `apt purge` leaves none of their files and no libzuv in the linker's cache. systemd is installed
# beside them, so that zuv-feed's units are checked where the package puts them: they pass
# `systemd-analyze verify`, no instance is enabled, and the one documented step enables one.
# Usage (as root): scripts/check-debian-root.sh libzuv1_*.deb libzuv-dev_*.deb zuv-cli_*.deb [python3-zuv_*.deb]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 DEB..." >&2; exit 2; }
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debs"
cp "$@" "$work/debs/"
names=()
for deb in "$@"; do
  names+=("$(dpkg-deb --field "$deb" Package)")
  # Every file and link the package holds, to be gone after the purge.
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' >>"$work/debs/files"
done
cat >"$work/debs/run.sh" <<SCRIPT
set -eu
cd /tmp/debs
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends systemd $(printf './%s ' "${@##*/}")
zuv-cli -d emu -v -s -f -r 1048576 -o random.bin
[ "\$(stat -c %s random.bin)" = 1048576 ] || { echo "random.bin is not 1 MiB"; exit 1; }
ldconfig -p | grep -q 'libzuv\.so\.' || { echo "the dynamic linker's cache has no libzuv"; exit 1; }
if [ -f /usr/lib/systemd/system/zuv-feed@.service ]; then
  verified=\$(systemd-analyze verify --man=no zuv-feed@ttyACM0.service zuv-feed@ttyACM0.socket 2>&1) ||
    { echo "\$verified"; echo "systemd-analyze verify fails on the installed units"; exit 1; }
  [ -z "\$verified" ] || { echo "\$verified"; echo "systemd-analyze verify warns of the installed units"; exit 1; }
  [ "\$(systemctl is-enabled zuv-feed@ttyACM0.service 2>&1 || true)" = disabled ] ||
    { echo "zuv-feed@ttyACM0.service is not installed disabled"; exit 1; }
  [ -f /etc/default/zuv-feed ] || { echo "no /etc/default/zuv-feed"; exit 1; }
  systemctl enable zuv-feed@ttyACM0 >/dev/null 2>&1
  [ "\$(systemctl is-enabled zuv-feed@ttyACM0.service)" = enabled ] || { echo "systemctl enable zuv-feed@ttyACM0 failed"; exit 1; }
  systemctl disable zuv-feed@ttyACM0 >/dev/null 2>&1
fi
python=\$(dpkg-query -W -f='\${Status}' python3-zuv 2>/dev/null || true)
if [ "\$python" = "install ok installed" ]; then
  # As a user runs it: python3 may write byte code beside the modules.
  env -u PYTHONDONTWRITEBYTECODE python3 -c 'import zuv; d = zuv.Device("emu"); d.start(); assert len(d.read(1024)) == 1024' ||
    { echo "python3-zuv does not read from emu"; exit 1; }
fi
apt-get purge -y -qq ${names[*]}
[ ! -e /usr/lib/python3/dist-packages/zuv ] || { echo "the purge left /usr/lib/python3/dist-packages/zuv:"; find /usr/lib/python3/dist-packages/zuv; exit 1; }
left=\$(while read -r file; do if [ -e "\$file" ] || [ -L "\$file" ]; then echo "\$file"; fi; done <files)
[ -z "\$left" ] || { echo "left after the purge:"; echo "\$left"; exit 1; }
! ldconfig -p | grep -q 'libzuv\.so\.' || { echo "the dynamic linker's cache still has libzuv"; exit 1; }
echo "installed, ran and purged: ${names[*]}"
SCRIPT
mmdebstrap --quiet --variant=apt --customize-hook="copy-in $work/debs /tmp" \
  --customize-hook='chroot "$1" sh /tmp/debs/run.sh' --format=null "$suite" /dev/null
