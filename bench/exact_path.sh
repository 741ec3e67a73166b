#!/usr/bin/env bash
# The noise model off its fast path: SIZE bytes (default 1 GiB) from the emulated device in
# continuous mode into a file on tmpfs, in mode 1 and mode 0 at n = 8 (every symbol drawn from the
# symbol distribution) and in mode 2 at n = 4 (every sample's high code bits drawn given its
# symbol), beside a /dev/urandom copy of the same size into the same place, all alternated in one
# run. Then each row's throughput as a share of the copy's (targets: modes 1 and 0 at n = 8 at
# least 0.5, mode 2 at n = 4 at least 1.0). BEFORE=PATH adds the same three rows for another build
# of zuv-cli, to compare two builds in one run.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
before=${BEFORE:-}
out=${BENCH_DIR:-/dev/shm}/zuv-bench.bin
runs=${RUNS:-5}
size=${SIZE:-1073741824}
source bench/require.sh
require "$cli" /usr/bin/time head awk tee rm ${before:+"$before"}
table=$(mktemp)
trap 'rm -f "$out" "$table"' EXIT
# Every command first removes the file the one before left (see read_modes.sh).
fresh="rm -f $out; "
rows=(
  "mode 1, n = 8: zuv-cli -d emu -N 8 -P 1 --start -r $size --stop" "$fresh$cli -d emu -N 8 -P 1 --start -r $size --stop -o $out"
  "mode 0, n = 8: zuv-cli -d emu -N 8 --start -r $size --stop" "$fresh$cli -d emu -N 8 --start -r $size --stop -o $out"
  "mode 2, n = 4: zuv-cli -d emu -P 2 --start -r $size --stop" "$fresh$cli -d emu -P 2 --start -r $size --stop -o $out"
  "head -c $size /dev/urandom" "${fresh}head -c $size /dev/urandom > $out"
)
if [ -n "$before" ]; then
  rows+=(
    "before: mode 1, n = 8" "$fresh$before -d emu -N 8 -P 1 --start -r $size --stop -o $out"
    "before: mode 0, n = 8" "$fresh$before -d emu -N 8 --start -r $size --stop -o $out"
    "before: mode 2, n = 4" "$fresh$before -d emu -P 2 --start -r $size --stop -o $out"
  )
fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
bench/measure.sh "$size" "$runs" "${rows[@]}" | tee "$table"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
# Median times are the table's third column; the rows are in the order measured above. Throughput
# as a share of the copy's is the copy's time over the row's.
awk -F'|' -v before="$before" 'NR > 2 {gsub(/ /, "", $3); t[NR - 2] = $3}
  END {
    if (t[4] <= 0) { print "the /dev/urandom copy took no measurable time"; exit }
    split("mode 1, n = 8|mode 0, n = 8|mode 2, n = 4", name, "|")
    split("0.5 0.5 1.0", target, " ")
    for (i = 1; i <= 3; i++) {
      share = t[i] > 0 ? t[4] / t[i] : 0
      verdict = (share >= target[i]) ? "met" : "NOT met"
      printf "- %s: %.2f of the copy'"'"'s throughput (target: at least %s): %s\n", name[i], share, target[i], verdict
      if (before != "" && t[4 + i] > 0) printf "  before: %.2f; speed-up %.1f times\n", t[4] / t[4 + i], t[4 + i] / t[i]
    }
  }' "$table"
