#!/usr/bin/env bash
# Input latency on the Xorg dummy server: a simulated tablet's absolute-mouse packet until an X
# client sees the pointer move, against a direct XTEST client and `xdotool mousemove`.
#
#   bench/run_input_bench.sh
#
# What it does, in one run of about half a minute:
#   - installs what is missing (scripts/install-deps.sh), builds Release into build/bench
#     (BENCH_BUILD_DIR to change it);
#   - starts a private Xorg dummy server and sets DUMMY0 to 1920x1080;
#   - runs input_latency_bench (the core, the bus host and a simulated tablet in one process, in
#     a network namespace of its own since the protocol's ports are fixed): MOVES moves each of
#       ours:    the tablet's packet -> core -> virtual HID bus -> XTEST, seen as XInput2 raw motion;
#       floor:   a direct XTEST client making the same moves, seen by the same X client;
#       xdotool: one `xdotool mousemove` per move (process start included), when installed; it
#                warps the pointer, which makes XInput2 motion but no raw motion;
#     ours every INTERVAL_MS, the floor's halfway between, one move in flight at a time;
#     first idle (the tablet bound to the display, nothing streamed), then while the display is
#     streamed to the tablet at 1920x1080 with a fully changing picture (screen_painter, 30 fps).
# Printed: p50, p99, average and worst per path, ours over the floor, ours split by hop (the
# core's hand-over to the bus and the bus host's own record stamps), and the targets (p50 <= 1 ms
# and p99 <= 5 ms idle, p50 <= 2 ms streaming); a missed target names the slowest hop.
# MOVES, XDOTOOL_MOVES and INTERVAL_MS change the counts and the pace; LOG_LEVEL=0 silences the
# core's log (by default it writes a trace line per button-up move). Nothing is asserted. Everything it starts is
# stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

MOVES=${MOVES:-1000}
XDOTOOL_MOVES=${XDOTOOL_MOVES:-$MOVES}
INTERVAL_MS=${INTERVAL_MS:-8}  # between two of our moves (a tablet reporting at 125 Hz)
LOG_LEVEL=${LOG_LEVEL:-}       # the core's log level for the run (0: none); empty: the core's own
BUILD=${BENCH_BUILD_DIR:-build/bench}

./scripts/install-deps.sh
command -v xdotool >/dev/null 2>&1 || echo "run_input_bench: xdotool is not installed; its rows are skipped"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target input_latency_bench screen_painter >/dev/null
BIN=$(cd "$BUILD" && pwd)/bin

. bench/bench_env.sh
bench=""
bench_setup bench
bench_start_xorg
bench_mode_1080p
echo "run_input_bench: Xorg dummy $DISPLAY at $(bench_screen_size)," \
  "$MOVES moves per path and phase"

bench_sandbox

bench_run run_input_bench input_bench "$BIN/input_latency_bench" --moves "$MOVES" \
  --xdotool-moves "$XDOTOOL_MOVES" --interval-ms "$INTERVAL_MS" ${LOG_LEVEL:+--log-level "$LOG_LEVEL"} \
  --painter "$BIN/screen_painter"
