#!/usr/bin/env bash
# Runs each mode of run.sh that can run on this machine, one after the other, each under a time
# limit, and checks that it ends with status 0, that its output holds the mode's own success
# lines (what the README promises it shows) and that it leaves no process of its own behind.
# Too slow for the test suite (20 to 60 s a mode, more while the first one builds): run it before
# handing in a change that touches run.sh.
#   scripts/check-run-modes.sh [MODE...]
#     MODE: default, usb-adb, usb-usbmuxd, tunnel, google, update, virtual-display, server,
#           server-usb-adb, server-usb-usbmuxd, server-tunnel, server-virtual-display (all by
#           default)
# Prints a line per mode and a summary; exits 1 when a mode failed. Each run's output is kept in
# build/release/run-modes/MODE.log.
# A process is run.sh's when it is in the session run.sh leads, carries the run's mark in its
# environment (a server that starts a session of its own, as adb's does, keeps it), or runs a
# program of the tree, in it or with it on its command line (unless it descends from a process
# that ran before the mode, other than init and this check: another user of the tree); processes
# that ran before the mode started are never counted.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
LIMIT=300         # seconds a mode may take, the build of its fakes included
FIRST_LIMIT=1800  # the first mode's: it builds the whole tree when nothing is built yet
GRACE=5     # seconds after run.sh's end for what it stopped to be gone
logs=$tree/build/release/run-modes

declare -A ARGS=(
  [default]=""
  [usb-adb]="--usb adb"
  [usb-usbmuxd]="--usb usbmuxd"
  [tunnel]="--tunnel"
  [google]="--google"
  # On a desktop the newer version comes only from the demo server; without one it does anyway.
  [update]="--update --demo-server"
  [virtual-display]="--virtual-display"
  [server]="--server"
  [server-usb-adb]="--server --usb adb"
  [server-usb-usbmuxd]="--server --usb usbmuxd"
  [server-tunnel]="--server --tunnel"
  [server-virtual-display]="--server --virtual-display"
)
ORDER=(default usb-adb usb-usbmuxd tunnel google update virtual-display server server-usb-adb server-usb-usbmuxd
       server-tunnel server-virtual-display)

