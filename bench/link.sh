#!/usr/bin/env bash
# Continuous reads over the links, beside the in-process emulated device: 1 GiB over TCP loopback,
# 256 MiB over a pseudo-terminal and over UDP loopback (the stream links at the default bytes per
# read call and at 65536; UDP reads whole datagrams). The data goes to a file on tmpfs.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
emulator=${ZUV_EMULATOR:-build/bin/zuv-emulator}
dir=${BENCH_DIR:-/dev/shm}
runs=${RUNS:-5}
throughput=${ZUV_LINK_THROUGHPUT:-build/bin/zuv-link-throughput}
source bench/require.sh
require "$cli" "$emulator" "$throughput" /usr/bin/time sed awk sort cut
out=$dir/zuv-link-bench.bin
serial=$dir/zuv-link-bench-tty
pids=$dir/zuv-link-bench
trap 'kill $(cat "$pids".*.pid 2>/dev/null) 2>/dev/null || true; rm -f "$out"' EXIT

# Each daemon returns once it serves, with the line that says where.
tcp=$("$emulator" --background --pid-file "$pids.tcp.pid" --tcp 127.0.0.1:0 | sed -n 's/^zuv-emulator: serving tcp //p')
"$emulator" --background --pid-file "$pids.tty.pid" --serial "$serial" >/dev/null
udp=udp:$("$emulator" --background --pid-file "$pids.udp.pid" --udp 127.0.0.1:0 | sed -n 's/^zuv-emulator: serving udp //p')
[ -n "$tcp" ] && [ "$udp" != udp: ] && [ -e "$serial" ] || { echo "zuv-emulator did not start" >&2; exit 1; }

gib=1073741824
echo "## 1 GiB"
bench/measure.sh "$gib" "$runs" \
  "emu" "$cli -d emu --start -r $gib --stop -o $out" \
  "tcp, 1760 bytes per read call" "$cli -i tcpudp -d $tcp --start -r $gib --stop -o $out" \
  "tcp, 65536 bytes per read call" "$cli -i tcpudp -d $tcp --max-read-size 65536 --start -r $gib --stop -o $out"
mib256=268435456
echo "## 256 MiB"
bench/measure.sh "$mib256" "$runs" \
  "emu" "$cli -d emu --start -r $mib256 --stop -o $out" \
  "pty, 1760 bytes per read call" "$cli -i serial -d $serial --start -r $mib256 --stop -o $out" \
  "pty, 65536 bytes per read call" "$cli -i serial -d $serial --max-read-size 65536 --start -r $mib256 --stop -o $out" \
  "udp" "$cli -i tcpudp -d $udp --start -r $mib256 --stop -o $out"

# The links alone: the same reads into one buffer touched beforehand, so that the kernel's cost of
# handing the tool fresh memory (zeroing 1 GiB of pages, slow and variable on a VM) drops out.
echo "## Links alone, 64 MiB per continuous read (median of $runs)"
echo "| link | bytes | bytes per read call | median time (s) | throughput (MB/s) |"
echo "|---|---|---|---|---|"
link_alone() {
  local label=$1 interface=$2 device=$3 total=$4 per_call=$5 times=()
  for ((run = 0; run < runs; run++)); do
    times+=("$("$throughput" "$interface" "$device" "$per_call" "$total" 67108864 | cut -d' ' -f1)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk -v l="$label" -v b="$total" -v c="$per_call" \
    '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "| %s | %d | %d | %.3f | %.0f |\n", l, b, c, m, b/m/1e6}'
}
link_alone emu 1 emu "$gib" 1760
link_alone tcp 1 "$tcp" "$gib" 1760
link_alone tcp 1 "$tcp" "$gib" 65536
link_alone pty 0 "$serial" "$mib256" 1760
link_alone pty 0 "$serial" "$mib256" 65536
link_alone udp 1 "$udp" "$mib256" 1760
