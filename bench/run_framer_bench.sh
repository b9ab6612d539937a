#!/usr/bin/env bash
# Framer throughput over a mix of large frames and small packets in 64 KiB reads, next to a
# memcpy of the same reads; prints both in MB/s and their ratio. Builds Release.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target framer_bench >/dev/null
out=$(mktemp)
build/bench/bin/framer_bench --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@" >"$out"
/usr/bin/python3 - "$out" <<'PY' 2>/dev/null || cat "$out"
import json, sys
b = {x["run_name"]: x["bytes_per_second"] / 1e6
     for x in json.load(open(sys.argv[1]))["benchmarks"] if x.get("aggregate_name") == "median"}
framer, copy = b["BM_Framer"], b["BM_Memcpy"]
print(f"framer: {framer:.0f} MB/s; memcpy of the same reads: {copy:.0f} MB/s; framer/memcpy {framer / copy:.3f}")
PY
rm -f "$out"
