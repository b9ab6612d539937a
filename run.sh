#!/usr/bin/env bash
# Builds the system (Release) and runs it: the helper service nxvdrsvc, the virtual HID bus
# host nxvdrbus, the core library hosted by zelnor_host, and a simulated tablet that finds the
# PC, connects over Wi-Fi (loopback) once the core is up, streams the first display for a few
# seconds, decodes it and writes the last picture it decoded as a PNG file. Then the tablet
# taps a known point, types a word and presses Caps Lock twice: an invisible window
# (x_input_probe) records what the X server received, and the lock-key notifications the
# tablet got are shown byte for byte.
#   ./run.sh [--for SECONDS] [--virtual-display]
#     --for SECONDS      runs until Ctrl-C, or for the given time
#     --virtual-display  runs the virtual display driver's host with its monitor plugged in;
#                        the tablet is shown that monitor
# Without $DISPLAY it starts a private X display (1280x800) with something moving on it.
# The demo admits tablets with the connection code 1234.
set -euo pipefail
cd "$(dirname "$0")"
virtual=0; args=()
for a in "$@"; do if [ "$a" = "--virtual-display" ]; then virtual=1; else args+=("$a"); fi; done
set -- "${args[@]+"${args[@]}"}"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF -DZELNOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
BIN=$PWD/build/release/bin
# The X-side probe of the input demo is a test helper with a build of its own.
cmake -S tests/fixtures/x_input -B build/release/x_input -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release/x_input >/dev/null
PROBE=$PWD/build/release/x_input/x_input_probe

LOG_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/Quorvel/Zelnor Windows Server"

svc=""
xdir=""
SVC_OUT=$(mktemp)
host=""
painter=""
vdisp=""
vpainter=""
bus=""
probe=""
BUS_OUT=$(mktemp)
PROBE_OUT=$(mktemp)
# The clean-up runs every step: a process that has already gone must not end it (set -e).
trap 'set +e; [ -n "$host" ] && kill "$host" 2>/dev/null; [ -n "$svc" ] && kill "$svc" 2>/dev/null;
      [ -n "$probe" ] && kill "$probe" 2>/dev/null; [ -n "$bus" ] && kill "$bus" 2>/dev/null;
      [ -n "$vdisp" ] && kill "$vdisp" 2>/dev/null; [ -n "$vpainter" ] && kill "$vpainter" 2>/dev/null;
      [ -n "$painter" ] && kill "$painter" 2>/dev/null; wait 2>/dev/null;
      [ -n "$xdir" ] && tests/fixtures/xorg_dummy/stop_xorg_dummy.sh "$xdir" >/dev/null 2>&1;
      rm -f "$SVC_OUT" "$BUS_OUT" "$PROBE_OUT"' EXIT

# Without a display of its own, the system gets a private virtual X display (Xorg, dummy driver).
if [ -z "${DISPLAY:-}" ]; then
  xdir=$(mktemp -d)
  eval "$(tests/fixtures/xorg_dummy/start_xorg_dummy.sh "$xdir" $$ | grep '^DISPLAY=')"
  export DISPLAY
  xrandr --newmode 1280x800_run 71.71 1280 1328 1360 1440 800 803 807 830 -hsync +vsync
  xrandr --addmode DUMMY0 1280x800_run
  xrandr --output DUMMY0 --mode 1280x800_run --primary
  # The dummy server starts with xfree86 keycodes; the bus types evdev ones, as a desktop has.
  setxkbmap -rules evdev -model pc105 -layout us
  "$BIN/screen_painter" --mode small --fps 30 >/dev/null &
  painter=$!
  echo "run.sh: private X display $DISPLAY (Xorg with the dummy driver, 1280x800, something moving on it)"
fi

# The virtual display: its host serves \\.\NXVDRWDDM and shows the monitor NXVDRWDDM right
# of the primary (a dummy output, or a RandR monitor over a wider screen).
MONITOR=0
if [ "$virtual" = 1 ]; then
  VD_OUT=$(mktemp)
  "$BIN/nxvdr_displayport" --connect 1280x800 >"$VD_OUT" 2>&1 &
  vdisp=$!
  until grep -q "^ready" "$VD_OUT" || ! kill -0 "$vdisp" 2>/dev/null; do sleep 0.05; done
  if grep -q "^ready" "$VD_OUT"; then
    echo "run.sh: virtual display NXVDRWDDM plugged in (nxvdr_displayport, pid $vdisp)"; MONITOR=1
    # On the private display, something moves on the virtual monitor too (right of the
    # 1280x800 primary).
    if [ -n "$xdir" ]; then
      "$BIN/screen_painter" --mode small --fps 30 --x 1280 --y 0 --width 1280 --height 800 >/dev/null &
      vpainter=$!
    fi
  else
    echo "run.sh: the virtual display did not start: $(cat "$VD_OUT")"; vdisp=""
  fi
  rm -f "$VD_OUT"
fi

