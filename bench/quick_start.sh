#!/usr/bin/env bash
# The README's quick start on a fresh machine: a minimal Debian root made by mmdebstrap, holding a
# copy of the committed tree, where the README's first command runs as it stands (installing what
# the build needs, building the programs, reading 1 MiB from the emulated device). Prints the
# times of its steps. Then, in a second fresh root, what the test command installs (its build and
# test time is the machine's own: run `cmake --workflow --preset default` in a clean clone).
# Needs root, mmdebstrap and the Debian mirror. Usage: bench/quick_start.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/require.sh
require mmdebstrap git
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git archive --format=tar --prefix=zuv-cli/ HEAD >"$work/tree.tar"
first=$(sed -n 's/^    \(scripts\/install-deps.sh --build-only .*\)$/\1/p' README.md)
[ -n "$first" ] || { echo "no first-run command in README.md" >&2; exit 1; }
# The command's steps, timed one by one in the root (bash's `time` keyword, one line each).
timed=$(sed 's/ && /\n/g' <<<"$first" | awk '{printf "TIMEFORMAT=\"%%R s: %s\"; time %s\n", $0, $0}')
cat >"$work/first.sh" <<SCRIPT
set -e
cd /tmp && tar -xf tree.tar && cd zuv-cli
start=\$(date +%s.%N)
$timed
echo "first run: \$(echo "\$(date +%s.%N) - \$start" | bc) s in all"
SCRIPT
cat >"$work/tests.sh" <<'SCRIPT'
set -e
cd /tmp && tar -xf tree.tar && cd zuv-cli
TIMEFORMAT="%R s: scripts/install-deps.sh (the test command's packages)"
time scripts/install-deps.sh >/dev/null
SCRIPT
for script in first tests; do
  echo "== $script, in a fresh $suite root"
  mmdebstrap --quiet --variant=apt --include=bc --customize-hook="copy-in $work/tree.tar $work/$script.sh /tmp" \
    --customize-hook="chroot \"\$1\" bash /tmp/$script.sh" --format=null "$suite" /dev/null 2>&1 |
    grep -E '^[0-9.]+ s|first run:'
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
