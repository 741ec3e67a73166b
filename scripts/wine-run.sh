#!/bin/sh
# Runs a Windows program under wine in the prefix PREFIX (created on first use):
#   scripts/wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# The build's tests run through it. Wine's background processes (its server and services) are
# started first with their output sent to /dev/null: started by the program itself they would
# inherit its output, and whoever waits for that output to end (ctest) would wait forever.
set -eu
prefix=$1
shift
mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
WINEDEBUG=-all
# No prompts to download the .NET and HTML runtimes into a new prefix.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# Debian keeps the 64-bit loader off PATH.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
WINELOADER=$wine
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINELOADER
# A server persists for a minute after its last program ends, so that a run of tests shares one.
# Starting one succeeds only when none runs for the prefix; then its services are started at once
# with no output, before the program can start them with its own.
if "$wineserver" -p60 </dev/null >/dev/null 2>&1 || [ ! -f "$WINEPREFIX/.zuv-ready" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  touch "$WINEPREFIX/.zuv-ready"
fi
exec "$wine" "$@"
