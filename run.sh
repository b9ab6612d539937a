#!/usr/bin/env bash
# Builds the system (Release) and runs it: the helper service nxvdrsvc, the virtual HID bus
# host nxvdrbus, the core library hosted by the tray program, and a simulated tablet that finds the
# PC, connects over Wi-Fi (loopback) once the core is up, streams the first display for a few
# seconds, decodes it and writes the last picture it decoded as a PNG file. Meanwhile it asks
# for sound: a private PulseAudio plays a 1 kHz tone for 3 seconds while the pointer crosses
# an arrow window and a wait window; the cursor packets per kind, the last cursor image (PNG),
# the sound packets and the frequency the tablet decoded are shown. Then a second tablet run
# taps a known point, types a word and presses Caps Lock twice: an invisible window
# (x_input_probe) records what the X server received, and the lock-key notifications the
# tablet got are shown byte for byte.
#   ./run.sh [--for SECONDS] [--virtual-display] [--usb adb|usbmuxd] [--tunnel] [--update]
#            [--demo-server] [--google [--interactive]]
#            [--server [--usb adb|usbmuxd | --tunnel | --virtual-display]]
#     --for SECONDS      keeps the program running that long after the demo (Ctrl-C ends it
#                        sooner) before it ends it
#     --virtual-display  runs the virtual display driver's host with its monitor plugged in;
#                        the tablet is shown that monitor
#     --usb adb|usbmuxd  the tablet comes on a USB cable instead: a fake adb (or a fake usbmuxd)
#                        plays the PC's side of the cable, the simulated tablet listens on its
#                        ports as a folder of Unix sockets; run.sh shows it found, its port 5110
#                        connected, its four ports, READY, admitted and started, and its frames
#     --tunnel           the tablet comes through the Google tunnel instead: a private prosody
#                        (on a free port of 127.0.0.1, with a self-signed certificate and a test
#                        token) stands in for Google's XMPP service and the fake OAuth server
#                        (tests/fakes/oauth_server) for Google's sign-in; a first start of the
#                        tray program signs in from its Login button with "Sign in
#                        automatically" ticked and ends, the next start signs in by itself as
#                        alice@localhost, then the simulated tablet signs in to the same account,
#                        finds the PC by its presence, opens tunnel streams 0 and 1 (ICE over
#                        loopback), is admitted and streams; run.sh shows each step
#     --google           the Google sign-in from the tray program: with the same two stand-ins,
#                        run.sh opens the window's Google form and clicks Login; the sign-in
#                        window shows the fake's page, which approves at once, and the core
#                        signs in; run.sh prints the fake's requests, the core's sign-in, the
#                        form's status and the pictures; no tablet comes
#     --interactive      with --google: the fake's page asks, and you click Allow (or Deny) in
#                        the sign-in window yourself (on a desktop)
#     --update           the update document offers a newer version: the updater asks, run.sh
#                        clicks its OK, the demo installer downloads with progress and goes to
#                        the launcher (the demo's launcher records it, nothing is opened), the
#                        program says where it lies (run.sh clicks that OK too) and ends for
#                        the installer; no tablet comes
#     --server           runs the standalone server Zelnor Windows Server (zelnor_windows_server)
#                        instead of the tray program and the core, with the same settings
#                        (automatic admission, code 1234): a simulated tablet of the server's
#                        profile finds it, opens its five connections, is admitted by its code,
#                        gets keep-alives and the server information (run.sh lists the displays
#                        it describes), asks for sound, starts and streams the primary display
#                        (30 frames decoded; the last picture in
#                        build/release/tablet-last-picture.png), hears a 1 kHz tone for 3
#                        seconds while the pointer crosses an arrow and a wait window, counts
#                        the cursor packets and cancels; a second tablet gets the key-lock
#                        state at START, taps the middle of the primary display, types a word,
#                        presses Caps Lock twice and cancels; run.sh prints each step, the
#                        frames and their rate, the cursor packets by kind, the frequency the
#                        tablet decoded from the server's MP3 sound packets, landed versus
#                        expected pixel, the text the X server received, the SRV_KEY_CHANGED
#                        bytes and the server's own log lines of it, then ends the server with
#                        SIGTERM. Its main window shows on the display; run.sh prints
#                        the tray's icon, tip and balloons as the server set them (a display
#                        without a tray host shows none) and the pictures it saved in
#                        build/release/server-shots: the main window in English, Korean and
#                        Japanese (server-main-en, -ko, -ja.png), with the tablet connected
#                        (server-main-connected.png) and every other window at its first show
#                        (server-<class>.png): after the tablets, run.sh opens each popup of the
#                        main window through the server's test-control socket (the protocol
#                        notices, the extend-mode notice, the display arrangement, the
#                        disconnect and exit confirmations, both declined, the Google account
#                        window, the program information dialog, and the option window with its
#                        code entry, which stores the code 4321). With --usb
#                        adb|usbmuxd the tablet comes on the cable instead, with the fake adb
#                        (or the fake usbmuxd) and the steps of --usb: the server finds it,
#                        serves its port requests, admits it with the USB type (no code), it
#                        starts, decodes 30 frames and cancels;
#                        run.sh shows the stages as --usb does and the server's log lines of it.
#                        With --tunnel the tablet comes through the Google tunnel instead: a
#                        private prosody stands in for Google's XMPP service as with --tunnel
#                        alone (no OAuth server: the server signs in with a password); the
#                        server's settings hold the account alice@localhost, prosody's test
#                        password (scrambled, as the Google window stores it) and automatic
#                        login, so the server logs in by itself at start; the simulated tablet
#                        of the server's profile signs in to the same account with the test
#                        token, finds the server by its presence, opens tunnel streams 0 and 1,
#                        is admitted by its code, gets keep-alives, the server information and
#                        the key-lock state on stream 0, streams the primary display on stream 1
#                        (30 frames decoded; the last picture in
#                        build/release/tablet-last-picture.png), hears the tone and counts the
#                        cursor packets on stream 0, and cancels; run.sh prints the server's
#                        login, each stage, the frames, the cursor and sound packets and the
#                        server's own log lines of the tunnel.
#                        With --virtual-display the display-port host runs with its monitor
#                        plugged in (as --virtual-display alone), the server's settings choose the
#                        virtual extended display (ON: "use_extend2" 0), and the server switches
#                        the monitor off at start-up; run.sh opens the option window (it offers
#                        ON and OK keeps it), then a simulated tablet of the server's profile
#                        (native 1024x768) is admitted and asks for the extended display
#                        (DISP_EXTEND on): run.sh prints the virtual monitor NXVDRWDDM appearing
#                        in RandR at the tablet's size, the tablet binds to it, starts and decodes
#                        30 frames of it (their size is the monitor's; the last picture in
#                        build/release/tablet-last-picture.png) and cancels; run.sh prints the
#                        monitor gone from RandR after the disconnect and the server's log lines
#                        of it.
#                        The server's start-up update check reads its version file from the
#                        local demo server (naming the server's own version): run.sh prints its
#                        result and the tray's "up to date" balloon
#     --demo-server      on a desktop, the notices and the update document come from the local
#                        demo server too (without it, from the addresses the build or
#                        $ZELNOR_NOTICE_URL and $ZELNOR_UPDATE_URL set: none by default)
# The core is hosted by the tray program, Zelnor PC Program (zelnor_pc_program): its window
# shows on $DISPLAY, and its settings (a private $ZELNOR_HOME) connect tablets automatically
# with the code 1234; run.sh prints what the window shows of the connection (time, data used),
# saves pictures of it (also one in each of its languages: pc-program-en, -ko and -ja.png) and
# ends it with SIGTERM, showing the orderly exit. A Google sign-in left in its settings by an
# earlier --tunnel run is cleared first.
# run.sh's console shows its own lines and the simulated tablets': the programs' own output
# stays in files. The tray program's console (the core's warnings and errors, the web engine's
# messages) goes to build/release/pc-program-console.txt; run.sh shows its last lines (or the
# standalone server's last log lines) only when something failed. The log files keep every
# trace line, and run.sh names them.
# Without a reachable $DISPLAY it starts a private X display (1280x800) with something moving
# on it, and a local HTTP server (tests/fakes/http_server) serves the tray program's notice list
# (they scroll in its ticker) and an update document naming the program's own version.
# Both programs count the PC online only when an interface besides loopback is up with an IPv4
# address; offline they read no notices or updates and do not sign in. In a network namespace
# with loopback alone (a container, unshare -n) run.sh first brings loopback up when it is down
# and adds a link with an address there (zelnor-lan, 198.51.100.1/24, both ends in the
# namespace), and takes the link away at its end.
# run.sh ends with status 0 only when its mode's demo happened; otherwise it says what did not
# happen and why, and ends with status 1 (or the program's own status). Every wait is bounded.
# Every process run.sh starts ends with it. Before a change to run.sh is handed in,
# scripts/check-run-modes.sh runs each mode and checks that it ends with status 0, prints the
# mode's own success lines and leaves no process behind.
set -euo pipefail
cd "$(dirname "$0")"
virtual=0; usb=""; tunnel=0; google=0; interactive=0; update=0; demo_server=0; server=0; run_for=""
while [ $# -gt 0 ]; do
  case "$1" in
    --for)
      run_for=${2:-}; shift || true
      case "$run_for" in '' | *[!0-9.]*) echo "run.sh: --for takes a number of seconds" >&2; exit 2 ;; esac ;;
    --virtual-display) virtual=1 ;;
    --tunnel) tunnel=1 ;;
    --google) google=1 ;;
    --interactive) interactive=1 ;;
    --update) update=1 ;;
    --demo-server) demo_server=1 ;;
    --server) server=1 ;;
    --usb)
      usb=${2:-}; shift || true
      case "$usb" in adb|usbmuxd) ;; *) echo "run.sh: --usb takes adb or usbmuxd" >&2; exit 2 ;; esac ;;
    *) echo "run.sh: unknown option $1 (see the head of run.sh)" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$usb" ] && [ "$tunnel" = 1 ]; then echo "run.sh: --usb and --tunnel exclude each other" >&2; exit 2; fi
if [ "$google" = 1 ] && { [ -n "$usb" ] || [ "$tunnel" = 1 ] || [ "$update" = 1 ]; }; then
  echo "run.sh: --google shows the sign-in alone (without --usb, --tunnel and --update)" >&2; exit 2
fi
if [ "$interactive" = 1 ] && [ "$google" = 0 ]; then echo "run.sh: --interactive goes with --google" >&2; exit 2; fi
if [ "$update" = 1 ] && { [ -n "$usb" ] || [ "$tunnel" = 1 ]; }; then
  echo "run.sh: --update ends the program for its installer: no tablet comes (without --usb and --tunnel)" >&2; exit 2
fi
if [ "$server" = 1 ] && { [ "$google" = 1 ] || [ "$update" = 1 ] || [ "$demo_server" = 1 ]; }; then
  echo "run.sh: --server runs the standalone server alone (only --for, --usb, --tunnel and --virtual-display go with it)" >&2; exit 2
fi
if [ "$server" = 1 ] && [ "$virtual" = 1 ] && { [ -n "$usb" ] || [ "$tunnel" = 1 ]; }; then
  echo "run.sh: --server --virtual-display runs the tablet on Wi-Fi (without --usb and --tunnel)" >&2; exit 2
