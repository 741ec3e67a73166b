#!/usr/bin/env bash
# Runs each labelled command RUNS times, alternating between them so that all see the same machine
# state, and prints per command the median wall time, throughput and peak resident memory.
# Usage: measure.sh BYTES RUNS LABEL1 'COMMAND1' LABEL2 'COMMAND2' ...
set -euo pipefail
source "$(dirname "$0")/require.sh"
require /usr/bin/time awk sort tr
bytes=$1 runs=$2
shift 2
labels=() commands=()
while [ $# -gt 0 ]; do labels+=("$1"); commands+=("$2"); shift 2; done
declare -A times memories
for ((run = 0; run < runs; run++)); do
  for i in "${!commands[@]}"; do
    out=$( { /usr/bin/time -f '%e %M' bash -c "${commands[$i]}" >/dev/null; } 2>&1 | tail -n 1)
    times[$i]+="${out% *} "
    memories[$i]+="${out#* } "
  done
done
printf '| command | median time (s) | throughput (MB/s) | peak memory (MiB) | runs (s) |\n|---|---|---|---|---|\n'
for i in "${!commands[@]}"; do
  median=$(tr ' ' '\n' <<<"${times[$i]}" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
  memory=$(tr ' ' '\n' <<<"${memories[$i]}" | grep -v '^$' | sort -g | tail -n 1)
  awk -v l="${labels[$i]}" -v t="$median" -v b="$bytes" -v m="$memory" -v r="${times[$i]}" \
    'BEGIN {printf "| %s | %.2f | %.0f | %.1f | %s|\n", l, t, (t > 0 ? b / t / 1e6 : 0), m / 1024, r}'
done
