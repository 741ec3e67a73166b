#!/usr/bin/env bash
# The Python package against zuv-cli and the library, in one run: 256 MiB from the emulated device in
# continuous mode by zuv-cli (into a file on tmpfs), by Device.read and by Device.readinto (into a
# buffer already touched); then Generator(zuv.BitGenerator(Device("emu"))).random(10**8), whose
# 800 MB of bytes are set against the library's byte throughput (Device.readinto's, the same run).
# Medians of RUNS runs (5) each; the ratios are of the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
out=${BENCH_DIR:-/dev/shm}/zuv-bench.bin
source bench/require.sh
require "$cli" /usr/bin/python3
trap 'rm -f "$out"' EXIT
PYTHONPATH=build/python CLI=$cli OUT=$out RUNS=${RUNS:-5} /usr/bin/python3 - <<'PY'
import os, statistics, subprocess, time
import numpy, zuv

size, runs = 256 << 20, int(os.environ["RUNS"])
cli, out = os.environ["CLI"], os.environ["OUT"]

def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start

def cli_read():
    subprocess.run([cli, "-d", "emu", "--start", "-r", str(size), "--stop", "-o", out], check=True, stdout=subprocess.DEVNULL)

def python_read():
    with zuv.Device("emu") as device:
        device.start()
        device.read(size)
        device.stop()

buffer = bytearray(size)
def python_readinto():
    with zuv.Device("emu") as device:
        device.start()
        device.readinto(buffer)
        device.stop()

def generator_random():
    numpy.random.Generator(zuv.BitGenerator(zuv.Device("emu"))).random(10**8)

rows = {}
for name, action, moved in [("zuv-cli -d emu --start -r 256MiB --stop", cli_read, size),
                            ("Device.read(256 MiB)", python_read, size),
                            ("Device.readinto(256 MiB)", python_readinto, size),
                            ("Generator(BitGenerator(Device('emu'))).random(10**8)", generator_random, 8 * 10**8)]:
    times = [timed(action) for _ in range(runs)]
    rows[name] = (statistics.median(times), moved, times)
print("| command | median time (s) | throughput (MB/s) | runs (s) |")
print("|---|---|---|---|")
for name, (median, moved, times) in rows.items():
    print(f"| {name} | {median:.2f} | {moved / median / 1e6:.0f} | {' '.join(f'{t:.2f}' for t in times)} |")
rate = {name: moved / median for name, (median, moved, _) in rows.items()}
cli_rate = rate["zuv-cli -d emu --start -r 256MiB --stop"]
print(f"\nread / zuv-cli: {rate['Device.read(256 MiB)'] / cli_rate:.2f}; "
      f"readinto / zuv-cli: {rate['Device.readinto(256 MiB)'] / cli_rate:.2f}; "
      f"random(10**8) bytes / library bytes (readinto): "
      f"{rate['Generator(BitGenerator(Device(' + chr(39) + 'emu' + chr(39) + '))).random(10**8)'] / rate['Device.readinto(256 MiB)']:.2f}")
PY
