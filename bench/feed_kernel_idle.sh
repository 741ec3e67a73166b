#!/usr/bin/env bash
# How often zuv-feed --kernel wakes itself and the device while the kernel asks for nothing: run as
# root, zuv-emulator on loopback TCP and `zuv-feed -i tcpudp -d HOST:PORT --kernel --interval
# INTERVAL -v` for DURATION seconds, RUNS times. Counted over a window of DURATION seconds that
# begins a second after the feeder starts (its first feed, at start, is then done): the feeds (its
# "supplied" lines), the kernel's demands among them, the feeder's wakeups (context switches) and
# CPU time, the emulator's wakeups above its own idle rate and its CPU time; over the feeder's whole
# life, the bytes the emulator handed out (its statistics, before and after) against the feeds
# logged. Expected: DURATION / INTERVAL feeds in the window.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
feed=${ZUV_FEED:-build/bin/zuv-feed}
emulator=${ZUV_EMULATOR:-build/bin/zuv-emulator}
dir=${BENCH_DIR:-/dev/shm}
runs=${RUNS:-5}
duration=${DURATION:-60}
interval=${INTERVAL:-5}
source bench/require.sh
require "$cli" "$feed" "$emulator" awk sed sort grep sleep
pidfile=$dir/zuv-feed-idle-emulator.pid
log=$(mktemp)
feeder=
trap '[ -n "$feeder" ] && kill "$feeder" 2>/dev/null; kill "$(cat "$pidfile" 2>/dev/null)" 2>/dev/null || true; rm -f "$log"' EXIT

