#!/usr/bin/env bash
# One end-to-end case of the Windows build, run under wine against the Linux build:
#   e2e.sh CASE LINK        CASE: status read hash firmware selftest lost feed; LINK: com tcp udp
#   e2e.sh emulator LINK    LINK: tcp udp
# A CASE runs zuv-cli.exe against a Linux zuv-emulator over LINK (com: a COM port of the wine
# prefix mapped to the emulator's pseudo-terminal) and the Linux zuv-cli against another emulator
# of the same seed: their outputs, exit statuses and files must be equal, once the Windows tool's
# "\r\n" line ends (which it must print) are read as "\n". "emulator" runs zuv-emulator.exe under
# wine and drives it with both tools.
# "feed" compares what zuv-feed.exe writes to its standard output with the Linux tool's read.
# Environment: HOST_CLI HOST_EMULATOR WIN_CLI WIN_EMULATOR WIN_FEED WINE_RUN WINE_PREFIX WORK_DIR
set -euo pipefail
case=$1
link=$2
mkdir -p "$WORK_DIR"
work=$(mktemp -d "$WORK_DIR/$case-$link.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "$WINE_PREFIX/dosdevices/com5"
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# The emulated devices' settings: the same seed, and no timed start-up, whose state depends on
# when the tool asks.
settings=seed=7,startup_ms=0

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

wine_run() { "$WINE_RUN" "$WINE_PREFIX" "$@"; }

# Waits until FILE holds a line (the daemon's serving line), or until the daemon PID has ended.
wait_for_line() {
  local file=$1 pid=$2
  until grep -q . "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || fail "the emulator ended before serving: $(cat "$file" 2>/dev/null)"
    sleep 0.05
  done
}

# Starts a Linux zuv-emulator named NAME on $link, and sets `device` to the name that reaches it
# from the tool on SIDE (linux or windows). Not to be run in a subshell, which would keep the
# emulator's process id from the cleanup.
start_linux_emulator() {
  local name=$1 side=$2 serve port
  case $link in
    com) serve=(--serial "$work/$name.tty") ;;
    tcp) serve=(--tcp 127.0.0.1:0) ;;
    udp) serve=(--udp 127.0.0.1:0) ;;
  esac
  "$HOST_EMULATOR" "${serve[@]}" --set "$settings" --background --pid-file "$work/$name.pid" >"$work/$name.line"
  pids+=("$(cat "$work/$name.pid")")
  port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/$name.line")
  case $link-$side in
    com-linux) device=$work/$name.tty ;;
    com-windows)
      # The COM port of the prefix is a symlink to the emulator's pseudo-terminal.
      mkdir -p "$WINE_PREFIX/dosdevices"
      ln -sfn "$(readlink -f "$work/$name.tty")" "$WINE_PREFIX/dosdevices/com5"
      device=COM5
      ;;
    *) device=$link:127.0.0.1:$port ;;
  esac
}

interface_of() { [ "$link" = com ] && echo serial || echo tcpudp; }

# Checks that the Windows output OUT ends every line in "\r\n", and writes it with "\n" to OUT.lf.
read_windows_lines() {
  local out=$1
  local lines crlf
  lines=$(tr -cd '\n' <"$out" | wc -c)
  crlf=$(grep -c $'\r$' "$out" || true)
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "$out: $crlf of $lines lines end in \\r\\n"
  sed "s/\r$//" "$out" >"$out.lf"
}

# Runs the Linux tool and the Windows tool, each against its own fresh emulator, with ARGS.
run_both() {
  local status=0
  start_linux_emulator linux linux
  "$HOST_CLI" -i "$(interface_of)" -d "$device" "$@" >linux.out || status=$?
  echo "$status" >linux.status
  status=0
  start_linux_emulator windows windows
  mkdir -p win && cp -r input.* win/ 2>/dev/null || true
  (cd win && wine_run "$WIN_CLI" -i "$(interface_of)" -d "$device" "$@" >../windows.out) || status=$?
  echo "$status" >windows.status
  read_windows_lines windows.out
  diff -u linux.out windows.out.lf || fail "the outputs differ"
  cmp -s linux.status windows.status || fail "exit status $(cat linux.status) on Linux, $(cat windows.status) on Windows"
  [ "$(cat linux.status)" = 0 ] || fail "exit status $(cat linux.status)"
}

