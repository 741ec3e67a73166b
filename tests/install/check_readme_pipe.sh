#!/usr/bin/env bash
# Runs the README's short dieharder pipe as it stands, with this build's programs first in PATH:
# passes when dieharder printed a test's p-value and the pipe ended. Skipped (77) without dieharder.
# Usage: check_readme_pipe.sh README BINDIR
set -euo pipefail
readme=$1
bindir=$(realpath "$2")
command -v dieharder >/dev/null || { echo "dieharder is not installed"; exit 77; }
line=$(grep -m1 -E '^    zuv-feed .*\| *dieharder .*-d 0' "$readme") || { echo "no short dieharder pipe in $readme"; exit 1; }
echo "running:$line"
output=$(PATH=$bindir:$PATH bash -c "$line")
echo "$output"
grep -qE '^ *diehard_birthdays\|.*\|0?\.[0-9]+\| *(PASSED|WEAK|FAILED)' <<<"$output" || { echo "no p-value"; exit 1; }
