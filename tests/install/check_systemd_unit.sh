#!/bin/sh
# Checks a systemd unit file the way systemd reads it, without a running systemd:
#   check_systemd_unit.sh verify UNIT      systemd-analyze verify accepts it without a word: it
#                                          warns of a setting it ignores (a misspelt name, a bad
#                                          value) but still exits 0, so any output fails too
#   check_systemd_unit.sh exposure UNIT MAX  its sandbox's overall exposure, as
#                                          `systemd-analyze security` rates it, is at most MAX
# The verify step needs the program of ExecStart= to exist, and man to find the pages of
# Documentation= (through MANPATH before they are installed); without man it leaves them out.
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed (apt-get install systemd)"; exit 77; }
unit=$2
case $1 in
  verify)
    man=yes
    command -v man >/dev/null || man=no
    messages=$(systemd-analyze verify --man=$man "$unit" 2>&1) || { printf '%s\n' "$messages"; exit 1; }
    [ -z "$messages" ] || { printf '%s\n' "$messages"; exit 1; }
    ;;
  exposure)
    report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || { printf '%s\n' "$report"; exit 1; }
    # "→ Overall exposure level for NAME: 1.8 OK 🙂"
    level=$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for .*: \([0-9][0-9.]*\) .*/\1/p')
    [ -n "$level" ] || { printf '%s\nno overall exposure level in the report\n' "$report"; exit 1; }
    if awk -v level="$level" -v max="$3" 'BEGIN { exit !(level <= max) }'; then
      echo "overall exposure $level, at most $3"
    else
      printf '%s\noverall exposure %s is above %s\n' "$report" "$level" "$3"
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 verify UNIT | exposure UNIT MAX" >&2
    exit 2
    ;;
esac