fi
# The Google stand-ins: prosody for the XMPP service, the fake OAuth server for the sign-in
# (the tray program's; the standalone server signs in with a password).
signin=0
if [ "$tunnel" = 1 ] || [ "$google" = 1 ]; then signin=1; fi
oauth=$signin
[ "$server" = 1 ] && oauth=0

./scripts/install-deps.sh
# A user's desktop, or none (a private display then).
desktop=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then desktop=1; fi
if [ "$interactive" = 1 ] && [ "$desktop" = 0 ]; then
  echo "run.sh: --interactive needs a desktop (\$DISPLAY) to click in the sign-in window" >&2; exit 2
fi
# The tray program's notices and update document come from the local demo server without a
# desktop; on a desktop only when asked.
[ "$desktop" = 0 ] && [ "$server" = 0 ] && demo_server=1
if [ "$update" = 1 ] && [ "$demo_server" = 0 ]; then
  echo "run.sh: on a desktop --update needs --demo-server (the newer version is the demo server's)" >&2; exit 2
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF -DZELNOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(scripts/usable-cores.sh)"
BIN=$PWD/build/release/bin
# The X-side probe of the input demo is a test helper with a build of its own.
cmake -S tests/fixtures/x_input -B build/release/x_input -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release/x_input >/dev/null
PROBE=$PWD/build/release/x_input/x_input_probe
# So is the X helper showing windows with named cursors and moving the pointer.
cmake -S tests/fixtures/x_cursor -B build/release/x_cursor -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release/x_cursor >/dev/null
CURSORS=$PWD/build/release/x_cursor/x_cursor_helper
# The fakes of the USB demo (the PC's side of the cable) are test programs too.
if [ -n "$usb" ]; then
  fake=tests/fakes/$([ "$usb" = adb ] && echo adb || echo usbmuxd)
  cmake -S "$fake" -B "build/release/fake_$usb" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "build/release/fake_$usb" >/dev/null
  FAKES=$PWD/build/release/fake_$usb/bin/fakes
fi
if [ "$demo_server" = 1 ] || [ "$server" = 1 ]; then
  cmake -S tests/fakes/http_server -B build/release/fake_http_server -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release/fake_http_server >/dev/null
  HTTPD=$PWD/build/release/fake_http_server/bin/fakes/fake_http_server
fi

LOG_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/Quorvel/Zelnor Windows Server"
# The demo's settings live in a folder of its own (a user's settings stay untouched). Its log
# settings: every area, warnings and errors on the console, the full trace in the log file.
export ZELNOR_HOME=$PWD/build/release/run-settings
LOG_KEY="$ZELNOR_HOME/registry/HKLM/SOFTWARE/Quorvel/NOT USED"
mkdir -p "$LOG_KEY"
cat >"$LOG_KEY/.values.reg" <<'EOR'
[SOFTWARE\Quorvel\NOT USED]
"log_area"=dword:ffffffff
"log_level_console"=dword:00000002
"log_level_file"=dword:00000003
EOR

# Set as each piece starts (empty: not started): temporary folders and files, processes, ports.
xdir=""; padir=""; usbdir=""; xmppdir=""; oauthdir=""; httpdir=""; HOST_OUT=""
vdisp=""; probe=""; cursors=""; adb_port=""; SRV_LOG_TEXT=""; lan=""
SVC_OUT=$(mktemp); BUS_OUT=$(mktemp); PROBE_OUT=$(mktemp); CURSORS_OUT=$(mktemp)
# The clean-up, however run.sh ends: first every process it started is told to end (its
# background jobs; the adb server and prosody, which run apart), then run.sh waits for
# them (SIGKILL after 10 s), then the private display stops, its clients gone, and the files
# go. Nothing is waited for before it has been told to end. A process that has already gone
# must not stop the clean-up (set -e).
# shellcheck disable=SC2046  # jobs prints a pid a line
end_all() {
  set +e
  kill $(jobs -pr) 2>/dev/null
  [ -n "$adb_port" ] && "${ZELNOR_ADB:-adb}" kill-server >/dev/null 2>&1
  [ -n "$xmppdir" ] && tests/fixtures/prosody/stop_prosody.sh "$xmppdir" >/dev/null 2>&1
  for _ in $(seq 100); do [ -z "$(jobs -pr)" ] && break; sleep 0.1; done
  kill -KILL $(jobs -pr) 2>/dev/null
  wait 2>/dev/null
  [ -n "$xdir" ] && tests/fixtures/xorg_dummy/stop_xorg_dummy.sh "$xdir" >/dev/null 2>&1
  [ -n "$lan" ] && ip link del "$lan" >/dev/null 2>&1
  rm -rf "$xdir" "$padir" "$usbdir" "$xmppdir" "$oauthdir" "$httpdir"
  rm -f "$SVC_OUT" "$BUS_OUT" "$PROBE_OUT" "$CURSORS_OUT" "$HOST_OUT" "$SRV_LOG_TEXT"
}
trap end_all EXIT

# Every demo meets on 127.0.0.1. A fresh network namespace (unshare -n) starts with its loopback
# down: run.sh brings it up, or says why it cannot and ends.
if ! ip -o link show lo 2>/dev/null | grep -q '<[^>]*[<,]UP[,>]'; then
  if error=$(ip link set lo up 2>&1); then
    echo "run.sh: the loopback interface was down in this network namespace: brought up"
  else
    echo "run.sh: the loopback interface is down and cannot be brought up (${error:-no ip command})" >&2; exit 1
  fi
fi