# The lines (grep patterns, one a line) that the output of the mode $1 must hold, its log being
# $2: what shows that its demo happened.
KHZ='\(99[5-9]\|100[0-4]\)\.[0-9] Hz'
success_lines() {
  local usb
  case "$1" in
    default | virtual-display | usb-* | tunnel | google)
      echo '^run.sh: the core runs in the tray program'
      echo '^run.sh: the tray program ended with status 0$'
      # The ticker's notices come from the demo server (without a desktop, or when asked).
      grep -q '^run.sh: demo server on .*the notice list' "$2" && echo '^run.sh: the ticker shows a notice ('
      ;;
    server*)
      echo '^run.sh: the standalone server zelnor_windows_server runs'
      echo '^run.sh: the server ended with status 0; the tablet.s run ended with status 0$'
      echo '^run.sh: the server.s update check: .*: up to date$'
      ;;
  esac
  case "$1" in
    default | virtual-display | server)
      echo '^run.sh: the tablet received [1-9][0-9]* frames'
      echo '^run.sh: cursor packets, arrow (kind 0): '
      echo '^run.sh: cursor packets, wait (kind 2): '
      echo "^run.sh: sound packets: [1-9][0-9]* .*decoded frequency: left $KHZ, right $KHZ$"
      echo '^run.sh: tap landed at .* (right pixel)$'
      echo '^run.sh: typed "hello", the X server received "hello"$'
      echo '^run.sh: SRV_KEY_CHANGED .* (caps=1 '
      ;;&
    default | virtual-display)
      echo '^run.sh: the window showed the connected time '
      ;;&
    virtual-display) echo '^run.sh: virtual display NXVDRWDDM plugged in' ;;
    server)
      echo '^run.sh: after the option window stored the code 4321, a tablet with the code 1234: confirm: FAILED'
      echo '^run.sh: after the option window stored the code 4321, a tablet with the code 4321: confirm: ok'
      ;;
    usb-* | server-usb-*)
      usb=${1#server-}; usb=${usb#usb-}
      echo "^run.sh: USB ($usb): found by the \(core\|server\)$"
      echo "^run.sh: USB ($usb): READY$"
      echo "^run.sh: USB ($usb): admitted with the USB type$"
      echo "^run.sh: USB ($usb): started$"
      echo '^run.sh: the USB tablet received [1-9][0-9]* frames'
      ;;
    tunnel)
      echo '^run.sh: the Google form: signed in as alice@localhost'
      echo '^run.sh: tunnel: the PC signed in as alice@localhost/zelnor$'
      echo '^run.sh: tunnel: the tablet found the PC$'
      echo '^run.sh: tunnel: stream 1 open$'
      echo '^run.sh: tunnel: admitted$'
      echo '^run.sh: tunnel: the tablet received [1-9][0-9]* frames'
      ;;
    google)
      echo '^run.sh: the Google form: signed in as alice@localhost'
      echo '^run.sh: the fake OAuth server got POST .*grant_type=authorization_code'
      ;;
    update)
      echo '^run.sh: the updater: version .* offered'
      echo '^run.sh: the updater: downloaded 100%'
      echo '^run.sh: the installer arrived whole: '
      echo '^run.sh: the tray program ended with status 0$'
      ;;
    server-tunnel)
      echo '^run.sh: server-tunnel: the server logged in as alice@localhost'
      echo '^run.sh: server-tunnel: the tablet found the server$'
      echo '^run.sh: server-tunnel: stream 1 open$'
      echo '^run.sh: server-tunnel: admitted by its code$'
      echo '^run.sh: server-tunnel: cancelled: the server closed both streams$'
      echo '^run.sh: the tablet received [1-9][0-9]* frames'
      ;;
    server-virtual-display)
      echo '^run.sh: RandR: the virtual monitor appeared: [0-9]'
      echo '^run.sh: the tablet decoded [1-9][0-9]* frames of .* the same size'
      echo '^run.sh: RandR after the disconnect: the monitor NXVDRWDDM is gone$'
      ;;
  esac
}
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=("${ORDER[@]}")
for mode in "${modes[@]}"; do
  [ -n "${ARGS[$mode]+set}" ] || { echo "check-run-modes: unknown mode $mode (one of: ${ORDER[*]})" >&2; exit 2; }
done

# The processes, read from /proc. "snapshot" prints "pid:start-time" of each; "owned FILE SID
# MARK" prints "pid command line" of each of run.sh's: not a zombie, not in FILE (a snapshot),
# not in this check's session (its subshells carry its command line), and in the session SID,
# or with MARK in its environment, or of the tree.
processes() {
  /usr/bin/python3 - "$tree" "$@" <<'EOP'
import os, sys
tree, what = sys.argv[1], sys.argv[2]
def read(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return b""
def link(pid, name):
    try:
        return os.readlink(f"/proc/{pid}/{name}")
    except OSError:
        return ""
def ours(path):
    return path == tree or path.startswith(tree + "/")
known, sid, mark = set(), "", ""
if what == "owned":
    with open(sys.argv[3]) as f:
        known = set(f.read().split())
    sid, mark = sys.argv[4], b"ZELNOR_RUN_MODE_CHECK=" + sys.argv[5].encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    stat = read(pid, "stat").decode(errors="replace")
    if not stat:
        continue
    f = stat[stat.rindex(")") + 2:].split()
    if what == "snapshot":
        print(f"{pid}:{f[19]}")
        continue
    if f"{pid}:{f[19]}" in known or f[0] == "Z" or f[3] == str(os.getsid(0)):
        continue
    cmdline = read(pid, "cmdline").replace(b"\0", b" ").decode(errors="replace").strip()
    if f[3] == sid or mark in read(pid, "environ").split(b"\0"):
        print(pid, cmdline[:160])
    elif ours(link(pid, "exe")) or ours(link(pid, "cwd")) or (tree + "/") in cmdline:
        # Of the tree, but descended from a process that ran before the mode (other than init,
        # which adopts what run.sh left, and this check): someone else's work in the tree.
        up, fields, elsewhere = pid, f, False
        while fields[1] not in ("0", "1"):
            up = fields[1]
            stat = read(up, "stat").decode(errors="replace")
            if not stat:
                break
            fields = stat[stat.rindex(")") + 2:].split()
            if f"{up}:{fields[19]}" in known:
                elsewhere = fields[3] != str(os.getsid(0))
                break
        if elsewhere:
            continue
        print(pid, cmdline[:160])
EOP
}

# Ends the processes $@: SIGTERM, then SIGKILL for what is left after 5 s.
end_processes() {
  local pid alive _
  kill -TERM "$@" 2>/dev/null || true
  for _ in $(seq 50); do
    alive=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 1 ] || return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
}