# CPU time in nanoseconds and wakeups (voluntary and involuntary context switches) of a process,
# summed over its threads.
usage() {
  local task cpu=0 wakeups=0 run switches
  for task in /proc/"$1"/task/*; do
    read -r run _ <"$task/schedstat"
    switches=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$task/status")
    cpu=$((cpu + run)) wakeups=$((wakeups + switches))
  done
  echo "$cpu $wakeups"
}
# The bytes the device has handed to hosts since power-up, asked over the link when no host holds it.
generated_bytes() {
  local attempt
  for attempt in 1 2 3 4 5; do
    "$cli" -i tcpudp -d "$tcp" -t -v 2>/dev/null | awk '/generated_bytes:/ {print $2; found = 1} END {exit !found}' && return
    sleep 0.2
  done
  echo "zuv-cli could not read the emulator's statistics" >&2
  exit 1
}

echo "Kernel $(uname -r); as user $(id -un); entropy_avail $(cat /proc/sys/kernel/random/entropy_avail)."
echo "On current kernels /dev/random is writable (the kernel asks for entropy) only until the CRNG is"
echo "ready, so on a booted machine the feeds come from the interval alone."
# The emulator keeps its default idle limit (10 s): the feeder closes the device between feeds, so
# no interval leaves it holding an idle line.
tcp=$("$emulator" --background --pid-file "$pidfile" --tcp 127.0.0.1:0 |
  sed -n 's/^zuv-emulator: serving tcp //p')
[ -n "$tcp" ] || { echo "zuv-emulator did not start" >&2; exit 1; }
emu=$(cat "$pidfile")

# The emulator's own wakeups with no host, as a rate, to take off what it does for the feeder.
read -r idle_cpu0 idle0 < <(usage "$emu")
sleep "$duration"
read -r idle_cpu1 idle1 < <(usage "$emu")
idle_rate=$(awk -v w=$((idle1 - idle0)) -v d="$duration" 'BEGIN {printf "%.3f", w / d}')
echo "zuv-emulator with no host: $((idle1 - idle0)) wakeups ($idle_rate per second) and" \
  "$(awk -v c=$((idle_cpu1 - idle_cpu0)) 'BEGIN {printf "%.2f", c / 1e6}') ms of CPU in $duration s."
rows=()
for ((run = 1; run <= runs; run++)); do
  before=$(generated_bytes)
  "$feed" -i tcpudp -d "$tcp" --kernel --interval "$interval" -v 2>"$log" &
  feeder=$!
  sleep 1
  if ! kill -0 "$feeder" 2>/dev/null; then
    wait "$feeder" || true
    feeder=
    cat "$log" >&2
    if grep -q "cannot feed the kernel's entropy pool" "$log"; then
      echo "The kernel refused RNDADDENTROPY here: zuv-feed --kernel cannot run, so no feed was counted;" \
        "only the emulator's idle rate above was measured." >&2
      exit 0
    fi
    echo "zuv-feed ended at start" >&2
    exit 1
  fi
  if [ "$run" = 1 ]; then
    echo
    echo "| run | feeds in ${duration} s (expected $((duration / interval))) | of them asked for by the kernel | feeder wakeups | feeder CPU (ms) | emulator wakeups above idle | emulator CPU (ms) | feeds over the feeder's life: logged / emulator's bytes |"
    echo "|---|---|---|---|---|---|---|---|"
  fi
  read -r feed_cpu0 feed_wake0 < <(usage "$feeder")
  read -r emu_cpu0 emu_wake0 < <(usage "$emu")
  supplied0=$(grep -c ' supplied ' "$log" || true)
  asked0=$(grep -c 'the kernel asks for entropy' "$log" || true)
  sleep "$duration"
  read -r feed_cpu1 feed_wake1 < <(usage "$feeder")
  read -r emu_cpu1 emu_wake1 < <(usage "$emu")
  supplied1=$(grep -c ' supplied ' "$log" || true)
  asked1=$(grep -c 'the kernel asks for entropy' "$log" || true)
  kill -TERM "$feeder"
  wait "$feeder" || { cat "$log" >&2; echo "zuv-feed failed" >&2; exit 1; }
  feeder=
  after=$(generated_bytes)
  # Every feed reads one window of the same size, which the log states.
  window=$(sed -n 's/.* supplied \([0-9]*\) bytes.*/\1/p' "$log" | sort -u)
  [ "$(grep -c . <<<"$window")" = 1 ] || window=0
  logged=$(grep -c ' supplied ' "$log" || true)
  problems=' withheld [0-9]+ bytes:|failed|device lost|reopening'
  grep -Eq "$problems" "$log" && { echo "run $run:" >&2; grep -E "$problems" "$log" >&2; }
  row=$(awk -v r="$run" -v f=$((supplied1 - supplied0)) -v a=$((asked1 - asked0)) \
    -v fw=$((feed_wake1 - feed_wake0)) -v fc=$((feed_cpu1 - feed_cpu0)) \
    -v ew=$((emu_wake1 - emu_wake0)) -v ec=$((emu_cpu1 - emu_cpu0)) -v rate="$idle_rate" -v d="$duration" \
    -v l="$logged" -v b=$((after - before)) -v w="$window" \
    'BEGIN {printf "%s %d %d %d %.2f %.0f %.2f %d %s\n", r, f, a, fw, fc / 1e6, ew - rate * d, ec / 1e6, l,
      (w > 0) ? sprintf("%.2f", b / w) : "?"}')
  rows+=("$row")
  awk '{printf "| %s | %s | %s | %s | %s | %s | %s | %s / %s |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9}' <<<"$row"
done
# Medians of the columns over the runs.
printf '%s\n' "${rows[@]}" | awk '
  {for (c = 2; c <= 7; c++) v[c, NR] = $c}
  END {
    printf "| median |"
    for (c = 2; c <= 7; c++) {
      n = 0
      for (r = 1; r <= NR; r++) s[++n] = v[c, r] + 0
      for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) {t = s[j]; s[j] = s[j - 1]; s[j - 1] = t}
      m = (n % 2) ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
      format = (c == 5 || c == 7) ? " %.2f |" : " %g |"
      printf format, m
    }
    print " |"
  }'