# A free TCP port of 127.0.0.1.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits until the file $1 has a line matching $2: 0 once it has, 1 when the process $3 (none:
# "") ended without it or $4 seconds passed.
await_in() {
  local deadline=$((SECONDS + $4))
  until grep -q "$2" "$1" 2>/dev/null; do
    if { [ -n "$3" ] && ! kill -0 "$3" 2>/dev/null; } || [ "$SECONDS" -ge "$deadline" ]; then
      grep -q "$2" "$1" 2>/dev/null
      return
    fi
    sleep 0.05
  done
}
# Waits up to $2 seconds for the process $1 to end (SIGKILL then); returns its status.
await_end() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then
    echo "run.sh: process $1 did not end within $2 s: SIGKILL"
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1"
}
# What of the mode's demo did not happen, a line each: run.sh then ends with status 1.
FAILED=()
demo_failed() {
  FAILED+=("$1")
  echo "run.sh: $1"
}
# The end of a mode: what did not happen, and the status ($1: the program's).
finish() {
  local status=$1
  if [ ${#FAILED[@]} -gt 0 ]; then
    echo "run.sh: the demo did not happen as it should:"
    printf 'run.sh:   %s\n' "${FAILED[@]}"
    [ "$status" != 0 ] || status=1
  fi
  exit "$status"
}
# The programs count the PC online when an interface besides loopback is up and running with
# an IPv4 address, as Windows does: only then do they read notices and updates and sign in.
pc_online() {
  local dev
  for dev in $(ip -o -4 addr show up 2>/dev/null | awk '$2 != "lo" { print $2 }'); do
    ip -o link show dev "$dev" 2>/dev/null | grep -q " state \(UP\|UNKNOWN\) " && return 0
  done
  return 1
}
# A network namespace with loopback alone (a container, unshare -n) gets what a PC on a network
# has: a link (a veth pair, both ends in the namespace) with a documentation address, taken away
# at the end. Nothing goes past the pair. A namespace with interfaces of its own is left as it
# is: offline, the steps that need the network fail, as they would on such a PC. Sets offline
# (why the PC counts as offline; empty: online) and lan (the link added).
offline=""
link_if_offline() {
  local error
  pc_online && return 0
  if [ "$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)" != lo ]; then
    offline="no interface besides loopback is up with an IPv4 address"
  elif ! error=$(ip link add zelnor-lan type veth peer name zelnor-peer 2>&1); then
    offline="only loopback in this network namespace, and no link can be added ($error)"
  else
    lan=zelnor-lan
    ip addr add 198.51.100.1/24 dev zelnor-lan && ip link set zelnor-peer up && ip link set zelnor-lan up ||
      { echo "run.sh: the link zelnor-lan could not be set up" >&2; exit 1; }
    local deadline=$((SECONDS + 10))
    until pc_online || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
    if pc_online; then
      echo "run.sh: only loopback in this network namespace: a link zelnor-lan (198.51.100.1/24), so that $PROGRAM counts the PC online"
      return 0
    fi
    offline="the link zelnor-lan added to this network namespace did not come up"
  fi
  echo "run.sh: $PROGRAM counts the PC offline: $offline"
}
# The core runs adb (the fake one with --usb adb, else the one on PATH), which starts a server
# that outlives it: this run's, on a port of its own, ended at the exit (a user's adb server
# stays untouched).
adb_port=$(free_port)
export ANDROID_ADB_SERVER_PORT=$adb_port

# Without a reachable display, the system gets a private virtual X display (Xorg, dummy driver).
if [ "$desktop" = 0 ]; then
  xdir=$(mktemp -d)
  eval "$(tests/fixtures/xorg_dummy/start_xorg_dummy.sh "$xdir" $$ | grep '^DISPLAY=')"
  export DISPLAY
  xrandr --newmode 1280x800_run 71.71 1280 1328 1360 1440 800 803 807 830 -hsync +vsync
  xrandr --addmode DUMMY0 1280x800_run
  xrandr --output DUMMY0 --mode 1280x800_run --primary
  # The dummy server starts with xfree86 keycodes; the bus types evdev ones, as a desktop has.
  setxkbmap -rules evdev -model pc105 -layout us
  "$BIN/screen_painter" --mode small --fps 30 >/dev/null &
  echo "run.sh: private X display $DISPLAY (Xorg with the dummy driver, 1280x800, something moving on it)"
fi

# The virtual display: its host serves \\.\NXVDRWDDM and shows the monitor NXVDRWDDM right
# of the primary (a dummy output, or a RandR monitor over a wider screen).
MONITOR=0
if [ "$virtual" = 1 ]; then
  VD_OUT=$(mktemp)
  "$BIN/nxvdr_displayport" --connect 1280x800 >"$VD_OUT" 2>&1 &
  vdisp=$!
  if await_in "$VD_OUT" "^ready" "$vdisp" 30; then
    echo "run.sh: virtual display NXVDRWDDM plugged in (nxvdr_displayport, pid $vdisp)"; MONITOR=1
    # On the private display, something moves on the virtual monitor too (right of the
    # 1280x800 primary).
    if [ -n "$xdir" ]; then
      "$BIN/screen_painter" --mode small --fps 30 --x 1280 --y 0 --width 1280 --height 800 >/dev/null &
    fi
  else
    demo_failed "the virtual display did not start: $(tail -3 "$VD_OUT")"; vdisp=""
  fi
  rm -f "$VD_OUT"
fi

PROGRAM="the tray program"
[ "$server" = 0 ] || PROGRAM="the server"
link_if_offline

# The helper service: started here unless one already runs for this user.
"$BIN/nxvdrsvc" >"$SVC_OUT" 2>&1 &
svc=$!
if await_in "$SVC_OUT" "listening on" "$svc" 30; then
  echo "run.sh: helper service nxvdrsvc started (pid $svc)"
else
  echo "run.sh: $(cat "$SVC_OUT")"
  svc=""
fi

# The virtual HID bus: the core opens it at start-up, so its host comes first.
"$BIN/nxvdrbus" >"$BUS_OUT" 2>&1 &
bus=$!
if await_in "$BUS_OUT" "^READY" "$bus" 30; then
  echo "run.sh: virtual HID bus nxvdrbus started (pid $bus)"
else
  echo "run.sh: the virtual HID bus did not start: $(cat "$BUS_OUT")"; bus=""
fi

# A private PulseAudio with a null sink as the default output: the core records its monitor.
# Per-user mode even as root (never --system), no default script, a clean environment and
# anonymous auth on a socket of its own.
SINK=zelnor_run
padir=$(mktemp -d)
mkdir -p "$padir/run" "$padir/home/.config" "$padir/state"; chmod 700 "$padir/run"
cat >"$padir/pa.pa" <<EOP
load-module module-native-protocol-unix socket=$padir/native auth-anonymous=1
load-module module-null-sink sink_name=$SINK rate=48000 channels=2 format=s16le
set-default-sink $SINK
EOP
env -i PATH=/usr/bin:/bin HOME="$padir/home" XDG_RUNTIME_DIR="$padir/run" XDG_STATE_HOME="$padir/state" \
  XDG_CONFIG_HOME="$padir/home/.config" pulseaudio -n -F "$padir/pa.pa" --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --log-target=file:"$padir/pa.log" >/dev/null 2>&1 &
pulse=$!
export PULSE_SERVER="unix:$padir/native"
for _ in $(seq 200); do
  pactl info 2>/dev/null | grep -q "^Default Sink: $SINK$" && break
  kill -0 "$pulse" 2>/dev/null || break
  sleep 0.05
done
if pactl info 2>/dev/null | grep -q "^Default Sink: $SINK$"; then
  echo "run.sh: private PulseAudio started (pid $pulse, null sink $SINK, 48000 Hz stereo)"
else
  echo "run.sh: the private PulseAudio did not start: $(cat "$padir/pa.log" 2>/dev/null | tail -3)"
fi

# The USB demo: the tablet's ports are Unix sockets in a folder (port-5110, port-5112, ...), and
# a fake plays the PC's side of the cable: adb with its port forwards, or usbmuxd with its
# device reports and tunnels. The tablet listens before the core starts, so the core's first
# connection finds it.
USB_PNG=${ZELNOR_RUN_PNG:-$PWD/build/release/tablet-last-picture.png}
if [ -n "$usb" ]; then
  usbdir=$(mktemp -d /tmp/zelnor-usb.XXXXXX)  # short: a socket's path holds at most 107 bytes
  mkdir -p "$usbdir/tablet"
  USB_TABLET_OUT=$usbdir/tablet.out
  : >"$USB_TABLET_OUT"
  # The server's tablet speaks its forms from the start (its port answers keep the request's
  # major 0) and leaves with CANCEL, which the server answers.
  USB_TABLET=(--steps "connect,confirm,setdevice,srvinfo,resolution,start,view:1,frames:30:10,stop")
  [ "$server" = 1 ] && USB_TABLET=(--profile srv --steps "connect,confirm,setdevice,srvinfo,resolution,start,frames:30:10,cancel")
  "$BIN/tablet_sim" --usb "$usbdir/tablet" --usb-wait 60000 --timeout 5000 --name "run.sh USB tablet" \
    --monitor "$MONITOR" --png "$USB_PNG" "${USB_TABLET[@]}" >"$USB_TABLET_OUT" 2>&1 &
  usbtablet=$!
  deadline=$((SECONDS + 30))
  until [ -S "$usbdir/tablet/port-5110" ] || ! kill -0 "$usbtablet" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do
    sleep 0.05
  done
  if [ "$usb" = adb ]; then
    export FAKE_ADB_HOME=$usbdir/adb ZELNOR_ADB=$FAKES/adb/adb
    mkdir -p "$FAKE_ADB_HOME"
    printf 'ZELNOR0001\tdevice\t%s\n' "$usbdir/tablet" >"$FAKE_ADB_HOME/devices.conf"
    echo "run.sh: fake adb ($ZELNOR_ADB) lists the tablet ZELNOR0001 as a device"
  else
    : >"$usbdir/muxd.out"
    "$FAKES/fake_usbmuxd" --socket "$usbdir/usbmuxd.sock" --control "$usbdir/control.sock" >"$usbdir/muxd.out" 2>&1 &
    muxd=$!
    await_in "$usbdir/muxd.out" "^READY" "$muxd" 30 ||
      { echo "run.sh: the fake usbmuxd did not start: $(tail -3 "$usbdir/muxd.out")"; exit 1; }
    export USBMUXD_SOCKET_ADDRESS=UNIX:$usbdir/usbmuxd.sock
    id=$(/usr/bin/python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode())
print(s.makefile().readline().strip())' "$usbdir/control.sock" "attach 00008030-ZELNOR0001 $usbdir/tablet")
    echo "run.sh: fake usbmuxd on $usbdir/usbmuxd.sock: the tablet 00008030-ZELNOR0001 is attached ($id)"
  fi
fi

# The Google stand-ins. A private prosody stands in for Google's XMPP service: it takes the
# test token (and, with PLAIN, its test password) for any account of "localhost" and shows a
# self-signed certificate, which the core, the standalone server and the tablet trust through
# ZELNOR_XMPP_CA_FILE; ICE uses loopback only. The fake OAuth
# server stands in for Google's sign-in pages, token grants and user information: its code and
# refresh grants issue that test token, its user information names alice@localhost, and the
# tray program trusts its CA through ZELNOR_HTTP_CA_FILE.
TUNNEL_ACCOUNT=alice@localhost
TUNNEL_TOKEN=zelnor-test-token
TUNNEL_PASSWORD=zelnor-test-password
SETTINGS='HKCU\SOFTWARE\Zelnor Windows Server'
if [ "$signin" = 1 ]; then
  xmppdir=$(mktemp -d /tmp/zelnor-xmpp.XXXXXX)
  xmpp_port=$(free_port)
  # The fixture's time limit guards tests; the demo may run for long and stops prosody itself.
  if ! tests/fixtures/prosody/start_prosody.sh "$xmppdir" "$xmpp_port" --time-limit 86400 >"$xmppdir/start.out" 2>&1 ||
     ! grep -q "^READY" "$xmppdir/start.out"; then
    echo "run.sh: prosody did not start: $(tail -3 "$xmppdir/start.out")"; exit 1
  fi
  echo "run.sh: Google stand-in: prosody up on 127.0.0.1:$xmpp_port (pid $(sed -n 's/^READY \([0-9]*\).*/\1/p' "$xmppdir/start.out"), certificate $xmppdir/localhost.crt)"
  export ZELNOR_XMPP_SERVER=127.0.0.1 ZELNOR_XMPP_PORT=$xmpp_port ZELNOR_XMPP_CA_FILE=$xmppdir/localhost.crt
  export ZELNOR_ICE_ADDRESSES=127.0.0.1
fi
if [ "$oauth" = 1 ]; then
  oauthdir=$(mktemp -d /tmp/zelnor-oauth.XXXXXX)
  tests/support/make_test_certificates.sh "$oauthdir" "Zelnor run.sh CA" ||
    { echo "run.sh: no certificates for the fake OAuth server: $(tail -3 "$oauthdir/openssl.log")"; exit 1; }
  oauth_mode=approve
  [ "$interactive" = 1 ] && oauth_mode=manual
  cat >"$oauthdir/config.json" <<EOJ
{"mode": "$oauth_mode", "code": "4/run-sh", "access_token": "$TUNNEL_TOKEN", "refreshed_token": "$TUNNEL_TOKEN",
 "refresh_token": "run-sh-refresh-token", "expires_in": 3600, "email": "$TUNNEL_ACCOUNT"}
EOJ
  : >"$oauthdir/out"
  /usr/bin/python3 tests/fakes/oauth_server/fake_oauth_server.py --cert "$oauthdir/server.pem" --key "$oauthdir/server.key" \
    --config "$oauthdir/config.json" --log "$oauthdir/requests.jsonl" >"$oauthdir/out" 2>"$oauthdir/err" &
  oauthd=$!
  await_in "$oauthdir/out" "^READY" "$oauthd" 30 || { echo "run.sh: the fake OAuth server did not start: $(tail -3 "$oauthdir/err")"; exit 1; }
  oauth_port=$(sed -n 's/^READY \([0-9]*\).*/\1/p' "$oauthdir/out")
  echo "run.sh: Google stand-in: the fake OAuth server on https://127.0.0.1:$oauth_port ($oauth_mode; CA $oauthdir/ca.pem)"
  export ZELNOR_GOOGLE_ACCOUNTS_URL=https://127.0.0.1:$oauth_port ZELNOR_GOOGLE_API_URL=https://127.0.0.1:$oauth_port
  export ZELNOR_HTTP_CA_FILE=$oauthdir/ca.pem
fi
# Every run starts signed out, without an account (an earlier run's sign-in is cleared).
"$BIN/zelnor_reg" set "$SETTINGS" gaccount_autologin dword 0 >/dev/null
"$BIN/zelnor_reg" set "$SETTINGS" gaccount_username sz "" >/dev/null
"$BIN/zelnor_reg" set "$SETTINGS" gaccount_password sz "" >/dev/null
"$BIN/zelnor_reg" set "$SETTINGS" gaccess_token_info sz "" >/dev/null
# The fake's requests since the last call, a line each.
oauth_requests() {
  [ -s "$oauthdir/requests.jsonl" ] || return 0
  /usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    form = "&".join("%s=%s" % (k, v) for k, v in r.get("form", {}).items()
                    if k in ("grant_type", "code", "refresh_token"))
    print("run.sh: the fake OAuth server got %s %s%s" % (r["method"], r["target"], (" (" + form + ")") if form else ""))' \
    "$oauthdir/requests.jsonl"
  : >"$oauthdir/requests.jsonl"
}

# The tray program's information services from the demo server: the notice list (the ticker
# scrolls its notices with their icons) and the update document, which names this program's
# own version, or with --update a newer one with a demo installer that comes slowly enough to
# show the progress. The program reads both at start.
PC_ENV=()
# The local demo server (tests/fakes/http_server) on $http_port; http_route scripts it.
start_http_demo() {
  httpdir=$(mktemp -d /tmp/zelnor-http.XXXXXX)
  : >"$httpdir/out"  # there before the job opens it: the wait below reads it at once
  "$HTTPD" --control "$httpdir/control.sock" >"$httpdir/out" 2>&1 &
  httpd=$!
  await_in "$httpdir/out" "^READY" "$httpd" 30 || { echo "run.sh: the demo server did not start: $(cat "$httpdir/out")"; exit 1; }
  http_port=$(sed -n 's/^READY \([0-9]*\) .*/\1/p' "$httpdir/out")
}
http_route() {
  local answer
  answer=$(/usr/bin/python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode())
print(s.makefile().readline().strip())' "$httpdir/control.sock" "$1")
  [ "$answer" = ok ] || { echo "run.sh: the demo server refused \"$1\": $answer"; exit 1; }
}
if [ "$demo_server" = 1 ]; then
  start_http_demo
  own=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
  IFS=. read -r v1 v2 v3 v4 <<<"$own"
  own=${v1:-0}.${v2:-0}.${v3:-0}.${v4:-0}
  offered=$own
  [ "$update" = 1 ] && offered=${v1:-0}.${v2:-0}.$(( ${v3:-0} + 1 )).0
  NOTICE_PATH=/product/zelnor/notice/pc_program/notice_msg.xml
  UPDATE_PATH=/pc_program/Zelnor_PC_Program_Update_Info_New.xml
  SETUP_PATH=/dl/Zelnor_PC_Program_Setup.exe
  # One entry below each Windows version the program may emulate (it takes the highest one
  # below its own).
  entry() {
    cat <<EOX
    <os version="$1">
      <version>$offered</version>
      <location>http://127.0.0.1:$http_port$SETUP_PATH</location>
      <update_summary>
        <korean><summary>데모 업데이트 $offered</summary><summary>알림과 업데이트를 보여 줍니다.</summary></korean>
        <english><summary>Demo update $offered</summary><summary>Shows the notices and the updater at work.</summary></english>
        <japanese><summary>デモ更新 $offered</summary><summary>お知らせと更新の動作を示します。</summary></japanese>
      </update_summary>
    </os>
EOX
  }
  { echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<zelnor_update_info>'
    echo '  <info OSName="windows">'
    entry 5.1; entry 6.0; entry 6.1; entry 6.2; entry 6.3
    echo '  </info>'
    echo '</zelnor_update_info>'; } >"$httpdir/update_info.xml"
  http_route "route $NOTICE_PATH 200 length -1 $PWD/tests/fakes/http_server/data/notice_msg.xml"
  http_route "route $UPDATE_PATH 200 length -1 $httpdir/update_info.xml"
  if [ "$update" = 1 ]; then
    # 4 MB at 800 kB a second: five seconds of progress.
    head -c 4000000 /dev/urandom >"$httpdir/setup.exe"
    http_route "route $SETUP_PATH 200 length -1 $httpdir/setup.exe"
    http_route "pace $SETUP_PATH 800000"
  fi
  export ZELNOR_NOTICE_URL=http://127.0.0.1:$http_port$NOTICE_PATH
  export ZELNOR_UPDATE_URL=http://127.0.0.1:$http_port$UPDATE_PATH
  "$BIN/zelnor_reg" set "$SETTINGS" auto_update dword 1 >/dev/null
  echo "run.sh: demo server on 127.0.0.1:$http_port: the notice list and an update document naming version $offered (this program is $own)"
  # The notices are shown in the countries of the usual locales: a locale without one reads as
  # the United States'.
  case "${LC_ALL:-${LANG:-}}" in *_*) ;; *) PC_ENV+=(LC_ALL= LANG=en_US.UTF-8) ;; esac
  # The installer goes to the demo's launcher, which records it: nothing is opened.
  [ "$update" = 1 ] && PC_ENV+=(ZELNOR_LAUNCHER=sim)
