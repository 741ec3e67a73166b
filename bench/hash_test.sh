#!/usr/bin/env bash
# Hash test of a 64 MiB file through the emulated device, beside sha256sum of the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
input=${BENCH_DIR:-/dev/shm}/zuv-hash-input.bin
runs=${RUNS:-5}
source bench/require.sh
require "$cli" /usr/bin/time head sha256sum cut tr awk
size=67108864
trap 'rm -f "$input"' EXIT
head -c "$size" /dev/urandom > "$input"
[ "$("$cli" -d emu --hash-test "$input" | tail -n 1)" = "$(sha256sum "$input" | cut -c1-64 | tr a-f A-F)" ] || {
  echo "digests differ" >&2
  exit 1
}
bench/measure.sh "$size" "$runs" \
  "zuv-cli -d emu --hash-test (64 MiB)" "$cli -d emu --hash-test $input" \
  "sha256sum (64 MiB)" "sha256sum $input"
