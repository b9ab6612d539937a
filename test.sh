#!/usr/bin/env bash
# Builds and runs the whole test suite: installs what is missing, then
#   1. clang, ASan+UBSan, every test (unit, integration, e2e): clang builds it in less than half
#      the time gcc takes, which keeps the suite within 30 minutes on two cores;
#   2. clang, TSan, the tests labelled tsan: the threaded core, the platform layer, the drivers
#      and the tools with their tests. Only tests of threaded code carry the label (code that
#      starts threads, or a test that drives it from several). gcc built this tree until the
#      suite outgrew its 30 minutes on two cores; clang builds it in about 0.7 of gcc's time.
#      gcc stays the product's compiler: run.sh builds with it, and
#      scripts/check-run-modes.sh runs that build before a change to run.sh is handed in;
#   3. the libFuzzer targets, each run 10 s from its committed corpus. They come from stage 1's
#      tree, where they and the libraries they link carry libFuzzer's instrumentation (a tree
#      of their own took longer to build than that costs; the instrumentation on every file
#      made the ASan build a sixth slower).
# Benchmarks are built (stage 1), not run. Exits non-zero on any failure; the summary gives
# each step's wall time.
#
# What keeps it within budget (30 minutes on two cores; measure with
# `CCACHE_DISABLE=1 taskset -c 0,1 ./test.sh` on a clean clone), and holds for every new program:
#   - logic in Qt-free libraries, Qt in a thin window layer; tsan-labelled programs Qt-free;
#   - one test program per area, split into PARTS (cmake/ZelnorTesting.cmake) when it mostly
#     waits; a program of several files compiles as one unit; the tests' precompiled headers;
#   - libraries and tools compile eight files per unit (cmake/ZelnorUnity.cmake): a clash of
#     two files' helpers is mended by a rename or by leaving the file out of the units;
#   - helpers that several programs use built once (test libraries, tests/support);
#   - no real-second waits where a period can be injected;
#   - one X server, PulseAudio or XMPP server per e2e program, not per case;
#   - the longest tests start first (ZELNOR_TEST_COSTS), three tests per core.
#   ./test.sh [asan|tsan|fuzz ...]    only the named stages
set -euo pipefail
cd "$(dirname "$0")"

# Wall time of each step, printed at the end (also after a failure).
timings=()
step_start=0
step() { step_start=$SECONDS; }
step_done() { timings+=("$(printf '%-24s %4d s' "$1" $((SECONDS - step_start)))"); }
# The test stages' output is kept (build/<tree>/ctest.log). After a failure the summary repeats
# what each failing case said, so the end of the output alone shows which case failed and why.
ctest_log=""
failure_digest() {
  [ -n "$ctest_log" ] && [ -f "$ctest_log" ] || return 0
  printf '\n==== what failed (from %s) ====\n' "$ctest_log"
  awk '
    /^\[  FAILED  \] [^0-9]/ && !seen[$0]++ { print; next }
    /: Failure$/ || /runtime error:/ || /ERROR: [A-Za-z]+Sanitizer/ { left = 8 }
    /^SUMMARY: / || /\*\*\*Timeout/ || /\*\*\*Failed/ || /\(Failed\)|\(Timeout\)|\(Subprocess/ { print; next }
    left > 0 { print; left-- }
  ' "$ctest_log" | cut -c1-300 | head -n 120
}
summary() {
  local rc=$?
  [ $rc -eq 0 ] || failure_digest
  printf '\n==== wall time per step ====\n'
  local t
  for t in "${timings[@]}"; do printf '  %s\n' "$t"; done
  printf '  %-24s %4d s\n' total "$SECONDS"
  [ $rc -eq 0 ] || printf '==== FAILED (exit %d) ====\n' "$rc"
}
trap summary EXIT

step
./scripts/install-deps.sh
step_done "install-deps"

JOBS=$(scripts/usable-cores.sh)
echo "test.sh: $JOBS cores ($(nproc) CPUs)"
# The three stages' trees take about 9 GiB (the ASan test programs alone 6): a full disk would
# otherwise show only as a compiler's "No space left on device" part way through.
free_gib=$(( $(df -Pk . | awk 'NR == 2 { print $4 }') / 1048576 ))
if [ "$free_gib" -lt 10 ]; then
  echo "test.sh: warning: only $free_gib GiB free on this disk; the build trees need about 9 GiB" >&2
fi
# One compile more than cores: a core waiting on a file or a link gets the next one.
BUILD_JOBS=$((JOBS + 1))
# Most integration tests wait on timers, peers and servers more than they compute: three per
# core keep the cores busy (two left a third of the CPU idle on two cores).
TEST_JOBS=$((JOBS * 3))
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan fuzz)

# The sanitizers' options are each test's own (cmake/run-test.sh): the same in a run by hand.

banner() { printf '\n==== %s ====\n' "$*"; }
# Stage 1's tree, also instrumented for libFuzzer (its targets are stage 3's).
configure_asan() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELNOR_SANITIZE=asan \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZELNOR_BUILD_FUZZ=ON
}

for stage in "${stages[@]}"; do
  case "$stage" in
    asan)
      banner "ASan+UBSan build (clang), all tests"
      step
      configure_asan
      cmake --build build/asan -j "$BUILD_JOBS"
      step_done "asan build"
      step
      ctest_log=$PWD/build/asan/ctest.log
      (cd build/asan && ctest --output-on-failure -j "$TEST_JOBS" -LE fuzz) 2>&1 | tee "$ctest_log"
      step_done "asan tests"
      ;;
    tsan)
      # Only the tests labelled tsan and what they link or run (tests_tsan).
      banner "TSan build (clang), tests labelled tsan"
      step
      cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELNOR_SANITIZE=tsan \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DZELNOR_TEST_LABEL=tsan -DZELNOR_BUILD_BENCH=OFF
      cmake --build build/tsan -j "$BUILD_JOBS" --target tests_tsan
      step_done "tsan build"
      step
      ctest_log=$PWD/build/tsan/ctest.log
      (cd build/tsan && ctest --output-on-failure -j "$TEST_JOBS" -L tsan) 2>&1 | tee "$ctest_log"
      step_done "tsan tests"
      ;;
    fuzz)
      banner "libFuzzer targets (clang, ASan+UBSan), 10 s each"
      step
      configure_asan
      cmake --build build/asan -j "$BUILD_JOBS" --target fuzzers
      step_done "fuzz build"
      step
      ctest_log=$PWD/build/asan/ctest-fuzz.log
      (cd build/asan && ctest --output-on-failure -j "$JOBS" -L fuzz) 2>&1 | tee "$ctest_log"
      step_done "fuzz runs"
      ;;
    *)
      echo "test.sh: unknown stage '$stage' (asan, tsan or fuzz)" >&2
      exit 2
      ;;
  esac
done
banner "all stages passed: ${stages[*]}"
