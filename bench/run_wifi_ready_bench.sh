#!/usr/bin/env bash
# Time from a tablet's fifth connection to READY, next to a bare accept; prints the ratio.
# Builds Release and runs in a network namespace of its own (the protocol's ports are fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target wifi_ready_bench >/dev/null
out=$(mktemp)
export ZELNOR_HOME=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d) ZELNOR_RUNTIME_DIR=$(mktemp -d)
unshare -n sh -c 'ip link set lo up && exec "$0" --benchmark_format=json' build/bench/bin/wifi_ready_bench >"$out"
/usr/bin/python3 - "$out" <<'PY' 2>/dev/null || cat "$out"
import json, sys
b = {x["name"].split("/")[0]: x["real_time"] for x in json.load(open(sys.argv[1]))["benchmarks"]}
ready, bare = b["BM_FifthConnectToReady"], b["BM_BareAsioAccept"]
print(f"fifth connect -> READY: {ready:.1f} us; bare accept: {bare:.1f} us; ratio {ready / bare:.2f}")
PY
rm -f "$out"
