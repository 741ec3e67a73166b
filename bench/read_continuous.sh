#!/usr/bin/env bash
# 1 GiB from the emulated device in continuous mode into a file on tmpfs, beside /dev/urandom and
# /dev/zero copies of the same size into the same place.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
out=${BENCH_DIR:-/dev/shm}/zuv-bench.bin
runs=${RUNS:-5}
source bench/require.sh
require "$cli" /usr/bin/time head awk
size=1073741824
trap 'rm -f "$out"' EXIT
bench/measure.sh "$size" "$runs" \
  "zuv-cli -d emu --start -r 1GiB --stop" "$cli -d emu --start -r $size --stop -o $out" \
  "head -c 1G /dev/urandom" "head -c 1G /dev/urandom > $out" \
  "head -c 1G /dev/zero" "head -c 1G /dev/zero > $out"