fi

# The X probe: an invisible window over the screen takes the focus and records the keys and
# clicks that reach the X server.
start_probe() {
  "$PROBE" --invisible >"$PROBE_OUT" 2>&1 &
  probe=$!
  await_in "$PROBE_OUT" "^READY" "$probe" 30 || { demo_failed "the X probe did not start: $(tail -3 "$PROBE_OUT")"; probe=""; }
}
# The tablet's input ($1: its output) against what the X server received (the probe ends
# here), and the lock-key notifications the tablet got, byte for byte.
input_report() {
  if [ -n "$probe" ]; then
    kill "$probe" 2>/dev/null; await_end "$probe" 10 2>/dev/null || true; probe=""
    local expected landed typed
    expected=$(sed -n 's/.*tap:[0-9,]*: ok: .*(desktop \([0-9-]*,[0-9-]*\)).*/\1/p' "$1")
    landed=$(sed -n 's/^x_input: button 1 at \([0-9-]*,[0-9-]*\)$/\1/p' "$PROBE_OUT" | head -1)
    typed=$(sed -n 's/^x_input: text="\(.*\)"$/\1/p' "$PROBE_OUT")
    echo "run.sh: tap landed at ${landed:-nowhere}, expected ${expected:-?}$([ -n "$landed" ] && [ "$landed" = "$expected" ] && echo " (right pixel)")"
    echo "run.sh: typed \"$WORD\", the X server received \"$typed\""
    [ -n "$landed" ] && [ "$landed" = "$expected" ] || demo_failed "the tap did not land where the tablet tapped"
    [ "$typed" = "$WORD" ] || demo_failed "the X server did not receive the word the tablet typed"
  fi
  grep "tablet_sim: key-changed" "$1" | while read -r _ _ states; do
    echo "run.sh: SRV_KEY_CHANGED ${states#*bytes=} (${states% bytes=*})"
  done || true  # none came: the tablet's failure is told above
}
# A 1 kHz tone on the private PulseAudio's sink from tone_on to tone_off.
sine=""
tone_on() {
  sine=$(pactl load-module module-sine sink="$SINK" frequency=1000 2>/dev/null || true)
  if [ -n "$sine" ]; then echo "run.sh: a 1 kHz tone plays for $1 seconds"; fi
}
tone_off() {
  if [ -n "$sine" ]; then pactl unload-module "$sine" 2>/dev/null || true; fi
  sine=""
}
# The tablet's sound packets ($1: its output) and the frequency it decoded from them.
sound_report() {
  local sreport
  sreport=$(grep "^tablet_sim: sound: packets=" "$1" | tail -1 || true)
  if [ -n "$sreport" ]; then
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$sreport"; }
    echo "run.sh: sound packets: $(field packets) ($(field frames) MP3 frames, $(field rate) Hz); decoded frequency: left $(field left_hz) Hz, right $(field right_hz) Hz"
  else
    echo "run.sh: no sound packets came"
  fi
}
# The geometry (WxH+X+Y) of the display the tablet shows: the primary monitor, or with
# --virtual-display the monitor NXVDRWDDM (else the first one that is not the primary).
monitor_geometry() {
  local list; list=$(xrandr --listmonitors 2>/dev/null | tail -n +2 || true)
  local line
  if [ "$MONITOR" = 1 ]; then
    line=$(grep "NXVDRWDDM" <<<"$list" | head -1 || true)
    [ -n "$line" ] || line=$(grep -v "+\*" <<<"$list" | head -1 || true)
  else
    line=$(grep "+\*" <<<"$list" | head -1 || true)
    [ -n "$line" ] || line=$(head -1 <<<"$list")
  fi
  sed -n 's|.* \([0-9]*\)/[0-9]*x\([0-9]*\)/[0-9]*+\([0-9-]*\)+\([0-9-]*\) .*|\1x\2+\3+\4|p' <<<"$line"
}

# An arrow window and, right next to it, a wait window across the middle of the display the
# tablet shows; cursor_sweep moves the pointer through fd 3.
cursor_windows_start() {
  local geometry mw mh mx my
  geometry=$(monitor_geometry)
  [ -n "$geometry" ] || geometry=1280x800+$((MONITOR * 1280))+0
  IFS='x+' read -r mw mh mx my <<<"$geometry"
  ww=$((mw * 3 / 8)); wh=$((mh / 2)); wy=$((my + mh / 4))
  ax=$((mx + mw / 8)); wx=$((ax + ww))
  cursor_fifo="$padir/cursor.in"
  rm -f "$cursor_fifo"; mkfifo "$cursor_fifo"
  : >"$CURSORS_OUT"
  "$CURSORS" "arrow@$ax,$wy,${ww}x$wh" "watch@$wx,$wy,${ww}x$wh" <"$cursor_fifo" >"$CURSORS_OUT" 2>&1 &
  cursors=$!
  exec 3>"$cursor_fifo"
  await_in "$CURSORS_OUT" "^READY" "$cursors" 30 || { demo_failed "the cursor windows did not show: $(tail -3 "$CURSORS_OUT")"; cursors=""; }
  [ -n "$cursors" ] && echo "move $((ax + ww / 2)) $((wy + wh / 2))" >&3
  return 0
}
# For 3 seconds the pointer goes from the arrow window into the wait window and moves on there
# (the tablet keeps the last cursor: the wait cursor).
cursor_sweep() {
  local i t x
  for i in $(seq 0 29); do
    t=$(( i < 15 ? i : 14 ))
    x=$((ax + ww / 2 + (wx - ax) * t / 14))
    [ -n "$cursors" ] && echo "move $x $((wy + wh / 2 + (i % 2) * 4))" >&3
    sleep 0.1
  done
}
cursor_windows_stop() {
  echo quit >&3; exec 3>&-
  [ -n "$cursors" ] && { await_end "$cursors" 10 2>/dev/null || true; cursors=""; }
  return 0
}
# The frames the tablet decoded ($1: its output) and where its last picture is ($2).
video_report() {
  local report
  report=$(grep "tablet_sim: video:" "$1" | tail -1 || true)
  if [ -n "$report" ]; then
    echo "run.sh: the tablet received $(sed -n 's/.* frames=\([0-9]*\).*/\1/p' <<<"$report") frames" \
      "($(sed -n 's/.* fps=\([0-9.]*\).*/\1/p' <<<"$report") frames per second); its last picture: $2"
  fi
}
# The cursor packets the tablet got ($1: its output), by kind.
cursor_report() {
  sed -n 's/^tablet_sim: cursor: kind=\([0-9]*\) position=\([0-9]*\) image=\([0-9]*\)$/\1 \2 \3/p' "$1" |
    while read -r kind positions images; do
      case "$kind" in 0) name=arrow ;; 2) name=wait ;; 15) name=transparent ;; 255) name=other ;; *) name="kind $kind" ;; esac
      echo "run.sh: cursor packets, $name (kind $kind): $positions position, $images image"
    done
  local creport
  creport=$(grep "^tablet_sim: cursor: packets=" "$1" | tail -1 || true)
  if [ -n "$creport" ]; then
    local cpng; cpng=$(sed -n 's/.* png=\(.*\)$/\1/p' <<<"$creport")
    [ "$cpng" = - ] && cpng=""
    echo "run.sh: cursor packets in all: $(sed -n 's/.* packets=\([0-9]*\).*/\1/p' <<<"$creport")" \
      "(the last at $(sed -n 's/.* last=\([0-9-]*,[0-9-]*\).*/\1/p' <<<"$creport"))${cpng:+; last cursor image: $cpng}"
  else
    echo "run.sh: no cursor packets came"
  fi
  grep "^tablet_sim: cursor: entered=" "$1" | sed 's/^tablet_sim: cursor: entered=/run.sh: CURSOR_ENTERED notifications: /' || true
}
# The USB tablet's run: its progress as it comes, then each stage as the PC and the tablet saw
# it, and its frames. $1: who finds it ("the core", "the server"), $2: the pattern of the PC's
# log line that says so, $3: the command that prints that log (after the tablet's run). Sets ok
# (1: the tablet's run ended well).
usb_report() {
  tail -f --pid="$usbtablet" "$USB_TABLET_OUT" &
  if await_end "$usbtablet" 180; then ok=1; else ok=0; fi
  sleep 0.2
  stage() { if grep -q "$2" "$3"; then echo "run.sh: USB ($usb): $1"; else echo "run.sh: USB ($usb): $1 -- not seen"; fi; }
  stage "found by $1" "$2" <("$3")
  stage "port 5110 (control) connected" "tablet_sim: usb: control connected" "$USB_TABLET_OUT"
  for p in CONTROL DATA HID CURSOR; do stage "port $p connected" "tablet_sim: usb: port $p " "$USB_TABLET_OUT"; done
  stage "READY" "tablet_sim: usb: READY" "$USB_TABLET_OUT"
  stage "admitted with the USB type" "confirm: ok: usb" "$USB_TABLET_OUT"
  stage "started" "start: ok" "$USB_TABLET_OUT"
  local report
  report=$(grep "tablet_sim: video:" "$USB_TABLET_OUT" | tail -1 || true)
  if [ -n "$report" ]; then
    echo "run.sh: the USB tablet received $(sed -n 's/.* frames=\([0-9]*\).*/\1/p' <<<"$report") frames; its last picture: $USB_PNG"
  fi
}
# The tablet taps the middle of a 1280x800 display and types this word.
TAP=640,400
WORD=hello

