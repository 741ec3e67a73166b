#!/usr/bin/env bash
# Runs the collection commands of docs/assessment.md as they stand, with smaller sizes, against the
# emulated device and zuv-emulator, for n = 8 (the page's) with several seeds and for n = 6, and
# checks what they make: raw noise and raw samples give the same symbols, skipping works on symbols,
# each set has the size it should, every symbol below 2^n, and the settled level is read off a
# device that outlives the command.
# Usage: tests/docs/assessment.sh BIN_DIR [DOC]   (BIN_DIR holds zuv-cli, zuv-symbols, zuv-emulator)
# SYMBOLS and RESTARTS set the sizes (default 80000 and 10; the page's are 1000000 and 1000), SEEDS
# the seeds of the emulated device at the page's n (default 1 10 12: 10 and 12 are among the seeds
# whose start-up once failed at n = 8).
set -euo pipefail
bin=$(realpath "$1")
doc=$(realpath "${2:-$(dirname "$0")/../../docs/assessment.md}")
work=$(mktemp -d)
pid_file=$work/emulator.pid
cleanup() {
  if [ -f "$pid_file" ]; then kill "$(cat "$pid_file")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export PATH=$bin:$PATH
cd "$work"
fail() { echo "assessment: $*" >&2; exit 1; }

# The commands of the block after the line "<!-- run: NAME -->": its indented lines, unindented.
block() {
  awk -v mark="<!-- run: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; started = 1; next }
    found && started { exit }
  ' "$doc"
}
run() {
  local commands
  commands=$(block "$1")
  [ -n "$commands" ] || fail "no block '$1' in $doc"
  echo "== $1 (n=${n:-})"
  eval "$commands"
}
# FILE holds COUNT symbols, each below 2^n.
check_symbols() {
  local size largest
  size=$(stat -c %s "$1")
  [ "$size" = "$2" ] || fail "$1 holds $size symbols, not $2"
  largest=$(od -An -v -tu1 "$1" | tr -s ' ' '\n' | sort -nu | tail -n 1)
  [ "$largest" -lt $((1 << n)) ] || fail "$1 holds the symbol $largest, above $n bits"
}

run settings
symbols=${SYMBOLS:-80000}
restarts=${RESTARTS:-10}
page_qrng=$qrng
page_n=$n
cases=()
for seed in ${SEEDS:-1 10 12}; do cases+=("$seed:$page_n"); done
cases+=("1:6")
for case in "${cases[@]}"; do
  n=${case#*:}
  qrng=${page_qrng/seed=1/seed=${case%:*}}
  run sequential
  run samples
  check_symbols noise.sym "$symbols"
  cmp noise.sym samples.sym || fail "raw noise and raw samples give other symbols"

  run skipped
  check_symbols factory.sym "$symbols"
  # The same symbols from raw samples of the same device, the transient skipped alike.
  zuv-cli $qrng -N $n -P 2 --start -r $((2 * (65536 + symbols))) --stop -o factory-samples.bin >/dev/null
  zuv-symbols -N $n -P 2 -s 65536 -n $symbols -o factory-samples.sym factory-samples.bin
  cmp factory.sym factory-samples.sym || fail "skipping raw noise and raw samples gives other symbols"

  run restart-emulated
  check_symbols restart.sym $((1000 * restarts))

  # By resets, the device served by zuv-emulator.
  line=$(zuv-emulator --background --pid-file "$pid_file" --tcp 127.0.0.1:0 --set startup_ms=0)
  qrng="-i tcpudp -d ${line##* }"
  run restart-resets
  check_symbols restart.sym $((1000 * restarts))
  kill "$(cat "$pid_file")"
  rm -f "$pid_file"
done

# The settled level, read off zuv-emulator's device after it has delivered a while: the loop has
# moved it from the factory's 50.00 to about 52.21.
line=$(zuv-emulator --background --pid-file "$pid_file" --tcp 127.0.0.1:0)
qrng="-i tcpudp -d ${line##* }"
settled=$(run settled-level | awk '/ledctrl_level:/ { print $2 }')
case $settled in
  52.1* | 52.2* | 52.3*) ;;
  *) fail "the settled level read '$settled', not about 52.21" ;;
esac
echo "assessment: the page's commands ran and made what it says"
