#!/usr/bin/env bash
# 1 GiB from the emulated device in continuous mode, modes 0 (SHA-256 conditioning, the factory
# configuration) and 1 (raw noise), into a file on tmpfs, against `head -c 1G /dev/urandom` into the
# same place: first on the machine as it is, then beside one busy process (a shell loop that keeps
# one core busy), all in one run. Prints each table and the ratios of the modes' median times to the
# urandom copy's in the same table (targets for mode 0: at most 1.0 idle, at most 1.5 beside the busy
# process). ZUV_CLI_BEFORE=PROGRAM adds a mode 0 row for another build of the tool (e.g. an older
# one kept for comparison), measured the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
before=${ZUV_CLI_BEFORE:-}
out=${BENCH_DIR:-/dev/shm}/zuv-bench-urandom.bin
runs=${RUNS:-5}
source bench/require.sh
require "$cli" /usr/bin/time head awk tee rm sh
size=1073741824
table=$(mktemp)
busy=""
cleanup() {
  [ -n "$busy" ] && kill "$busy" 2>/dev/null
  rm -f "$out" "$table"
}
trap cleanup EXIT
# Every command starts by removing the file the one before left (timed, the same for all), so that
# none runs while the previous gigabyte still fills memory.
fresh="rm -f $out; "
rows=(
  "mode 0: zuv-cli -d emu --start -r 1GiB --stop" "$fresh$cli -d emu --start -r $size --stop -o $out"
  "mode 1: zuv-cli -d emu -P 1 --start -r 1GiB --stop" "$fresh$cli -d emu -P 1 --start -r $size --stop -o $out"
  "head -c 1G /dev/urandom" "${fresh}head -c 1G /dev/urandom > $out"
)
[ -n "$before" ] && rows+=("mode 0, $before" "$fresh$before -d emu --start -r $size --stop -o $out")

ratios() {
  # Median times are the table's third column; the rows are in the order of `rows` above.
  awk -F'|' -v target="$1" 'NR > 2 {gsub(/ /, "", $3); t[NR - 2] = $3}
    END {
      if (t[3] <= 0) { print "the /dev/urandom copy took no measurable time"; exit }
      printf "- mode 0 / urandom: %.2f (target: at most %s)\n", t[1] / t[3], target
      printf "- mode 1 / urandom: %.2f\n", t[2] / t[3]
      if (4 in t) printf "- mode 0 before / urandom: %.2f\n", t[4] / t[3]
    }' "$table"
}

echo "## idle (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
bench/measure.sh "$size" "$runs" "${rows[@]}" | tee "$table"
ratios 1.0
echo
sh -c 'while :; do :; done' &
busy=$!
echo "## beside one busy process (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
bench/measure.sh "$size" "$runs" "${rows[@]}" | tee "$table"
ratios 1.5