# The standalone server instead of the tray program and the core: it admits the simulated
# tablet by its code (the same settings key: "auto_connect" 1, "auto_code" 1234), answers its
# requests, sends keep-alives until START and the key-lock state before START's answer, its
# sound from START on, injects the tablet's input through the virtual HID bus, and closes the
# five connections after CANCEL. Its log is UTF-16: run.sh shows its lines as text.
if [ "$server" = 1 ]; then
  "$BIN/zelnor_reg" set "$SETTINGS" auto_connect dword 1 >/dev/null
  "$BIN/zelnor_reg" set "$SETTINGS" auto_code sz 1234 >/dev/null
  if [ "$tunnel" = 1 ]; then
    # The account as the Google window stores it after a login with automatic login ticked:
    # e-mail and password scrambled.
    "$BIN/zelnor_reg" set "$SETTINGS" gaccount_autologin dword 1 >/dev/null
    "$BIN/zelnor_reg" set "$SETTINGS" gaccount_username scrambled_sz "$TUNNEL_ACCOUNT" >/dev/null
    "$BIN/zelnor_reg" set "$SETTINGS" gaccount_password scrambled_sz "$TUNNEL_PASSWORD" >/dev/null
  fi
  # The update check at start-up reads the version file from the local demo server, which
  # names the server's own version: the tray's balloon says it is up to date (online only).
  start_http_demo
  srv_own=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
  IFS=. read -r v1 v2 v3 _ <<<"$srv_own"
  srv_own=${v1:-0}.${v2:-0}.${v3:-0}
  SRV_VER_PATH=/product/zelnor/binary/Zelnor_Srv_ver.xml
  printf '<?xml version="1.0"?>\n<Zelnor><Installer version="%s"/><ver%s><DownloadLink>http://127.0.0.1:%s/dl/Zelnor_Srv_Setup.exe</DownloadLink></ver%s></Zelnor>\n' \
    "$srv_own" "$srv_own" "$http_port" "$srv_own" >"$httpdir/srv_ver.xml"
  http_route "route $SRV_VER_PATH 200 length -1 $httpdir/srv_ver.xml"
  export ZELNOR_SERVER_UPDATE_URL=http://127.0.0.1:$http_port$SRV_VER_PATH
  "$BIN/zelnor_reg" set "$SETTINGS" touch dword 1 >/dev/null
  # With --virtual-display the virtual extended display is chosen (ON).
  [ "$virtual" = 1 ] && "$BIN/zelnor_reg" set "$SETTINGS" use_extend2 dword 0 >/dev/null
  echo "run.sh: demo server on 127.0.0.1:$http_port: the server's version file names version $srv_own"
  SRV_LOG_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/Quorvel/Zelnor Windows Server"
  HOST_OUT=$(mktemp)
  # This run's lines of the server's log (those from the last start banner on), as text in
  # $SRV_LOG_TEXT.
  SRV_LOG_TEXT=$(mktemp)
  srv_log() {
    local f
    for f in "$SRV_LOG_DIR"/zelnor_log-0.txt "$SRV_LOG_DIR"/zelnor_log-1.txt; do
      if [ -f "$f" ]; then iconv -f UTF-16LE -t UTF-8 "$f" | tr -d '\r'; fi
    done | awk '/Program Start ====/ { n = NR } { line[NR] = $0 } END { for (i = n; i <= NR; i++) print line[i] }' \
      >"$SRV_LOG_TEXT"
  }
  # Its lines matching $1, as "run.sh: $2 (time): [function] text".
  srv_lines() {
    srv_log
    grep -a "$1" "$SRV_LOG_TEXT" | sed "s/^\[[0-9-]* \([0-9:]*\):[0-9]*\]\[\([^]]*\)\] */run.sh: $2 (\1): [\2] /" || true
  }
  # The demo switch: the server prints what it sets on the tray and saves a picture of each
  # window at its first show, of the main window in English, Korean and Japanese, and of it
  # once a tablet is connected, in $SRV_DEMO_DIR.
  SRV_DEMO_DIR=${ZELNOR_RUN_SHOTS:-$PWD/build/release/server-shots}
  rm -rf "$SRV_DEMO_DIR"
  SRV_DEMO_SHOWN=0
  # The demo lines the server printed since the last call, as run.sh lines.
  srv_demo_report() {
    local lines
    lines=$(sed -n 's/^ZELNOR_PC_DEMO: //p' "$HOST_OUT")
    [ -n "$lines" ] || return 0
    tail -n +"$((SRV_DEMO_SHOWN + 1))" <<<"$lines" |
      sed 's/^screenshot /run.sh: picture of the server: /; s/^tray: /run.sh: the server'"'"'s tray: /; s/^main window: /run.sh: the server'"'"'s main window: /; s/^update: /run.sh: the server'"'"'s update check: /'
    SRV_DEMO_SHOWN=$(wc -l <<<"$lines")
  }
  # The server's test-control socket opens its popups for the pictures (srv_popup_tour).
  SRV_CONTROL=$(mktemp -u /tmp/zelnor-srv-control.XXXXXX)
  # One request on the control socket; its one-line answer.
  srv_control() {
    /usr/bin/python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode())
