#!/usr/bin/env bash
# zuv-cli.exe under wine against the Linux zuv-emulator, beside the Linux zuv-cli on the same
# daemons: the self-test and a 16 MiB continuous read over a COM port (mapped to the daemon's
# pseudo-terminal), TCP and UDP. Needs `cmake --workflow --preset windows` (or its build) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZUV_WINDOWS_BUILD:-build-windows}
cli=$build/host/bin/zuv-cli
emulator=$build/host/bin/zuv-emulator
exe=$build/bin/zuv-cli.exe
prefix=$build/wine
dir=${BENCH_DIR:-/dev/shm}
runs=${RUNS:-5}
source bench/require.sh
require "$cli" "$emulator" "$exe" scripts/wine-run.sh /usr/bin/time sed
out=$dir/zuv-windows-bench.bin
serial=$dir/zuv-windows-bench-tty
pids=$dir/zuv-windows-bench
trap 'kill $(cat "$pids".*.pid 2>/dev/null) 2>/dev/null || true; rm -f "$out" "$prefix/dosdevices/com5"' EXIT

tcp=$("$emulator" --background --pid-file "$pids.tcp.pid" --tcp 127.0.0.1:0 --set startup_ms=0 |
  sed -n 's/^zuv-emulator: serving tcp //p')
udp=$("$emulator" --background --pid-file "$pids.udp.pid" --udp 127.0.0.1:0 --set startup_ms=0 |
  sed -n 's/^zuv-emulator: serving udp //p')
"$emulator" --background --pid-file "$pids.tty.pid" --serial "$serial" --set startup_ms=0 >/dev/null
[ -n "$tcp" ] && [ -n "$udp" ] && [ -e "$serial" ] || { echo "zuv-emulator did not start" >&2; exit 1; }
mkdir -p "$prefix/dosdevices"
ln -sfn "$(readlink -f "$serial")" "$prefix/dosdevices/com5"
wine="scripts/wine-run.sh $prefix $exe"
scripts/wine-run.sh "$prefix" "$exe" -h >/dev/null  # the prefix and wine's server, made once

echo "## --test"
bench/measure.sh 0 "$runs" \
  "zuv-cli.exe, COM port" "$wine -d COM5 --test" \
  "zuv-cli, pseudo-terminal" "$cli -d $serial --test" \
  "zuv-cli.exe, tcp" "$wine -i tcpudp -d tcp:$tcp --test" \
  "zuv-cli, tcp" "$cli -i tcpudp -d tcp:$tcp --test" \
  "zuv-cli.exe, udp" "$wine -i tcpudp -d udp:$udp --test" \
  "zuv-cli, udp" "$cli -i tcpudp -d udp:$udp --test"
mib16=16777216
echo "## 16 MiB in continuous mode"
bench/measure.sh "$mib16" "$runs" \
  "zuv-cli.exe, COM port" "$wine -d COM5 --start -r $mib16 --stop -o $out" \
  "zuv-cli, pseudo-terminal" "$cli -d $serial --start -r $mib16 --stop -o $out" \
  "zuv-cli.exe, tcp" "$wine -i tcpudp -d tcp:$tcp --start -r $mib16 --stop -o $out" \
  "zuv-cli, tcp" "$cli -i tcpudp -d tcp:$tcp --start -r $mib16 --stop -o $out" \
  "zuv-cli.exe, udp" "$wine -i tcpudp -d udp:$udp --start -r $mib16 --stop -o $out" \
  "zuv-cli, udp" "$cli -i tcpudp -d udp:$udp --start -r $mib16 --stop -o $out"