# The helper service: started here unless one already runs for this user.
"$BIN/nxvdrsvc" >"$SVC_OUT" 2>&1 &
svc=$!
until grep -q "listening on" "$SVC_OUT" || ! kill -0 "$svc" 2>/dev/null; do sleep 0.05; done
if grep -q "listening on" "$SVC_OUT"; then
  echo "run.sh: helper service nxvdrsvc started (pid $svc)"
else
  echo "run.sh: $(cat "$SVC_OUT")"
  svc=""
fi

# The virtual HID bus: the core opens it at start-up, so its host comes first.
"$BIN/nxvdrbus" >"$BUS_OUT" 2>&1 &
bus=$!
until grep -q "^READY" "$BUS_OUT" || ! kill -0 "$bus" 2>/dev/null; do sleep 0.05; done
if grep -q "^READY" "$BUS_OUT"; then
  echo "run.sh: virtual HID bus nxvdrbus started (pid $bus)"
else
  echo "run.sh: the virtual HID bus did not start: $(cat "$BUS_OUT")"; bus=""
fi

# An invisible window over the screen takes the focus and records the keys and clicks that
# reach the X server.
"$PROBE" --invisible >"$PROBE_OUT" 2>&1 &
probe=$!
until grep -q "^READY" "$PROBE_OUT" || ! kill -0 "$probe" 2>/dev/null; do sleep 0.05; done
grep -q "^READY" "$PROBE_OUT" || { echo "run.sh: the X probe did not start: $(cat "$PROBE_OUT")"; probe=""; }

# The core, hosted by zelnor_host; its console output (the debug lines) goes to stderr, the
# same lines time-stamped to the log files.
HOST_OUT=$(mktemp)
"$BIN/zelnor_host" --auto-code 1234 "$@" > >(tee "$HOST_OUT") &
host=$!
until grep -q "core started" "$HOST_OUT" || ! kill -0 "$host" 2>/dev/null; do sleep 0.05; done

# A simulated tablet finds the PC, opens its five connections, is admitted with the connection
# code, describes itself, reads the PC's displays, binds to display 0 (with --virtual-display
# display 1, the virtual monitor), starts, shows the display page, streams for 3 seconds
# (decoding every frame), taps the middle of its display, types a word, presses Caps Lock
# (waiting until the PC reports it on) and again (until off), then leaves.
PNG=${ZELNOR_RUN_PNG:-$PWD/build/release/tablet-last-picture.png}
TAP=640,400
WORD=hello
if grep -q "core started" "$HOST_OUT"; then
  echo "run.sh: a simulated tablet connects and streams display $MONITOR"
  TABLET_OUT=$(mktemp)
  if "$BIN/tablet_sim" --discover-to 127.0.0.1 --timeout 1000 --name "run.sh tablet" --code 1234 \
       --monitor "$MONITOR" --client-extra 4 --png "$PNG" \
       --steps "discover,connect,certify,confirm,setdevice,srvinfo,resolution,start,view:1,frames:1:10,wait:3,tap:$TAP,type:$WORD,caps,keys:1xx,caps,keys:0xx,stop" |
       tee "$TABLET_OUT"; then
    report=$(grep "tablet_sim: video:" "$TABLET_OUT" | tail -1)
    frames=$(sed -n 's/.* frames=\([0-9]*\).*/\1/p' <<<"$report")
    fps=$(sed -n 's/.* fps=\([0-9.]*\).*/\1/p' <<<"$report")
    echo "run.sh: the tablet received $frames frames ($fps frames per second); its last picture: $PNG"
  else
    echo "run.sh: the simulated tablet failed (see above)"
  fi
  # What the X server received, against what the tablet meant.
  if [ -n "$probe" ]; then
    kill "$probe" 2>/dev/null; wait "$probe" 2>/dev/null || true; probe=""
    expected=$(sed -n 's/.*tap:[0-9,]*: ok: .*(desktop \([0-9-]*,[0-9-]*\)).*/\1/p' "$TABLET_OUT")
    landed=$(sed -n 's/^x_input: button 1 at \([0-9-]*,[0-9-]*\)$/\1/p' "$PROBE_OUT" | head -1)
    typed=$(sed -n 's/^x_input: text="\(.*\)"$/\1/p' "$PROBE_OUT")
    echo "run.sh: tap landed at ${landed:-nowhere}, expected ${expected:-?}$([ -n "$landed" ] && [ "$landed" = "$expected" ] && echo " (right pixel)")"
    echo "run.sh: typed \"$WORD\", the X server received \"$typed\""
  fi
  grep "tablet_sim: key-changed" "$TABLET_OUT" | while read -r _ _ states; do
    echo "run.sh: SRV_KEY_CHANGED ${states#*bytes=} (${states% bytes=*})"
  done
  rm -f "$TABLET_OUT"
fi

set +e
wait "$host"
status=$?
set -e
rm -f "$HOST_OUT"
echo "run.sh: debug log: $LOG_DIR/"
exit $status