case $case in
  status)
    run_both -s -f -g -t -v
    ;;
  read)
    run_both --start -r 16777216 --stop -o random.bin
    [ "$(stat -c %s random.bin)" = 16777216 ] || fail "random.bin holds $(stat -c %s random.bin) bytes"
    cmp random.bin win/random.bin || fail "the bytes read differ"
    ;;
  hash)
    head -c 300001 /dev/urandom >input.bin
    run_both --hash-test input.bin
    expected=$(sha256sum input.bin | cut -d' ' -f1 | tr a-f A-F)
    tail -n 1 linux.out | grep -qx "$expected" || fail "the digest is not sha256sum's $expected"
    ;;
  firmware)
    head -c 70000 /dev/urandom >input.fw
    run_both -U input.fw -v
    grep -qx "FW UPDATED!" linux.out || fail "no update"
    ;;
  selftest)
    run_both --test
    grep -q "Passed 20/20" linux.out || fail "the self-test did not pass"
    ;;
  lost)
    # The device drops the link in the middle of a long read (over a COM port: the emulator
    # replaces its pseudo-terminal, a hang-up): the tool must end with a failed read (-7) and
    # write no file.
    settings+=,link_drop=5000000
    start_linux_emulator windows windows
    mkdir win
    status=0
    (cd win && wine_run "$WIN_CLI" -i "$(interface_of)" -d "$device" --start -r 16777216 --stop \
      -o random.bin >../windows.out) || status=$?
    [ "$status" = 1 ] || fail "exit status $status"
    read_windows_lines windows.out
    grep -qx "ERROR: Reading data, return=-7" windows.out.lf || fail "no read error: $(tail -n 1 windows.out.lf)"
    [ ! -e win/random.bin ] || fail "a file was written"
    ;;
  feed)
    # Standard output in binary: no byte is turned into a line end.
    start_linux_emulator linux linux
    "$HOST_CLI" -i "$(interface_of)" -d "$device" --start -r 5000003 --stop -o linux.bin >/dev/null
    start_linux_emulator windows windows
    status=0
    wine_run "$WIN_FEED" -i "$(interface_of)" -d "$device" --output - --bytes 5000003 >windows.bin 2>windows.err ||
      status=$?
    [ "$status" = 0 ] || fail "exit status $status: $(cat windows.err)"
    cmp linux.bin windows.bin || fail "the bytes differ"
    ;;
  emulator)
    # zuv-emulator.exe, serving here, against a Linux zuv-emulator: the same reports to the Linux
    # tool, and a passing self-test from the Windows tool.
    # Started without a function or subshell between, so that $! is the wine process itself.
    "$WINE_RUN" "$WINE_PREFIX" "$WIN_EMULATOR" "--$link" 127.0.0.1:0 --set "$settings" >exe.line 2>exe.err &
    pids+=("$!")
    wait_for_line exe.line "$!"
    tr -d '\r' <exe.line >exe.line.lf
    port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' exe.line.lf)
    [ -n "$port" ] || fail "no port in: $(cat exe.line.lf)"
    "$HOST_CLI" -i tcpudp -d "$link:127.0.0.1:$port" -s -f -g -t -v >exe.out
    start_linux_emulator linux linux
    "$HOST_CLI" -i tcpudp -d "$device" -s -f -g -t -v >linux.out
    diff -u linux.out exe.out || fail "zuv-emulator.exe reports otherwise"
    wine_run "$WIN_CLI" -i tcpudp -d "$link:127.0.0.1:$port" --test >windows.out
    read_windows_lines windows.out
    grep -q "Passed 20/20" windows.out.lf || fail "the self-test did not pass against zuv-emulator.exe"
    ;;
  *)
    fail "unknown case $case"
    ;;
esac
echo "passed: $case over $link"