print(s.makefile().readline().strip())' "$SRV_CONTROL" "$1" 2>/dev/null || echo "no answer"
  }
  # Each popup of the main window in turn, answered once its picture is taken: the two protocol
  # notices, the extend-mode notice, the display arrangement (cancelled), the disconnect and the
  # exit confirmations (both declined), the Google account window (command 7; with --tunnel it
  # shows the login), closed, and the program information dialog (its OK); then the option
  # window (left open: "-") with its code entry, which takes the code 4321, and OK stores it.
  srv_popup_tour() {
    local step request answer shots
    for step in "SHOW CLIENT_PROTOCOL:ANSWER OK" "SHOW SERVER_PROTOCOL:ANSWER OK" "SHOW EXTEND2:ANSWER OK" \
                "SHOW DISPLAYSET:ANSWER CANCEL" "COMMAND 1028:ANSWER CANCEL" "COMMAND 32794:ANSWER CANCEL" \
                "COMMAND 7:ANSWER CLOSE" "COMMAND 6:ANSWER OK" "COMMAND 4:-" "SHOW CODE_ENTRY:ANSWER CODE 4321" \
                "ANSWER OK:-"; do
      request=${step%%:*}; answer=${step#*:}
      shots=$(grep -c "^ZELNOR_PC_DEMO: screenshot " "$HOST_OUT" || true)
      [ "$(srv_control "$request")" = OK ] || { echo "run.sh: the server did not take \"$request\""; continue; }
      # The popup is up once its picture (a first show) or a short while has passed.
      for _ in $(seq 40); do
        [ "$(grep -c "^ZELNOR_PC_DEMO: screenshot " "$HOST_OUT" || true)" -gt "$shots" ] && break
        sleep 0.05
      done
      sleep 0.2
      [ "$answer" = - ] && continue
      echo "run.sh: the server's popup after \"$request\": $answer -> $(srv_control "$answer")"
    done
  }
  ZELNOR_SRV_TEST_CONTROL="$SRV_CONTROL" ZELNOR_PC_DEMO="$SRV_DEMO_DIR" "$BIN/zelnor_windows_server" >"$HOST_OUT" 2>&1 &
  srv=$!
  for _ in $(seq 200); do
    srv_log
    grep -q "Listening Socket Open" "$SRV_LOG_TEXT" && break
    kill -0 "$srv" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q "Listening Socket Open" "$SRV_LOG_TEXT"; then
    echo "run.sh: the server did not start listening: $(tail -3 "$HOST_OUT")"; exit 1
  fi
  echo "run.sh: the standalone server zelnor_windows_server runs (pid $srv), listening on 5112-5116 and answering probes on 5111; its log: $SRV_LOG_DIR/zelnor_log-[01].txt (UTF-16)"
  tablet_status=0
  # Its window on the display, and the tray's state as the program set it (the Xorg dummy
  # server has no tray host: the server's own record of it is printed).
  for _ in $(seq 100); do
    grep -q "^ZELNOR_PC_DEMO: screenshot .*server-main-ja" "$HOST_OUT" && break
    kill -0 "$srv" 2>/dev/null || break
    sleep 0.05
  done
  srv_demo_report
  # The tablets of the server's profile that stream: after START 30 frames of the primary
  # display (record 0), sound asked for before START and the cursor packets counted, then
  # CANCEL.
  SRV_PNG=${ZELNOR_RUN_PNG:-$PWD/build/release/tablet-last-picture.png}
  SRV_MEDIA_STEPS="srvinfo,resolution,sound:on,start,frames:30:10,wait:3,sounds:1:5,sound:off,cursors:1:5,cancel"
  # Runs such a tablet ($1: its output file; the rest: its command line), its lines shown as
  # they come. Once it started, a 1 kHz tone plays for 3 seconds while the pointer crosses from
  # an arrow window into a wait window. Then the displays it read from the server information,
  # its frames, cursor and sound packets. Sets tablet_status.
  srv_media_tablet() {
    local out=$1 info d described
    shift
    cursor_windows_start
    : >"$out"
    "$@" >"$out" 2>&1 &
    tablet=$!
    tail -n +1 -f --pid="$tablet" "$out" | sed -u 's/^tablet_sim: /run.sh: tablet: /' &
    await_in "$out" "^tablet_sim: start: " "$tablet" 120 || true
    if grep -q "^tablet_sim: sound:on: ok" "$out" && grep -q "^tablet_sim: start: ok" "$out"; then
      tone_on 3
      cursor_sweep
      tone_off
    fi
    tablet_status=0
    await_end "$tablet" 180 || tablet_status=$?
    # Lets tail print the last lines before the summary.
    sleep 0.2
    cursor_windows_stop
    info=$(sed -n 's/^tablet_sim: srvinfo: ok: //p' "$out")
    if [ -n "$info" ]; then
      IFS=';' read -ra described <<<"$info"
      echo "run.sh: the server information (1311 bytes) as the tablet read it: ${described[0]}"
      for d in "${described[@]:1}"; do echo "run.sh:   display ${d# }"; done
    fi
    video_report "$out" "$SRV_PNG"
    cursor_report "$out"
    sound_report "$out"
  }
  # With --virtual-display the display-port host serves the virtual display and the server's
  # settings choose it (ON); a tablet asks for the extended display.
  if [ "$virtual" = 1 ]; then
    # The server found the host's monitor plugged in at start-up and switched it off; the
    # adapter stays, off the desktop.
    srv_lines "CheckAttachedDevice\]" "the server"
    # The virtual monitor's line of RandR's monitor list (empty: not there).
    randr_virtual() { xrandr --listmonitors 2>/dev/null | grep "NXVDRWDDM" | sed 's/^ *//' || true; }
    shown=$(randr_virtual)
    echo "run.sh: RandR after the server's start: ${shown:-no monitor NXVDRWDDM}"
    vd_ok=1  # 0: something the mode shows went wrong
    # The option window offers the virtual display (ON) and OK keeps the choice.
    if [ "$(srv_control "COMMAND 4")" = OK ]; then
      for _ in $(seq 100); do
        srv_log
        grep -q "UpdateExtend2Controls\]" "$SRV_LOG_TEXT" && break
        sleep 0.05
      done
      srv_lines "UpdateExtend2Controls\]" "the option window"
      echo "run.sh: the option window: OK -> $(srv_control "ANSWER OK")"
    else
      echo "run.sh: the server did not open its option window"
    fi
    stored=$("$BIN/zelnor_reg" query "$SETTINGS" use_extend2 2>&1 | tail -1 | tr -s ' ' | sed 's/^ //')
    case "$stored" in
      *0x0) echo "run.sh: the stored choice: $stored (ON: the virtual extended display)" ;;
      *) echo "run.sh: the stored choice: $stored (not ON)"; vd_ok=0 ;;
    esac
    # A tablet of the server's profile (1024x768) is admitted, asks for the extended display,
    # binds to it (record 1, right of the primary), starts, decodes 30 frames and cancels.
    SRV_TABLET_OUT=$(mktemp)
    "$BIN/tablet_sim" --profile srv --discover-to 127.0.0.1 --name "run.sh tablet" --code 1234 --timeout 5000 \
      --native 1024x768 --png "$SRV_PNG" \
      --steps "discover,connect,certify,confirm,setdevice,extend:on,srvinfo,resolution:1024x768:1,start,frames:30:10,cancel" \
      >"$SRV_TABLET_OUT" 2>&1 &
    tablet=$!
    tail -n +1 -f --pid="$tablet" "$SRV_TABLET_OUT" | sed -u 's/^tablet_sim: /run.sh: tablet: /' &
    # The server answers DISP_EXTEND once the monitor is on the desktop: RandR lists it then.
    await_in "$SRV_TABLET_OUT" "^tablet_sim: extend:on: " "$tablet" 120 || true
    shown=$(randr_virtual)
    echo "run.sh: RandR: the virtual monitor appeared: ${shown:-never}"
    tablet_status=0
    await_end "$tablet" 180 || tablet_status=$?
    sleep 0.2
    report=$(grep "tablet_sim: video:" "$SRV_TABLET_OUT" | tail -1 || true)
    decoded=$(sed -n 's/.* size=\([0-9]*x[0-9]*\) .*/\1/p' <<<"$report")
    monitor=$(sed -n 's|.* \([0-9]*\)/[0-9]*x\([0-9]*\)/[0-9]*+.*|\1x\2|p' <<<"$shown")
    if [ -n "$report" ]; then
      echo "run.sh: the tablet decoded $(sed -n 's/.* decoded=\([0-9]*\).*/\1/p' <<<"$report") frames of" \
        "${decoded:-?} from the virtual monitor ($monitor in RandR: $([ -n "$decoded" ] && [ "$decoded" = "$monitor" ] &&
        echo "the same size" || echo "NOT the same size")); its last picture: $SRV_PNG"
    fi
    rm -f "$SRV_TABLET_OUT"
    # After the disconnect the server switches the monitor off again.
    for _ in $(seq 200); do [ -z "$(randr_virtual)" ] && break; sleep 0.05; done
    gone=$(randr_virtual)
    echo "run.sh: RandR after the disconnect: ${gone:-the monitor NXVDRWDDM is gone}"
    [ -z "$gone" ] || vd_ok=0
    [ -n "$shown" ] && [ -n "$decoded" ] && [ "$decoded" = "$monitor" ] || vd_ok=0
    [ "$vd_ok" = 1 ] || demo_failed "the virtual monitor did not come, show at the tablet's size or go (see above)"
    sleep 0.3
    srv_lines "PacketParser_Req\] \(info: display driver\|m_Opt_UseExtend2\)\|SetExtendScreen\] \(pDispExtend\|ERROR\)\|ReadyToExtendDisp\] Success\|AttachDevice\] \(ew:\|waiting\|\[AttachDevice\]\)\|DetachDevice\]\|SetResolution\] pResInfo\|StartThread_Data\] ==>\|StopThread_Data\] <==\|OnClose\] <==" "the server"
  elif [ -n "$usb" ]; then
    # With --usb the tablet comes on the cable instead: the server's adb enumeration finds it
    # through the fake adb and forwards its port 5110, or its usbmuxd enumeration hears the fake
    # usbmuxd report it attached and tunnels to its port 5110; the server serves its port requests
    # and admits it with the USB type (no code); it starts and decodes 30 frames, then cancels.
    srv_log_text() { srv_log; cat "$SRV_LOG_TEXT"; }
    if [ "$usb" = adb ]; then
      found="USBADB_EnumerateThread\] tszDeviceSerial: ZELNOR0001"
      seen="USBADB_EnumerateThread\] tszDeviceSerial\|USBADB_ConnectThread\] tszDeviceSerial\|ProcessUSBADBMessage\] error\|SetUSBADBConnected"
    else
      found="USBMUXD_EnumerateThread\] message: .*deviceStatus: attached"
      seen="USBMUXD_EnumerateThread\] message: \|USBMUXD_ConnectThread\] \(usbmuxd_connect\|other client\)\|ProcessUSBMUXDMessage\]"
    fi
    usb_report "the server" "$found" srv_log_text
    tablet_status=0; [ "$ok" = 1 ] || tablet_status=1
    sleep 0.3
    srv_lines "$seen\|minor_type == VELMAR_MINOR_START\|StartThread_Data\] ==>\|StopThread_Data\] <==\|OnClose\] <==" "the server"
  elif [ "$tunnel" = 1 ]; then
    # With --tunnel the server logs in by itself from the stored account (once it knows the
    # network is there), and the tablet comes through the tunnel: it signs in to the same
    # account with the test token, finds the server by its presence (resource "zelnor"), opens
    # streams 0 and 1 and runs the server's session on them.
    echo "run.sh: server-tunnel: the server's settings hold $TUNNEL_ACCOUNT, its password and automatic login"
    login_seen="ProcessGoogleSignalStateChange\] szJid: .*, state: [34] "
    for _ in $(seq 900); do
      srv_log
      grep -q "$login_seen" "$SRV_LOG_TEXT" && break
      kill -0 "$srv" 2>/dev/null || break
      sleep 0.05
    done
    srv_lines "CDlgGoogle::\(ProcessLogin\|UpdateLoginProcess\)\]\|ProcessGoogleSignalStateChange\]" "the server"
    if grep -q "ProcessGoogleSignalStateChange\] szJid: .*, state: 3 " "$SRV_LOG_TEXT"; then
      echo "run.sh: server-tunnel: the server logged in as $TUNNEL_ACCOUNT (its presence carries the PC's name)"
      TUN_OUT=$xmppdir/tablet.out
      srv_media_tablet "$TUN_OUT" env TABLET_SIM_TOKEN="$TUNNEL_TOKEN" "$BIN/tablet_sim" --profile srv \
        --tunnel "$TUNNEL_ACCOUNT" --name "run.sh tunnel tablet" --code 1234 --timeout 5000 --monitor 0 \
        --png "$SRV_PNG" --steps "connect,certify,confirm,setdevice,keepalives:2,$SRV_MEDIA_STEPS"
      stage() { if grep -q "$2" "$TUN_OUT"; then echo "run.sh: server-tunnel: $1"; else echo "run.sh: server-tunnel: $1 -- not seen"; fi; }
      stage "the tablet signed in as $TUNNEL_ACCOUNT/tablet" "tablet_sim: tunnel: signed in as"
      stage "the tablet found the server" "tablet_sim: tunnel: found the PC"
      stage "stream 0 open" "tablet_sim: tunnel: stream 0 open"
      stage "stream 1 open" "tablet_sim: tunnel: stream 1 open"
      stage "READY" "tablet_sim: tunnel: READY"
      stage "admitted by its code" "confirm: ok: automatic"
      stage "keep-alives on stream 0" "keepalives:2: ok"
      stage "started, the key-lock state first" "start: ok: .*key-lock state first"
      stage "cancelled: the server closed both streams" "cancel: ok"
      [ "$tablet_status" = 0 ] || echo "run.sh: server-tunnel: the tunnel tablet failed (see above)"
    else
      demo_failed "server-tunnel: the server did not log in${offline:+: the PC counts as offline ($offline)}"
    fi
    sleep 0.3
    srv_lines "ProcessGoogleSignalStreamEvent\] \(QVXMPP_STREAM_EVENT\|all streams\|m_fGoogleConnected\|m_bConnected\)\|ProcessGoogleSignalStatusUpdate\] .* is our peer\|OnGoogleReceive\] \(ERROR\|StreamClose\)\|google stream is about to close\|minor_type == VELMAR_MINOR_START\|StartThread_Data\] ==>\|StopThread_Data\] <==\|OnClose\] <==" "the server"
  else
    # The first tablet shows the primary display (record 0): after START it decodes 30 frames.
    # It asks for sound before START: a 1 kHz tone plays for 3 seconds while the pointer crosses
    # from an arrow window into a wait window; it counts the cursor packets, then leaves.
    SRV_TABLET_OUT=$(mktemp)
    SRV_TABLET=(--profile srv --discover-to 127.0.0.1 --name "run.sh tablet" --code 1234 --timeout 5000 --monitor 0)
    srv_media_tablet "$SRV_TABLET_OUT" "$BIN/tablet_sim" "${SRV_TABLET[@]}" --png "$SRV_PNG" \
      --steps "discover,connect,certify,confirm,setdevice,keepalives:2,$SRV_MEDIA_STEPS"
    # A second tablet taps, types and presses Caps Lock twice, each time waiting for the server to
    # tell the new state; the probe records what reaches the X server.
    # A file of its own: the first tablet's tail may still be reading the other one.
    rm -f "$SRV_TABLET_OUT"
    SRV_TABLET_OUT=$(mktemp)
    start_probe
    "$BIN/tablet_sim" "${SRV_TABLET[@]}" \
      --steps "discover,connect,certify,confirm,setdevice,srvinfo,start,tap:$TAP,type:$WORD,caps,keys:1xx,caps,keys:0xx,cancel" \
      >"$SRV_TABLET_OUT" 2>&1 &
    tablet=$!
    tail -n +1 -f --pid="$tablet" "$SRV_TABLET_OUT" | sed -u 's/^tablet_sim: /run.sh: tablet: /' &
    input_status=0
    await_end "$tablet" 180 || input_status=$?
    sleep 0.2
    [ "$tablet_status" = 0 ] && tablet_status=$input_status
    input_report "$SRV_TABLET_OUT"
    rm -f "$SRV_TABLET_OUT"
    # What the server did of it, from its log.
    sleep 0.3
    srv_lines "OnAccept\] .* socket accepted\|Accepted Connection\|StartThread_CheckConnection\] ==>\|StopThread_CheckConnection\] thread closed\|minor_type == VELMAR_MINOR_START\|StartThread_Data\] ==>\|StartThread_Cursor\] ==>\|StopThread_Data\] <==\|Call OnClose\|OnClose\] <==\|Listening Socket Open" "the server" | tail -n +2
  fi
  if [ -z "$usb" ] && [ "$virtual" = 0 ]; then
    srv_popup_tour
    # The option window's code takes effect at once: the tablet presenting 1234 is now refused,
    # the one presenting 4321 admitted, both without a question.
    for code in 1234 4321; do
      result=$("$BIN/tablet_sim" --profile srv --discover-to 127.0.0.1 --name "run.sh tablet" --code "$code" \
                 --timeout 5000 --monitor 0 --steps "discover,connect,certify,confirm,cancel" 2>&1 |
               grep "^tablet_sim: confirm: " || true)
      result=${result#tablet_sim: }
      echo "run.sh: after the option window stored the code 4321, a tablet with the code $code: ${result:-no answer}"
    done
  fi
  srv_demo_report
  if [ -n "$run_for" ]; then
    echo "run.sh: the server keeps running for $run_for s (Ctrl-C ends it sooner)"
    sleep "$run_for" || true
  fi
  echo "run.sh: SIGTERM to the server (pid $srv)"
  kill -TERM "$srv" 2>/dev/null || true
  status=0
  await_end "$srv" 60 || status=$?
  srv_lines "CloseProgram\] \(==>\|<==\)" "exit"
  srv_demo_report
  [ "$tablet_status" = 0 ] || demo_failed "the tablet's run failed (status $tablet_status; see above)"
  # The demo server names the server's own version.
  checked=$(sed -n 's/^ZELNOR_PC_DEMO: update: //p' "$HOST_OUT" | head -1)
  case "$checked" in
    *": up to date") ;;
    *) demo_failed "the server's update check: ${checked:-no result}${offline:+ (the PC counts as offline: $offline)}" ;;
  esac
  if [ "$status" != 0 ] || [ ${#FAILED[@]} -gt 0 ]; then
    srv_log
    echo "run.sh: the server's last log lines (all of them in $SRV_LOG_DIR/zelnor_log-[01].txt):"
    tail -n 12 "$SRV_LOG_TEXT" | sed 's/^/run.sh:   /'
  fi
  rm -f "$SRV_LOG_TEXT" "$SRV_CONTROL"
  echo "run.sh: the server ended with status $status; the tablet's run ended with status $tablet_status"
  finish "$status"
fi

# The core, hosted by the tray program. Its demo lines stay in a file; what it writes on its
# console (the core's warnings and errors, among them those of every first start, and the web
# engine's start-up report) goes to $PC_CONSOLE, which run.sh shows only when something failed;
# every trace line goes time-stamped to the log file.
PC_DEMO_DIR=${ZELNOR_RUN_SHOTS:-$PWD/build/release/pc-program-shots}
PC_CONSOLE=$PWD/build/release/pc-program-console.txt
: >"$PC_CONSOLE"
# The user's settings of the demo: connect automatically with the code 1234.
"$BIN/zelnor_reg" set "$SETTINGS" auto_connect dword 1 >/dev/null
"$BIN/zelnor_reg" set "$SETTINGS" auto_code sz 1234 >/dev/null
rm -rf "$PC_DEMO_DIR"
# As root the web engine refuses its sandbox and ends the program: it runs without it then.
[ "$(id -u)" = 0 ] && PC_ENV+=(QTWEBENGINE_DISABLE_SANDBOX=1)
STARTED="ZELNOR_PC_DEMO: started"; HOST_NAME="the tray program zelnor_pc_program"
HOST_OUT=$(mktemp)
start_tray_program() {
  : >"$HOST_OUT"
  # No usage pages from a demo.
  env "${PC_ENV[@]+"${PC_ENV[@]}"}" ZELNOR_USAGE_URL="" ZELNOR_PC_DEMO="$PC_DEMO_DIR" "$BIN/zelnor_pc_program" \
    >"$HOST_OUT" 2>>"$PC_CONSOLE" &
  host=$!
}
# When something failed: the tray program's last console lines since the last time they
# were shown.
PC_CONSOLE_SHOWN=0
pc_console() {
  local total
  total=$(wc -l <"$PC_CONSOLE")
  [ "$total" -gt "$PC_CONSOLE_SHOWN" ] || return 0
  echo "run.sh: the tray program's last console lines (all of them in $PC_CONSOLE):"
  tail -n +"$((PC_CONSOLE_SHOWN + 1))" "$PC_CONSOLE" | tail -n 12 | sed 's/^/run.sh:   /'
  PC_CONSOLE_SHOWN=$total
}
start_tray_program
# This run's lines of the core's log file (it may have turned over to file 1).
host_log() { cat "$LOG_DIR"/"Zelnor Windows Server"-[01].log 2>/dev/null | grep -a ":p$host:" || true; }
# Waits up to $2 seconds for a line of the tray program matching $1.
await_line() { await_in "$HOST_OUT" "$1" "$host" "$2"; }
# A click at $1,$2 as a user's (the pointer moves there first).
click_xy() {
  timeout --foreground 10 xdotool mousemove --sync "$1" "$2" click 1 || echo "run.sh: the click at $1,$2 did not happen"
}

# The update: the updater asks before the main window shows; run.sh clicks its OK as a user
# would, the download's progress comes, the installer goes to the launcher, the program says
# where it lies (run.sh clicks that OK too) and ends so that the installer may replace it.
if [ "$update" = 1 ]; then
  # Once the main window shows, the updater will not ask.
  await_line "^ZELNOR_PC_DEMO: \(updater: OK button at\|started\)" 90 || true
  ok_at=$(sed -n 's/^ZELNOR_PC_DEMO: updater: OK button at //p' "$HOST_OUT" | tail -1)
  if [ -z "$ok_at" ]; then
    if grep -q "$STARTED" "$HOST_OUT"; then
      # Offline the program asks the server nothing.
      demo_failed "the updater did not ask: the program found no newer version${offline:+ (it counts the PC as offline: $offline)}"
    else
      demo_failed "the updater did not ask, and the program did not start: $(tail -3 "$HOST_OUT")"
    fi
    pc_console
    kill -TERM "$host" 2>/dev/null || true
  else
    echo "run.sh: the updater: $(grep "^ZELNOR_PC_DEMO: updater: version" "$HOST_OUT" | sed 's/^ZELNOR_PC_DEMO: updater: //')"
    grep "^ZELNOR_PC_DEMO: screenshot .*updater-asking" "$HOST_OUT" | sed 's/^ZELNOR_PC_DEMO: screenshot /run.sh: picture of the updater: /'
    IFS=, read -r okx oky <<<"$ok_at"
    echo "run.sh: clicking the updater's Yes (its OK button) at $okx,$oky"
    click_xy "$okx" "$oky"
    tail -n +1 -f --pid="$host" "$HOST_OUT" | grep --line-buffered "^ZELNOR_PC_DEMO: updater: downloaded\|went to the launcher\|download failed" |
      sed -u 's/^ZELNOR_PC_DEMO: updater: /run.sh: the updater: /' &
    # Before it ends for the installer the program says where the installer lies: run.sh reads
    # it and clicks its OK.
    if await_line "^ZELNOR_PC_DEMO: updater: closing word's OK button at" 120; then
      closing_at=$(sed -n "s/^ZELNOR_PC_DEMO: updater: closing word's OK button at //p" "$HOST_OUT" | tail -1)
      grep "^ZELNOR_PC_DEMO: screenshot .*updater-closing" "$HOST_OUT" | sed 's/^ZELNOR_PC_DEMO: screenshot /run.sh: picture of the updater: /'
      IFS=, read -r okx oky <<<"$closing_at"
      echo "run.sh: clicking the OK of the updater's closing word at $okx,$oky"
      click_xy "$okx" "$oky"
    else
      demo_failed "the program did not say where the installer lies"
      kill -TERM "$host" 2>/dev/null || true
    fi
  fi
  status=0
  await_end "$host" 60 || status=$?
  sleep 0.2
  grep "^ZELNOR_PC_DEMO: screenshot .*updater-downloading" "$HOST_OUT" | sed 's/^ZELNOR_PC_DEMO: screenshot /run.sh: picture of the updater: /' || true
  saved=$(sed -n 's/^ZELNOR_PC_DEMO: updater: the installer \(.*\) went to the launcher$/\1/p' "$HOST_OUT")
  if [ -n "$saved" ] && cmp -s "$saved" "$httpdir/setup.exe"; then
    echo "run.sh: the installer arrived whole: $saved ($(stat -c %s "$saved") bytes, as served)"
    # What the demo's launcher did with it (the closing word says "handed to the desktop").
    grep "^launcher (sim): " "$PC_CONSOLE" | tail -n 1 | sed "s/^launcher (sim): /run.sh: the demo's launcher: /" || true
  elif [ -n "$saved" ]; then
    demo_failed "the installer $saved differs from the one served"
  elif [ -n "$ok_at" ]; then
    demo_failed "no installer went to the launcher"
  fi
  echo "run.sh: the tray program ended with status $status"
  [ "$status" = 0 ] || pc_console
  echo "run.sh: the tray program's log: $LOG_DIR/Zelnor Windows Server-0.log (lines of p$host); its console: $PC_CONSOLE"
  finish "$status"
fi
# Waits for the tray program's start and says so.
await_start() {
  if await_line "$STARTED" 90; then
    echo "run.sh: the core runs in $HOST_NAME (pid $host); its full log: $LOG_DIR/Zelnor Windows Server-0.log (lines of p$host)"
    grep "^ZELNOR_PC_DEMO: notice" "$HOST_OUT" | sed 's/^ZELNOR_PC_DEMO: /run.sh: the ticker shows a /' || true
  else
    demo_failed "the core did not start: $(tail -3 "$HOST_OUT")"
    pc_console
  fi
}
# The tray program's lines of the Google form, and what the core and the fake saw of it.
google_report() {
  grep "^ZELNOR_PC_DEMO: google: \(status\|signed in\|the sign-in failed\)" "$HOST_OUT" |
    sed 's/^ZELNOR_PC_DEMO: google: /run.sh: the Google form: /' || true
  oauth_requests
  # The core's XMPP states and Google notifications: time and text.
  host_log | grep -a "XMPP state\|Type: ZELNOR_NOTI_TYPE_GOOGLE" |
    sed 's/^\[[0-9-]* \([0-9:]*\)\] .*\]\[[^]]*\] */run.sh: the core (\1): /' | tail -8 || true
}
# Clicks what the tray program's line "google: $1 at X,Y" names.
click_at() {
  local at cx cy
  at=$(sed -n "s/^ZELNOR_PC_DEMO: google: $1 at \([0-9-]*,[0-9-]*\).*/\1/p" "$HOST_OUT" | tail -1)
  IFS=, read -r cx cy <<<"$at"
  echo "run.sh: clicking the $1 at $cx,$cy"
  click_xy "$cx" "$cy"
}
# The Google sign-in from the Login button: run.sh opens the Google form (with "auto" it also
# ticks "Sign in automatically") and clicks Login as a user would; the sign-in window shows the
# fake's page, which approves at once (with --interactive it asks you), and its code goes to
# the token grant, the user information and the core's sign-in. Fails when no sign-in came
# (with --interactive, a Deny is an answer too).
sign_in_from_form() {
  if ! await_line "^ZELNOR_PC_DEMO: google: Google button at" 20; then
    demo_failed "the window did not show its Google button: $(tail -3 "$HOST_OUT")"
    pc_console
    return 1
  fi
  click_at "Google button"
  if ! await_line "^ZELNOR_PC_DEMO: google: Login button at" 10; then
    demo_failed "the Google form did not show its Login button"
    return 1
  fi
  if grep -q "^ZELNOR_PC_DEMO: google: Login button at.*disabled" "$HOST_OUT"; then
    demo_failed "Login is disabled: the program counts the PC as offline${offline:+ ($offline)}"
    return 1
  fi
  [ "${1:-}" = auto ] && click_at "Sign in automatically check"
  click_at "Login button"
  local limit=45
  if [ "$interactive" = 1 ]; then
    echo "run.sh: the sign-in window asks: click Allow there (or Deny); run.sh waits up to 10 minutes"
    limit=600
  fi
  await_line "^ZELNOR_PC_DEMO: google: \(signed in\|the sign-in failed\)" "$limit" || true
  grep "^ZELNOR_PC_DEMO: google: the sign-in browser" "$HOST_OUT" | sed 's/^ZELNOR_PC_DEMO: google: /run.sh: /' || true
  sleep 0.5
  grep -q "^ZELNOR_PC_DEMO: google: signed in" "$HOST_OUT" && return 0
  if ! grep -q "^ZELNOR_PC_DEMO: google: the sign-in failed" "$HOST_OUT"; then
    demo_failed "no result of the sign-in came"
  elif [ "$interactive" = 1 ]; then
    echo "run.sh: the sign-in failed (denied in the sign-in window?)"
    return 0
  else
    demo_failed "the sign-in failed"
  fi
  pc_console
  return 1
}
# SIGTERM to the tray program and its orderly exit (the core stopped, the program ended).
end_tray_program() {
  if kill -0 "$host" 2>/dev/null; then
    echo "run.sh: SIGTERM to the tray program (pid $host)"
    kill -TERM "$host" 2>/dev/null || true
  fi
  status=0
  await_end "$host" 60 || status=$?
  host_log | grep -a "ZelnorCore_Cleanup\|Zelnor UI End" | tail -3 | sed 's/^/run.sh: exit: /' || true
  echo "run.sh: the tray program ended with status $status"
  [ "$status" = 0 ] || pc_console
}

await_start
# The demo server's notices scroll in the ticker; the fall-back notice alone means none came.
if [ "$demo_server" = 1 ] && grep -q "$STARTED" "$HOST_OUT" && ! grep -q "^ZELNOR_PC_DEMO: notice (" "$HOST_OUT"; then
  demo_failed "the ticker shows only the fall-back notice: the program read no notice list${offline:+ (it counts the PC as offline: $offline)}"
fi
if [ "$google" = 1 ] && grep -q "$STARTED" "$HOST_OUT"; then
  sign_in_from_form || true
  google_report
fi
# With --tunnel, a user has signed in once with "Sign in automatically" ticked: this start
# does that and ends, and the next start signs in by itself.
signed_in_once=0
if [ "$tunnel" = 1 ] && grep -q "$STARTED" "$HOST_OUT"; then
  echo "run.sh: tunnel: a first start signs in from the Login button, with \"Sign in automatically\" ticked"
  if sign_in_from_form auto; then signed_in_once=1; fi
  google_report
  if [ "$signed_in_once" = 1 ]; then
    end_tray_program
    [ "$status" = 0 ] || demo_failed "tunnel: the first start ended with status $status"
    oauth_requests
    start_tray_program
    await_start
  fi
fi

# A simulated tablet finds the PC, opens its five connections, is admitted with the connection
# code, describes itself, reads the PC's displays, binds to display 0 (with --virtual-display
# display 1, the virtual monitor), starts, shows the display page and streams (decoding every
# frame). It asks for sound: a 1 kHz tone plays for 3 seconds while the pointer crosses from an
# arrow window into a wait window on that display. Then sound off, and it leaves.
# A second run is admitted again, taps the middle of its display, types a word, presses Caps
# Lock (waiting until the PC reports it on) and again (until off), then leaves. The X probe of
# that run is a full-screen window that would hide the cursor windows, so it comes only then.
PNG=${ZELNOR_RUN_PNG:-$PWD/build/release/tablet-last-picture.png}
CURSOR_PNG=${ZELNOR_RUN_CURSOR_PNG:-$PWD/build/release/tablet-last-cursor.png}
COMMON=(--discover-to 127.0.0.1 --timeout 1000 --name "run.sh tablet" --code 1234 --monitor "$MONITOR" --client-extra 4)
ADMIT="discover,connect,certify,confirm,setdevice,srvinfo,resolution,start,view:1"
if [ "$tunnel" = 1 ]; then
  # The tray program signs in at start (the form shows the core's notification 256, or 257
  # when it failed), then the tablet comes through the tunnel: signs in, finds the PC, opens
  # streams 0 and 1, is admitted with the code and streams display $MONITOR.
  [ "$signed_in_once" = 1 ] && grep -q "$STARTED" "$HOST_OUT" && await_line "^ZELNOR_PC_DEMO: google: \(signed in\|the sign-in failed\)" 45 || true
  [ "$signed_in_once" = 1 ] && google_report
  if [ "$signed_in_once" = 0 ] || ! grep -q "$STARTED" "$HOST_OUT"; then
    : # told above
  elif grep -q "^ZELNOR_PC_DEMO: google: signed in" "$HOST_OUT"; then
    echo "run.sh: tunnel: the PC signed in as $TUNNEL_ACCOUNT/zelnor"
    TUN_PNG=${ZELNOR_RUN_PNG:-$PWD/build/release/tablet-last-picture.png}
    TUN_OUT=$xmppdir/tablet.out
    : >"$TUN_OUT"
    TABLET_SIM_TOKEN=$TUNNEL_TOKEN "$BIN/tablet_sim" --tunnel "$TUNNEL_ACCOUNT" --timeout 5000 \
      --name "run.sh tunnel tablet" --code 1234 --monitor "$MONITOR" --client-extra 4 --png "$TUN_PNG" \
      --steps "connect,certify,confirm,setdevice,srvinfo,resolution,start,view:1,frames:30:10,stop" >"$TUN_OUT" 2>&1 &
    tuntablet=$!
    tail -f --pid="$tuntablet" "$TUN_OUT" &
    if await_end "$tuntablet" 180; then ok=1; else ok=0; fi
    sleep 0.2
    stage() { if grep -q "$2" "$3"; then echo "run.sh: tunnel: $1"; else echo "run.sh: tunnel: $1 -- not seen"; fi; }
    stage "the tablet signed in as $TUNNEL_ACCOUNT/tablet" "tablet_sim: tunnel: signed in as" "$TUN_OUT"
    stage "the tablet found the PC" "tablet_sim: tunnel: found the PC" "$TUN_OUT"
    stage "stream 0 open" "tablet_sim: tunnel: stream 0 open" "$TUN_OUT"
    stage "stream 1 open" "tablet_sim: tunnel: stream 1 open" "$TUN_OUT"
    stage "READY" "tablet_sim: tunnel: READY" "$TUN_OUT"
    stage "admitted" "confirm: ok" "$TUN_OUT"
    stage "started" "start: ok" "$TUN_OUT"
    report=$(grep "tablet_sim: video:" "$TUN_OUT" | tail -1 || true)
    if [ -n "$report" ]; then
      echo "run.sh: tunnel: the tablet received $(sed -n 's/.* frames=\([0-9]*\).*/\1/p' <<<"$report") frames ($(sed -n 's/.* fps=\([0-9.]*\).*/\1/p' <<<"$report") frames per second); its last picture: $TUN_PNG"
    fi
    [ "$ok" = 1 ] || { demo_failed "the tunnel tablet failed (see above)"; pc_console; }
  else
    demo_failed "tunnel: the PC did not sign in at its next start"
    pc_console
  fi
elif [ -n "$usb" ] && grep -q "$STARTED" "$HOST_OUT"; then
  usb_report "the core" "ADB Device Connected\|iOS Device Attached" host_log
  [ "$ok" = 1 ] || { demo_failed "the USB tablet failed (see above)"; pc_console; }
elif [ "$google" = 0 ] && grep -q "$STARTED" "$HOST_OUT"; then
  echo "run.sh: a simulated tablet connects and streams display $MONITOR, with sound and cursor"
  cursor_windows_start
  TABLET_OUT=$(mktemp)
  "$BIN/tablet_sim" "${COMMON[@]}" --png "$PNG" --cursor-png "$CURSOR_PNG" \
    --steps "$ADMIT,frames:1:10,sound:on,wait:3,sounds:1:5,sound:off,cursors:1:5,stop" >"$TABLET_OUT" 2>&1 &
  tablet=$!
  tail -f --pid="$tablet" "$TABLET_OUT" &
  await_in "$TABLET_OUT" "^tablet_sim: sound:on: " "$tablet" 120 || true
  if grep -q "^tablet_sim: sound:on: ok" "$TABLET_OUT"; then
    # The tone, for 3 seconds, while the pointer goes from the arrow window into the wait window
    # and moves on there (the tablet keeps the last image: the wait cursor).
    tone_on 3
    cursor_sweep
    tone_off
  fi
  if await_end "$tablet" 180; then ok=1; else ok=0; fi
  # Lets tail print the last lines before the summary.
  sleep 0.2
  cursor_windows_stop
  [ "$ok" = 1 ] || { demo_failed "the simulated tablet failed (see above)"; pc_console; }
  video_report "$TABLET_OUT" "$PNG"
  cursor_report "$TABLET_OUT"
  sound_report "$TABLET_OUT"
  rm -f "$TABLET_OUT"

  # The core switches the virtual monitor off when its last tablet leaves: plug it in again
  # for the second run.
  if [ -n "$vdisp" ]; then
    kill "$vdisp" 2>/dev/null; await_end "$vdisp" 10 2>/dev/null || true
    VD_OUT=$(mktemp)
    "$BIN/nxvdr_displayport" --connect 1280x800 >"$VD_OUT" 2>&1 &
    vdisp=$!
    await_in "$VD_OUT" "^ready" "$vdisp" 30 ||
      { demo_failed "the virtual display did not start again: $(tail -3 "$VD_OUT")"; vdisp=""; }
    rm -f "$VD_OUT"
  fi

  start_probe
  echo "run.sh: the tablet connects again and sends input"
  TABLET_OUT=$(mktemp)
  "$BIN/tablet_sim" "${COMMON[@]}" --video --steps "$ADMIT,tap:$TAP,type:$WORD,caps,keys:1xx,caps,keys:0xx,stop" \
    >"$TABLET_OUT" 2>&1 &
  tablet=$!
  tail -f --pid="$tablet" "$TABLET_OUT" &
  if ! await_end "$tablet" 180; then
    demo_failed "the simulated tablet's input failed (see above)"
    pc_console
  fi
  sleep 0.2
  input_report "$TABLET_OUT"
  rm -f "$TABLET_OUT"
fi

# The tray program: what its window showed of the connections, its pictures, then SIGTERM
# and its orderly exit.
host_log | grep -a "START" | sed 's/^/run.sh: START: /' | tail -8 || true
grep "^ZELNOR_PC_DEMO: connected time " "$HOST_OUT" | tail -1 | sed 's/^ZELNOR_PC_DEMO: /run.sh: the window showed the /' || true
grep "^ZELNOR_PC_DEMO: data use " "$HOST_OUT" | tail -1 | sed 's/^ZELNOR_PC_DEMO: /run.sh: the window showed the /' || true
ls "$PC_DEMO_DIR"/*.png 2>/dev/null | sed 's/^/run.sh: picture of the window: /' || true
if [ -n "$run_for" ]; then sleep "$run_for"; fi
end_tray_program
# The sign-out at the exit reaches the fake too.
[ "$signin" = 1 ] && oauth_requests
rm -f "$HOST_OUT"
echo "run.sh: the core's full log: $LOG_DIR/Zelnor Windows Server-0.log (lines of p$host); the tray program's console: $PC_CONSOLE"
finish "$status"
