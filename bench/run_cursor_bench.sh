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

work=$(mktemp -d)
xdir="$work/xorg"
bench=""
cleanup() {
  [ -n "$bench" ] && kill -TERM "$bench" 2>/dev/null || true
  wait 2>/dev/null || true
  tests/fixtures/xorg_dummy/stop_xorg_dummy.sh "$xdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$(tests/fixtures/xorg_dummy/start_xorg_dummy.sh "$xdir" $$ | grep -E '^(DISPLAY|PID)=')"
export DISPLAY
echo "run_cursor_bench: Xorg dummy $DISPLAY, $CHANGES changes, $CPU_SECONDS s per CPU phase"

export ZELNOR_HOME="$work/home" XDG_DATA_HOME="$work/data" ZELNOR_RUNTIME_DIR="$work/run"
mkdir -p "$ZELNOR_HOME" "$XDG_DATA_HOME" "$ZELNOR_RUNTIME_DIR"

unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$BIN/cursor_latency_bench" --changes "$CHANGES" \
  --cpu-seconds "$CPU_SECONDS" ${LOG_LEVEL:+--log-level "$LOG_LEVEL"} >"$work/bench.out" 2>"$work/bench.err" &
bench=$!
if ! wait "$bench"; then
  bench=""
  echo "run_cursor_bench: cursor_latency_bench failed:" >&2
  cat "$work/bench.out" >&2
  tail -n 30 "$work/bench.err" >&2
  exit 1
fi
bench=""
grep '^cursor_bench:' "$work/bench.out"
sed -n '/^== /,$p' "$work/bench.out"
