#!/usr/bin/env bash
# Longer fuzzing by hand: builds the libFuzzer targets (clang) and runs one of them.
#   scripts/fuzz.sh                      lists the targets
#   scripts/fuzz.sh NAME [SECONDS]       runs NAME (default 600 s); new inputs go to build/fuzz/corpus-NAME,
#                                        crashes to build/fuzz/artifacts-NAME/
# Worth keeping: copy an input that found a fault into fuzz/corpus/<name>/ with its fix.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELNOR_BUILD_FUZZ=ON -DZELNOR_BUILD_TESTS=OFF -DZELNOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target fuzzers

if [ $# -eq 0 ]; then
  echo "fuzz targets:"; ls fuzz/corpus
  exit 0
fi
name=$1; seconds=${2:-600}
target=build/fuzz/bin/${name}_fuzz
[ -x "$target" ] || { echo "fuzz.sh: no target $name (see: scripts/fuzz.sh)" >&2; exit 2; }
mkdir -p "build/fuzz/corpus-$name" "build/fuzz/artifacts-$name"
exec "$target" -max_total_time="$seconds" -artifact_prefix="build/fuzz/artifacts-$name/" \
  "build/fuzz/corpus-$name" "fuzz/corpus/$name"
