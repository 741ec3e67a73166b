#!/bin/sh
# Renders a man page as man does and fails on any warning that man or groff prints.
command -v man >/dev/null || { echo "man is not installed (apt-get install man-db)"; exit 77; }
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null) || { printf '%s\n' "$warnings"; exit 1; }
[ -z "$warnings" ] || { printf '%s\n' "$warnings"; exit 1; }
