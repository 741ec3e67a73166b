#!/usr/bin/env bash
# Fails when a source file includes a header of a folder that its own folder may not use, so that
# the layers (README, "Layout") keep running one way. Each line of the table below names a folder,
# then what its files may include besides their own folder's headers: whole folders, or single
# headers where a folder may reach only one. A folder with sources that the table does not name
# fails too, so that a new folder takes its place in the order.
# Usage: scripts/check-layers.sh   (from anywhere; prints each backward include)
set -euo pipefail
cd "$(dirname "$0")/.."

layers='
device
options
selftest  device
tool      options selftest device
protocol  device
crypto
net
noise     crypto device
emulated  noise crypto protocol device
daemon    emulated crypto protocol net device
libzuv    emulated/emulated_device.h protocol device
health    device
tls
share     tls net
feed      share tls health options net device
provider  share tls health device
python    health device
symbols   options
bench     emulated noise health protocol device
'

declare -A allowed
while read -r folder uses; do
  [ -n "$folder" ] && allowed[$folder]=" $uses "
done <<<"$layers"

failures=0
for folder in $(git ls-files '*.h' '*.cpp' '*.c' | grep / | cut -d/ -f1 | sort -u); do
  [ "$folder" = tests ] && continue  # tests reach into what they test
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "check-layers: $folder/ is not in the table of layers"
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r file line include; do
    header=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$include")
    target=${header%%/*}
    # Headers of the same folder, and headers outside the project's folders, are fine.
    [ "$header" = "$target" ] || [ "$target" = "$folder" ] && continue
    [ -d "$target" ] || continue
    case ${allowed[$folder]} in
      *" $target "* | *" $header "*) continue ;;
    esac
    echo "check-layers: $file:$line includes $header, which $folder/ may not use"
    failures=$((failures + 1))
  done < <(git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- "$folder/*.h" "$folder/*.cpp" "$folder/*.c")
done
if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures backward include(s) or unplaced folder(s)"
  exit 1
fi
echo "check-layers: every include runs down the layers"
