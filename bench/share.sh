#!/usr/bin/env bash
# zuv-feed's share, against the emulated device:
#  - throughput: one client reading 1 GiB with bulk reads from `zuv-feed -d emu:seed=1 --serve`,
#    against zuv-cli reading the same 1 GiB in continuous mode into /dev/null (twice in a row, as in
#    bench/feed.sh), alternated, RUNS times; the share's throughput as a share of zuv-cli's (target:
#    at least 0.8);
#  - latency: COUNT blocking reads of 48 bytes (a seed of 384 bits) on one connection, against as
#    many getrandom() calls of 48 bytes, RUNS times; medians of the runs' p50 and p99. Idle, then
#    with two busy processes on the machine (LOADED=no skips that). zuv-feed runs at nice -10 where
#    the script may give it that (root), as its systemd unit does.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
feed=${ZUV_FEED:-build/bin/zuv-feed}
draw=${ZUV_SHARE_DRAW:-build/bin/zuv-share-draw}
runs=${RUNS:-5}
count=${COUNT:-10000}
source bench/require.sh
source bench/median.sh
require "$cli" "$feed" "$draw" /usr/bin/time awk sort
gib=1073741824
dir=$(mktemp -d)
busy=()
cleanup() {
  [ -n "${feed_pid:-}" ] && kill "$feed_pid" 2>/dev/null && wait "$feed_pid" 2>/dev/null
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
nice=()
[ "$(id -u)" = 0 ] && nice=(nice -n -10)
"${nice[@]}" "$feed" -d emu:seed=1 --serve "$dir/share" 2>"$dir/log" &
feed_pid=$!
while [ ! -S "$dir/share" ]; do sleep 0.05; done

bench/measure.sh "$gib" "$runs" \
  "zuv-cli -d emu:seed=1 --start -r 1GiB --stop -o /dev/null" "$cli -d emu:seed=1 --start -r $gib --stop -o /dev/null" \
  "the same zuv-cli again, right after" "$cli -d emu:seed=1 --start -r $gib --stop -o /dev/null" \
  "zuv-share-draw bulk SOCKET 1GiB (zuv-feed --serve)" "$draw bulk $dir/share $gib" | tee "$dir/table"
awk -F'|' 'NR > 2 {gsub(/ /, "", $3); t[NR - 2] = $3}
  END { printf "- share / zuv-cli throughput (1 GiB): %.2f against the run right after another (target: at least 0.8), %.2f against the first\n", t[2] / t[3], t[1] / t[3] }' "$dir/table"

latency() {
  local out="$dir/latency"
  for ((run = 0; run < runs; run++)); do "$draw" latency "$dir/share" "$count" 48; done >"$out"
  for what in share getrandom; do
    printf -- '- %s, %s: p50 %s us, p99 %s us (medians of %d runs)\n' "$what" "$1" \
      "$(awk -v w="$what" '$1 == w {print $3}' "$out" | median)" "$(awk -v w="$what" '$1 == w {print $6}' "$out" | median)" "$runs"
  done
}
echo
latency "idle"
if [ "${LOADED:-yes}" = yes ]; then
  for _ in 1 2; do (while :; do :; done) & busy+=($!); done
  latency "two busy processes"
fi
