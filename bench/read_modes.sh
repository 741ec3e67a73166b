#!/usr/bin/env bash
# 1 GiB from the emulated device in continuous mode into a file on tmpfs in each post-processing mode
# (1 = raw packed noise symbols, 0 = SHA-256 conditioning, the default, 2 = raw 12-bit samples as
# 16-bit words), beside /dev/urandom and /dev/zero copies of the same size into the same place, all
# alternated in one run. Then the ratios of the modes' median times to the /dev/urandom copy's
# (targets: mode 1 at most 0.6, mode 0 at most 1.0).
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
out=${BENCH_DIR:-/dev/shm}/zuv-bench.bin
runs=${RUNS:-5}
source bench/require.sh
require "$cli" /usr/bin/time head awk tee rm
size=1073741824
table=$(mktemp)
trap 'rm -f "$out" "$table"' EXIT
# Every command starts by removing the file the one before left (timed, the same for all): the tool
# replaces its output file only once it has read everything, so it would otherwise read while the
# previous 1 GiB still fills memory, where the shell's truncation frees it before `head` starts.
# FRESH=0 leaves the file in place, to see that effect.
fresh="rm -f $out; "
[ "${FRESH:-1}" = 0 ] && fresh=""
bench/measure.sh "$size" "$runs" \
  "mode 1: zuv-cli -d emu -P 1 --start -r 1GiB --stop" "$fresh$cli -d emu -P 1 --start -r $size --stop -o $out" \
  "mode 0: zuv-cli -d emu --start -r 1GiB --stop" "$fresh$cli -d emu --start -r $size --stop -o $out" \
  "mode 2: zuv-cli -d emu -P 2 --start -r 1GiB --stop" "$fresh$cli -d emu -P 2 --start -r $size --stop -o $out" \
  "head -c 1G /dev/urandom" "${fresh}head -c 1G /dev/urandom > $out" \
  "head -c 1G /dev/zero" "${fresh}head -c 1G /dev/zero > $out" | tee "$table"
echo
# Median times are the table's third column; the rows are in the order measured above.
awk -F'|' 'NR > 2 {gsub(/ /, "", $3); t[NR - 2] = $3}
  END {
    if (t[4] <= 0) { print "the /dev/urandom copy took no measurable time"; exit }
    printf "- mode 1 / urandom: %.2f (target: at most 0.6)\n", t[1] / t[4]
    printf "- mode 0 / urandom: %.2f (target: at most 1.0)\n", t[2] / t[4]
    printf "- mode 2 / urandom: %.2f\n", t[3] / t[4]
  }' "$table"
