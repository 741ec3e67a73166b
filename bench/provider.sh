#!/usr/bin/env bash
# The OpenSSL provider as the seed source of OpenSSL's generators, all alternated in one run:
#  - `openssl rand -out /dev/null 1048576` and `openssl rand -out /dev/null 16` with OpenSSL's own
#    seed source (OPENSSL_CONF=/dev/null), and with the provider's example configuration against
#    the in-process emulated device (ZUV_DEVICE=emu, which powers up in each process and runs its
#    start-up test of 50 ms; emu:startup_ms=0 without that test) and against zuv-emulator over
#    loopback TCP (powered up once, before the runs). Each run of a command starts it REPEAT times
#    in a row and counts the time per start. The 16-byte rows are process start, loading and one
#    seed draw: their difference to the baseline is what the provider adds to a program that draws
#    once.
#  - build/bin/zuv-provider-reseed: the microseconds one reseed of a CTR-DRBG takes with the
#    provider as its parent, against OpenSSL's own seed source as its parent in the same process
#    (median of COUNT reseeds per run), against emu and over TCP.
# Medians of RUNS runs, and each median's ratio to OpenSSL's own seed source from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
emulator=${ZUV_EMULATOR:-build/bin/zuv-emulator}
reseed=${ZUV_PROVIDER_RESEED:-build/bin/zuv-provider-reseed}
modules=${ZUV_MODULES:-build/ossl-modules}
# The example configuration, with the emulated device allowed: this measures the provider, not a
# noise source.
cnf=$(mktemp)
sed 's/^# allow_emulated = yes.*/allow_emulated = yes/' packaging/openssl-zuv.cnf >"$cnf"
runs=${RUNS:-7}
repeat=${REPEAT:-10}
count=${COUNT:-1000}
source bench/require.sh
source bench/median.sh
require "$cli" "$emulator" "$reseed" "$modules/zuv.so" openssl awk sort sed grep
export OPENSSL_MODULES=$PWD/$modules
pid_file=$(mktemp -u)
trap 'kill "$(cat "$pid_file" 2>/dev/null)" 2>/dev/null || true; rm -f "$cnf"' EXIT

tcp=$("$emulator" --background --pid-file "$pid_file" --tcp 127.0.0.1:0 | sed -n 's/^zuv-emulator: serving tcp //p')
[ -n "$tcp" ] || { echo "zuv-emulator did not start" >&2; exit 1; }
own="OPENSSL_CONF=/dev/null"
emu="OPENSSL_CONF=$cnf ZUV_DEVICE=emu"
quick="OPENSSL_CONF=$cnf ZUV_DEVICE=emu:startup_ms=0"
net="OPENSSL_CONF=$cnf ZUV_DEVICE=$tcp ZUV_INTERFACE=tcpudp"
generated() { "$cli" -i tcpudp -d "$tcp" -t -v | awk '/generated_bytes:/ {print $2}'; }

# Each configuration works, and the provider's draws reach the device: the device's count of bytes
# handed out grows by what one `openssl rand` of 1 MiB draws from it.
for setting in "$own" "$emu" "$quick" "$net"; do
  env $setting openssl rand -hex 16 | grep -qx '[0-9a-f]\{32\}' || { echo "openssl rand failed with $setting" >&2; exit 1; }
done
before=$(generated)
env $net openssl rand -out /dev/null 1048576
drawn=$(($(generated) - before))
echo "Device bytes drawn by one \`openssl rand -out /dev/null 1048576\` seeded by the provider: $drawn"
echo "Load before the run: $(uptime | sed 's/.*load average/load average/')"
echo

labels=() commands=()
add() { labels+=("$1"); commands+=("$2"); }
add "1 MiB, OpenSSL's own seed source" "env $own openssl rand -out /dev/null 1048576"
add "1 MiB, provider, emu" "env $emu openssl rand -out /dev/null 1048576"
add "1 MiB, provider, emu:startup_ms=0" "env $quick openssl rand -out /dev/null 1048576"
add "1 MiB, provider, zuv-emulator over TCP" "env $net openssl rand -out /dev/null 1048576"
add "16 bytes, OpenSSL's own seed source" "env $own openssl rand -out /dev/null 16"
add "16 bytes, provider, emu" "env $emu openssl rand -out /dev/null 16"
add "16 bytes, provider, emu:startup_ms=0" "env $quick openssl rand -out /dev/null 16"
add "16 bytes, provider, zuv-emulator over TCP" "env $net openssl rand -out /dev/null 16"
# Milliseconds per start of COMMAND, over REPEAT starts in a row.
per_start() {
  local start=$EPOCHREALTIME i
  for ((i = 0; i < repeat; i++)); do $1 || exit 1; done
  awk -v a="$start" -v b="$EPOCHREALTIME" -v n="$repeat" 'BEGIN {printf "%.2f", (b - a) * 1000 / n}'
}

declare -A times
zuv_emu="" own_emu="" zuv_net="" own_net=""
for ((run = 0; run < runs; run++)); do
  for i in "${!commands[@]}"; do times[$i]+="$(per_start "${commands[$i]}") "; done
  out=$(env $emu "$reseed" "$count")
  zuv_emu+="$(awk '$1 == "ZUV" {print $2}' <<<"$out") "
  own_emu+="$(awk '$1 == "SEED-SRC" {print $2}' <<<"$out") "
  out=$(env $net "$reseed" "$count")
  zuv_net+="$(awk '$1 == "ZUV" {print $2}' <<<"$out") "
  own_net+="$(awk '$1 == "SEED-SRC" {print $2}' <<<"$out") "
done

echo "## openssl rand, $repeat starts per run, RUNS=$runs"
echo "| command | median time per start (ms) | ratio to OpenSSL's own seed source | runs (ms per start) |"
echo "|---|---|---|---|"
for i in "${!commands[@]}"; do
  base=$(( i < 4 ? 0 : 4 ))
  m=$(median <<<"${times[$i]}")
  b=$(median <<<"${times[$base]}")
  awk -v l="${labels[$i]}" -v m="$m" -v b="$b" -v r="${times[$i]}" 'BEGIN {printf "| %s | %.2f | %.2f | %s|\n", l, m, m / b, r}'
done
echo
echo "## One reseed of a CTR-DRBG (AES-256, 256 bits from its parent), median of $count per run, RUNS=$runs"
echo "| parent | median per reseed (µs) | ratio to SEED-SRC | runs (µs) |"
echo "|---|---|---|---|"
row() {
  local m b
  m=$(median <<<"$2")
  b=$(median <<<"$3")
  awk -v l="$1" -v m="$m" -v b="$b" -v r="$2" 'BEGIN {printf "| %s | %.1f | %.1f | %s|\n", l, m, m / b, r}'
}
row "ZUV, emu" "$zuv_emu" "$own_emu"
row "SEED-SRC (OpenSSL's own), same process" "$own_emu" "$own_emu"
row "ZUV, zuv-emulator over TCP" "$zuv_net" "$own_net"
row "SEED-SRC (OpenSSL's own), same process" "$own_net" "$own_net"
