#!/usr/bin/env bash
# zuv-feed's share over TLS against its UNIX socket, with the emulated device:
#  - throughput: one client reading BYTES (default 256 MiB) with bulk reads over TLS, one over the
#    UNIX socket of the same zuv-feed, and zuv-cli reading as many in continuous mode into
#    /dev/null, alternated, RUNS times; TLS as a share of the socket's (target: at least 0.7) and
#    of zuv-cli's;
#  - latency: COUNT blocking reads of 48 bytes on one connection, over TLS and over the socket,
#    RUNS times; medians of the runs' p50 and p99.
# The certificates are made here with the openssl commands of docs/share.md's walk-through.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
feed=${ZUV_FEED:-build/bin/zuv-feed}
draw=${ZUV_SHARE_DRAW:-build/bin/zuv-share-draw}
runs=${RUNS:-5}
count=${COUNT:-10000}
bytes=${BYTES:-268435456}
source bench/require.sh
source bench/median.sh
require "$cli" "$feed" "$draw" openssl /usr/bin/time awk sort
dir=$(mktemp -d)
cleanup() {
  [ -n "${feed_pid:-}" ] && kill "$feed_pid" 2>/dev/null && wait "$feed_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=bench CA" 2>/dev/null
  for who in server client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $who.key -out $who.csr \
      -subj "/CN=bench $who" 2>/dev/null
    openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out $who.pem \
      -extfile <(printf 'subjectAltName = IP:127.0.0.1\n') 2>/dev/null
  done
)
"$feed" -d emu:seed=1 --serve "$dir/share" --serve tls:0 --tls-cert "$dir/server.pem" --tls-key "$dir/server.key" \
  --tls-ca "$dir/ca.pem" 2>"$dir/log" &
feed_pid=$!
until grep -q "serving on tls:" "$dir/log"; do sleep 0.05; done
tls=tls://$(grep -o 'serving on tls:.*' "$dir/log" | sed 's/serving on tls://')
export ZUV_TLS_DIR=$dir

bench/measure.sh "$bytes" "$runs" \
  "zuv-cli -d emu:seed=1 continuous into /dev/null" "$cli -d emu:seed=1 --start -r $bytes --stop -o /dev/null" \
  "zuv-share-draw bulk over the UNIX socket" "$draw bulk $dir/share $bytes" \
  "zuv-share-draw bulk over TLS" "$draw bulk $tls $bytes" | tee "$dir/table"
awk -F'|' 'NR > 2 {gsub(/ /, "", $3); t[NR - 2] = $3}
  END { printf "- TLS / UNIX socket throughput: %.2f (target: at least 0.7); TLS / zuv-cli: %.2f\n", t[2] / t[3], t[1] / t[3] }' "$dir/table"

for where in "$dir/share" "$tls"; do
  for ((run = 0; run < runs; run++)); do "$draw" latency "$where" "$count" 48 | grep '^share'; done >"$dir/latency"
  printf -- '- 48-byte draws over %s: p50 %s us, p99 %s us (medians of %d runs)\n' \
    "$([ "$where" = "$tls" ] && echo TLS || echo 'the UNIX socket')" \
    "$(awk '{print $3}' "$dir/latency" | median)" "$(awk '{print $6}' "$dir/latency" | median)" "$runs"
done
echo "- load average: $(cut -d' ' -f1-3 /proc/loadavg)"
