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

svc=""
SVC_OUT=$(mktemp)
trap '[ -n "$svc" ] && kill "$svc" 2>/dev/null; wait 2>/dev/null; rm -f "$SVC_OUT"' EXIT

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

# The core's console output (its debug lines) goes to stderr; the same lines, time-stamped,
# go to the log files.
set +e
"$BIN/zelnor_host" "$@"
status=$?
set -e
echo "run.sh: debug log: $LOG_DIR/"
exit $status