mkdir -p "$logs"
failed=()
results=()
for mode in "${modes[@]}"; do
  processes snapshot >"$logs/.before"
  mark="$mode-$$-$RANDOM"
  log=$logs/$mode.log
  started=$(date +%s)
  limit=$LIMIT
  [ ${#results[@]} -gt 0 ] || limit=$FIRST_LIMIT
  # run.sh leads a session of its own (setsid execs it in place: a background job of this
  # script leads no process group).
  # shellcheck disable=SC2086
  ZELNOR_RUN_MODE_CHECK=$mark setsid "$tree/run.sh" ${ARGS[$mode]} </dev/null >"$log" 2>&1 &
  runner=$!
  while kill -0 "$runner" 2>/dev/null && [ $(($(date +%s) - started)) -lt "$limit" ]; do sleep 0.5; done
  problem=""
  if kill -0 "$runner" 2>/dev/null; then
    problem="did not end within $limit s"
    kill -TERM "$runner" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$runner" 2>/dev/null || true
  fi
  set +e
  wait "$runner"
  status=$?
  set -e
  took=$(($(date +%s) - started))
  [ -n "$problem" ] || [ "$status" = 0 ] || problem="ended with status $status"
  missing=()
  while IFS= read -r pattern; do
    grep -q -- "$pattern" "$log" || missing+=("$pattern")
  done < <(success_lines "$mode" "$log")
  if [ ${#missing[@]} -gt 0 ]; then
    problem="${problem:+$problem; }${#missing[@]} success line(s) missing"
    echo "check-run-modes: $mode: no line of the output matches:"
    printf '    %s\n' "${missing[@]}"
  fi
  # What run.sh stopped may take a moment to go (the private display's watcher looks once a
  # second).
  left=""
  for _ in $(seq $((GRACE * 2))); do
    left=$(processes owned "$logs/.before" "$runner" "$mark")
    [ -z "$left" ] && break
    sleep 0.5
  done
  if [ -n "$left" ]; then
    problem="${problem:+$problem; }left $(wc -l <<<"$left") process(es) behind"
    echo "check-run-modes: $mode: left behind (ended now):"
    sed 's/^/    /' <<<"$left"
    # shellcheck disable=SC2046  # a pid a word
    end_processes $(cut -d' ' -f1 <<<"$left")
  fi
  if [ -z "$problem" ]; then
    line="$mode: ok in $took s"
  else
    line="$mode: FAILED in $took s: $problem (see $log)"
    failed+=("$mode")
  fi
  echo "check-run-modes: $line"
  results+=("$line")
done
rm -f "$logs/.before"

echo "check-run-modes: summary"
for line in "${results[@]}"; do echo "  $line"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "check-run-modes: ${#failed[@]} of ${#modes[@]} modes failed: ${failed[*]}"
  exit 1
fi
echo "check-run-modes: all ${#modes[@]} modes passed"
