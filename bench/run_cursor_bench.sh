#!/usr/bin/env bash
# Cursor latency on the Xorg dummy server and the cursor thread's CPU.
#
#   bench/run_cursor_bench.sh
#
# What it does, in one run of about a minute:
#   - installs what is missing (scripts/install-deps.sh) and builds cursor_latency_bench into
#     build/cursor-bench (BENCH_BUILD_DIR to change it); its X scene comes from the test
#     fixtures, so this is a plain build with the test suite, without sanitizers;
#   - starts a private Xorg dummy server;
#   - runs cursor_latency_bench (the core and a simulated tablet in one process, in a network
#     namespace of its own since the protocol's ports are fixed): CHANGES times, after a random
#     pause, the window under the pointer changes from the arrow to the watch and the pointer
#     moves one pixel (a change without a move is not reported); timed to the position packet
#     with the new kind (target p50 <= 30 ms) and to the first image packet (target p50 <= 60 ms);
#     the way back to the arrow is timed too. Then the cursor thread's CPU for CPU_SECONDS each
#     while the pointer moves over the watch, rests on it, and moves over the arrow.
# Printed: "cursor_bench:" key=value lines and a table. Nothing is asserted. Everything it starts
# is stopped on exit. LOG_LEVEL=0 silences the core's log.
set -euo pipefail
cd "$(dirname "$0")/.."

CHANGES=${CHANGES:-200}
CPU_SECONDS=${CPU_SECONDS:-5}
LOG_LEVEL=${LOG_LEVEL:-}
BUILD=${BENCH_BUILD_DIR:-build/cursor-bench}

./scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELNOR_SANITIZE= >/dev/null
cmake --build "$BUILD" --target cursor_latency_bench >/dev/null
BIN=$(cd "$BUILD" && pwd)/bin

. bench/bench_env.sh
bench=""
bench_setup bench
bench_start_xorg
echo "run_cursor_bench: Xorg dummy $DISPLAY, $CHANGES changes, $CPU_SECONDS s per CPU phase"

bench_sandbox

bench_run run_cursor_bench cursor_bench "$BIN/cursor_latency_bench" --changes "$CHANGES" \
  --cpu-seconds "$CPU_SECONDS" ${LOG_LEVEL:+--log-level "$LOG_LEVEL"}
