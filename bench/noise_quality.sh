#!/usr/bin/env bash
# Statistical quality of the emulated device's output: 16 MiB per row, written by the tool to a file
# on tmpfs, through `ent` and `rngtest` (FIPS 140-2 tests on 20000-bit blocks: 6710 blocks in 16 MiB).
# Each figure is checked against the range that an ideal random source meets 99 % of the time, so
# about one figure in a hundred falls outside by chance alone. Prints a Markdown table, one row per
# source; a figure outside its range is marked with `!`.
#
# Rows: mode 0 (SHA-256 conditioning) at the defaults with seeds 1 to 5 and with a fresh seed; mode 0
# from a source with 3 dead bits and generate-on-error on, whose missing entropy the conditioning
# hides from both tools; mode 1 (raw packed noise symbols) at the defaults; and, for contrast, mode 1
# from the same faulty source, where the fault shows at once. Without generate-on-error the tool
# stops on the faulty source (the health tests catch it); the script checks that too.
#
# Exits non-zero only when something could not be measured; figures out of range are reported, not
# treated as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${ZUV_CLI:-build/bin/zuv-cli}
dir=${BENCH_DIR:-/dev/shm}
source bench/require.sh
require "$cli" ent rngtest awk tail grep
size=16777216
blocks=$((size * 8 / 20000))
out=$dir/zuv-noise-quality.bin
log=$dir/zuv-noise-quality.log
trap 'rm -f "$out" "$log"' EXIT

# Prints one table row: LABEL, then the tool's options for the device and the configuration.
row() {
  local label=$1
  shift
  if ! "$cli" "$@" --start -r "$size" --stop -o "$out" >"$log" 2>&1; then
    echo "$(basename "$0"): zuv-cli $* failed:" >&2
    cat "$log" >&2
    exit 1
  fi
  local ent_line failures successes
  ent_line=$(ent -t "$out" | tail -n 1)
  # rngtest exits non-zero when any block fails: keep its report whatever the exit status.
  rngtest <"$out" >"$log" 2>&1 || true
  failures=$(awk -F': ' '/FIPS 140-2 failures/ {print $3}' "$log")
  successes=$(awk -F': ' '/FIPS 140-2 successes/ {print $3}' "$log")
  if [ -z "$failures" ] || [ -z "$successes" ]; then
    echo "$(basename "$0"): no counts from rngtest:" >&2
    cat "$log" >&2
    exit 1
  fi
  awk -F, -v label="$label" -v failures="$failures" -v tested=$((failures + successes)) \
    -v blocks="$blocks" '
    function mark(ok, text) { if (!ok) out_of_range = out_of_range (out_of_range ? ", " : "") text; return ok ? "" : " !" }
    {
      pi = atan2(0, -1)
      entropy = $3; chi = $4; mean = $5; pi_error = ($6 > pi ? $6 - pi : pi - $6) / pi * 100; r = $7
      out_of_range = ""
      e = mark(entropy >= 7.999986 && entropy <= 7.999991, "entropy")
      c = mark(chi >= 200.6 && chi <= 316.9, "chi-square")
      m = mark(mean >= 127.4535 && mean <= 127.5465, "mean")
      p = mark(pi_error < 0.08, "pi")
      s = mark((r < 0 ? -r : r) < 6.3e-4, "serial correlation")
      f = mark(failures <= 12 && tested == blocks, "rngtest")
      printf "| %s | %.6f%s | %.2f%s | %.4f%s | %.4f%s | %.6f%s | %d of %d%s | %s |\n", label, entropy, e, chi, c,
        mean, m, pi_error, p, r, s, failures, tested, f, out_of_range ? "out: " out_of_range : "yes"
    }' <<<"$ent_line"
}

echo "## 16 MiB per row through ent and rngtest"
echo
echo "| source (zuv-cli options) | entropy (bits/byte) | chi-square | mean | Monte Carlo pi error (%) | serial correlation | rngtest failures | all in range |"
echo "|---|---|---|---|---|---|---|---|"
echo "| 99 % range | 7.999986-7.999991 | 200.6-316.9 | 127.4535-127.5465 | < 0.08 | \|r\| < 6.3e-4 | 0-12 of $blocks | |"
for seed in 1 2 3 4 5; do
  row "mode 0, \`-d emu:seed=$seed\`" -d "emu:seed=$seed"
done
row "mode 0, \`-d emu\` (fresh seed)" -d emu
row "mode 0, \`-d emu:dead_bits=3 -G 1\`" -d emu:dead_bits=3 -G 1
row "mode 1, \`-d emu -P 1\`" -d emu -P 1
row "mode 1, \`-d emu:dead_bits=3 -G 1 -P 1\` (contrast)" -d emu:dead_bits=3 -G 1 -P 1
echo
# The same faulty source without generate-on-error: the health tests stop the read.
if "$cli" -d emu:dead_bits=3 --start -r "$size" --stop -o "$out" >"$log" 2>&1; then
  echo "\`-d emu:dead_bits=3\` without \`-G 1\`: the read succeeded (the health tests did not stop it)"
else
  echo "\`-d emu:dead_bits=3\` without \`-G 1\`: the tool stops: $(grep -m 1 ERROR "$log" || tail -n 1 "$log")"
fi
