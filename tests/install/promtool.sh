#!/bin/sh
# Runs promtool, Prometheus's checker of rules, with the arguments given; a test is skipped (77)
# where it is not installed.
command -v promtool >/dev/null || { echo "promtool is not installed (apt-get install prometheus)"; exit 77; }
exec promtool "$@"
