#!/usr/bin/env bash
# One reseed of a CTR-DRBG whose parent is the OpenSSL provider, through zuv-feed's share against
# the provider's other ways to its bytes and against the system's seed source:
#  - build/bin/zuv-provider-reseed reseeds two CTR-DRBGs (AES-256, 256 bits from the parent, with
#    prediction resistance) alternately COUNT times in one process: one whose parent is the
#    provider's ZUV, one whose parent is OpenSSL's SEED-SRC, which reads getrandom; it prints the
#    median and the 99th percentile of the microseconds a reseed took for each.
#  - ZUV with `share =` to zuv-feed --serve on the in-process emulated device (the connection made
#    by the first draw, before the timed reseeds), the same with `with_system = yes`, the same
#    with a second zuv-feed run at nice -10 (as root; skipped otherwise), and the direct device
#    path: zuv-emulator over loopback TCP, opened for each draw.
#  - Idle, and loaded: two busy loops (one per core, at the same priority) run through the loaded
#    rounds.
# Each figure is the median over RUNS runs of that run's median or 99th percentile; each ratio is
# the median over the runs of the figure divided by SEED-SRC's from the same process.
set -euo pipefail
cd "$(dirname "$0")/.."
feed=${ZUV_FEED:-build/bin/zuv-feed}
emulator=${ZUV_EMULATOR:-build/bin/zuv-emulator}
reseed=${ZUV_PROVIDER_RESEED:-build/bin/zuv-provider-reseed}
modules=${ZUV_MODULES:-build/ossl-modules}
runs=${RUNS:-7}
count=${COUNT:-2000}
source bench/require.sh
source bench/median.sh
require "$feed" "$emulator" "$reseed" "$modules/zuv.so" openssl awk sort sed grep
export OPENSSL_MODULES=$PWD/$modules
work=$(mktemp -d)
feed_pid="" high_pid="" load_pids=()
stop_load() { [ ${#load_pids[@]} -eq 0 ] || kill "${load_pids[@]}" 2>/dev/null || true; load_pids=(); }
trap 'stop_load; kill $feed_pid $high_pid 2>/dev/null; kill "$(cat "$work/emulator.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT

# zuv-feed sharing the in-process emulated device, and zuv-emulator over TCP for the direct path.
"$feed" -d emu --serve "$work/share" 2>"$work/feed.log" &
feed_pid=$!
if nice -n -10 true 2>/dev/null && [ "$(nice -n -10 nice)" = -10 ]; then
  nice -n -10 "$feed" -d emu --serve "$work/high" 2>"$work/high.log" &
  high_pid=$!
fi
tcp=$("$emulator" --background --pid-file "$work/emulator.pid" --tcp 127.0.0.1:0 | sed -n 's/^zuv-emulator: serving tcp //p')
[ -n "$tcp" ] || { echo "zuv-emulator did not start" >&2; exit 1; }
# Until its device is open, the share answers that its bytes carry no entropy.
for log in "$work/feed.log" ${high_pid:+"$work/high.log"}; do
  for ((i = 0; i < 600; i++)); do grep -q ' open: ' "$log" && break; sleep 0.1; done
  grep -q ' open: ' "$log" || { echo "zuv-feed did not open its device:" >&2; cat "$log" >&2; exit 1; }
done

# The example configuration with its keys replaced or added.
configure() {
  local file=$work/$1.cnf
  shift
  cp packaging/openssl-zuv.cnf "$file"
  while [ $# -gt 0 ]; do
    sed -i "/^$1 = /d; s|^\\[zuv_sect\\]\$|&\\n$1 = $2|" "$file"
    shift 2
  done
  echo "$file"
}
share_cnf=$(configure share share "$work/share")
mixed_cnf=$(configure mixed share "$work/share" with_system yes)
tcp_cnf=$(configure tcp device "$tcp" interface tcpudp)
labels=("share" "share, with_system = yes" "device over TCP (zuv-emulator)")
configs=("$share_cnf" "$mixed_cnf" "$tcp_cnf")
if [ -n "$high_pid" ]; then
  labels+=("share, zuv-feed at nice -10")
  configs+=("$(configure high share "$work/high")")
fi
# Each configuration draws; the share's draws reach zuv-feed.
for cnf in "${configs[@]}"; do
  OPENSSL_CONF=$cnf openssl rand -hex 16 | grep -qx '[0-9a-f]\{32\}' || { echo "openssl rand failed with $cnf" >&2; exit 1; }
done
grep -q 'left: 48 bytes served' "$work/feed.log" || { echo "no draw reached the share" >&2; exit 1; }

declare -A p50 p99 base50 base99 r50 r99
measure() {  # measure STATE: one round of every configuration
  local state=$1 i out z50 z99 s50 s99
  for i in "${!configs[@]}"; do
    out=$(OPENSSL_CONF=${configs[$i]} "$reseed" "$count")
    read -r z50 z99 < <(awk '$1 == "ZUV" {print $2, $5}' <<<"$out")
    read -r s50 s99 < <(awk '$1 == "SEED-SRC" {print $2, $5}' <<<"$out")
    p50[$state,$i]+="$z50 " p99[$state,$i]+="$z99 "
    base50[$state,$i]+="$s50 " base99[$state,$i]+="$s99 "
    r50[$state,$i]+="$(awk -v a="$z50" -v b="$s50" 'BEGIN {printf "%.2f", a / b}') "
    r99[$state,$i]+="$(awk -v a="$z99" -v b="$s99" 'BEGIN {printf "%.2f", a / b}') "
  done
}
echo "Load before the run: $(uptime | sed 's/.*load average/load average/')"
for ((run = 0; run < runs; run++)); do
  measure idle
  for core in 1 2; do (while :; do :; done) & load_pids+=($!); done
  measure loaded
  stop_load
done

echo
echo "## One reseed (256 bits, prediction resistance), COUNT=$count per run, RUNS=$runs"
echo "| parent | machine | p50 (µs) | p99 (µs) | SEED-SRC p50 / p99 (µs), same process | p50 / SEED-SRC | p99 / SEED-SRC | runs, p50 (µs) | runs, p99 (µs) |"
echo "|---|---|---|---|---|---|---|---|---|"
for state in idle loaded; do
  for i in "${!configs[@]}"; do
    printf "| ZUV, %s | %s | %s | %s | %s / %s | %s | %s | %s| %s|\n" "${labels[$i]}" "$state" \
      "$(median <<<"${p50[$state,$i]}")" "$(median <<<"${p99[$state,$i]}")" \
      "$(median <<<"${base50[$state,$i]}")" "$(median <<<"${base99[$state,$i]}")" \
      "$(median <<<"${r50[$state,$i]}")" "$(median <<<"${r99[$state,$i]}")" "${p50[$state,$i]}" "${p99[$state,$i]}"
  done
done
