#!/usr/bin/env bash
# zuv-feed supplying 1 GiB of the emulated device's good bytes to standard output (/dev/null),
# beside zuv-cli reading the same 1 GiB in continuous mode into /dev/null (twice in a row), and
# zuv-feed supplying 8 GiB, all alternated in one run. Then zuv-feed's throughput as a share of
# zuv-cli's (target: at least 0.9) and its peak memory at 1 GiB and at 8 GiB (target: under 16 MiB
# for both).
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
feed=${ZUV_FEED:-build/bin/zuv-feed}
dir=${BENCH_DIR:-/dev/shm}
runs=${RUNS:-5}
source bench/require.sh
require "$cli" "$feed" /usr/bin/time sha256sum cut awk tee rm
gib=1073741824
gib8=8589934592
table=$(mktemp)
log=$(mktemp)
trap 'rm -f "$dir"/zuv-feed-bench.cli "$dir"/zuv-feed-bench.feed "$table" "$log"' EXIT

# The commands compared do the same work: with the same seed, zuv-feed's windows (each started,
# read, checked and stopped on its own) hand on the bytes of one uninterrupted continuous read.
check=16777216
"$cli" -d emu:seed=1 --start -r "$check" --stop -o "$dir/zuv-feed-bench.cli" >/dev/null
"$feed" -d emu:seed=1 -o - -n "$check" >"$dir/zuv-feed-bench.feed" 2>"$log" || { cat "$log" >&2; exit 1; }
[ "$(sha256sum <"$dir/zuv-feed-bench.cli" | cut -c1-64)" = "$(sha256sum <"$dir/zuv-feed-bench.feed" | cut -c1-64)" ] || {
  echo "zuv-feed and zuv-cli supplied different bytes for the same seed" >&2
  exit 1
}
rm -f "$dir/zuv-feed-bench.cli" "$dir/zuv-feed-bench.feed"

# zuv-cli keeps what it reads in memory (1 GiB) and writes it at the end; /dev/null, not a regular
# file, it writes directly. It runs twice in a row: on a VM that hands freed memory back to its host
# within seconds (free page reporting), the first run, after the zuv-feed runs, faults all of its
# 1 GiB in from the host, the second mostly reuses what the first freed. The second is the baseline
# of the target. zuv-feed's log lines go to standard error, which measure.sh drops.
bench/measure.sh "$gib" "$runs" \
  "zuv-cli -d emu:seed=1 --start -r 1GiB --stop -o /dev/null" "$cli -d emu:seed=1 --start -r $gib --stop -o /dev/null" \
  "the same zuv-cli again, right after" "$cli -d emu:seed=1 --start -r $gib --stop -o /dev/null" \
  "zuv-feed -d emu:seed=1 -o - -n 1GiB > /dev/null" "$feed -d emu:seed=1 -o - -n $gib > /dev/null" \
  "zuv-feed -d emu:seed=1 -o - -n 8GiB > /dev/null" "$feed -d emu:seed=1 -o - -n $gib8 > /dev/null" |
  # measure.sh takes one size for all rows: the 8 GiB row's throughput is worked out again.
  awk -F'|' -v OFS='|' -v b="$gib8" 'NR == 6 {t = $3 + 0; $4 = sprintf(" %.0f ", (t > 0) ? b / t / 1e6 : 0)} {print}' |
  tee "$table"
echo
# Median times are the table's third column, peak memory its fifth; rows in the order measured.
awk -F'|' 'NR > 2 {gsub(/ /, "", $3); gsub(/ /, "", $5); t[NR - 2] = $3; m[NR - 2] = $5}
  END {
    if (t[3] <= 0) { print "zuv-feed took no measurable time"; exit }
    printf "- zuv-feed / zuv-cli throughput (1 GiB): %.2f against the run right after another (target: at least 0.9), %.2f against the first\n", t[2] / t[3], t[1] / t[3]
    printf "- zuv-feed 8 GiB / 1 GiB throughput: %.2f\n", 8 * t[3] / t[4]
    printf "- zuv-feed peak memory: %.1f MiB for 1 GiB, %.1f MiB for 8 GiB (target: under 16 MiB)\n", m[3], m[4]
  }' "$table"
