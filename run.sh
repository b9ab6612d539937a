#!/usr/bin/env bash
# Builds the system (Release) and runs it: the helper service nxvdrsvc and the core library
# hosted by zelnor_host, with the core's debug log shown as it is written.
#   ./run.sh [--for SECONDS]    runs until Ctrl-C, or for the given time
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF -DZELNOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
BIN=$PWD/build/release/bin

LOG_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/Quorvel/Zelnor Windows Server"
mkdir -p "$LOG_DIR"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The helper service: started here unless one already runs for this user.
SVC_LOG=$(mktemp)
"$BIN/nxvdrsvc" >"$SVC_LOG" 2>&1 &
svc=$!
sleep 0.2
if kill -0 "$svc" 2>/dev/null; then
  pids+=("$svc")
  echo "run.sh: helper service nxvdrsvc started (pid $svc)"
else
  echo "run.sh: using the helper service already running ($(head -n1 "$SVC_LOG"))"
fi

# Show the debug log as the core writes it.
touch "$LOG_DIR/Zelnor Windows Server-0.log"
tail -q -n 0 -F "$LOG_DIR/Zelnor Windows Server-0.log" "$LOG_DIR/Zelnor Windows Server-1.log" 2>/dev/null &
pids+=($!)

set +e
"$BIN/zelnor_host" "$@"
status=$?
set -e
sleep 0.3  # let the last log lines through
exit $status
