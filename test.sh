#!/usr/bin/env bash
# Builds and runs the whole test suite: installs what is missing, then
#   1. gcc, ASan+UBSan, every test (unit, integration, e2e);
#   2. gcc, TSan, the tests labelled tsan;
#   3. clang, libFuzzer targets, each run 10 s from its committed corpus.
# Benchmarks are built (stage 1), not run. The next stage's build starts, at the lowest CPU
# priority, while a stage's tests run: the tests wait on timers and peers much of the time, and
# the build takes only the CPU they leave. Exits non-zero on any failure; the summary gives
# each step's wall time.
#   ./test.sh [asan|tsan|fuzz ...]    only the named stages
set -euo pipefail
cd "$(dirname "$0")"

# Wall time of each step, printed at the end (also after a failure).
timings=()
step_start=0
step() { step_start=$SECONDS; }
step_done() { timings+=("$(printf '%-24s %4d s' "$1" $((SECONDS - step_start)))"); }
summary() {
  local rc=$?
  printf '\n==== wall time per step ====\n'
  local t
  for t in "${timings[@]}"; do printf '  %s\n' "$t"; done
  printf '  %-24s %4d s\n' total "$SECONDS"
  [ $rc -eq 0 ] || printf '==== FAILED (exit %d) ====\n' "$rc"
}
# A build started beside the tests: its stage, process group, log and start.
bg_stage=""; bg_pid=""; bg_log=""; bg_start=0
stop_background() { [ -n "$bg_pid" ] && kill -- -"$bg_pid" 2>/dev/null; wait 2>/dev/null; bg_pid=""; }
trap 'stop_background; summary' EXIT

step
./scripts/install-deps.sh
step_done "install-deps"

JOBS=$(nproc)
# One compile more than cores: a core waiting on a file or a link gets the next one.
BUILD_JOBS=$((JOBS + 1))
# Most integration tests wait on timers, peers and servers more than they compute: three per
# core keep the cores busy (two left a third of the CPU idle on two cores).
TEST_JOBS=$((JOBS * 3))
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan fuzz)

# The configure and build commands of a stage, one per line.
build_commands() {
  case "$1" in
    asan)
      echo "cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELNOR_SANITIZE=asan"
      echo "cmake --build build/asan -j $BUILD_JOBS" ;;
    tsan)
      # Only the tests labelled tsan and what they link or run (tests_tsan).
      echo "cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELNOR_SANITIZE=tsan" \
        "-DZELNOR_TEST_LABEL=tsan -DZELNOR_BUILD_BENCH=OFF"
      echo "cmake --build build/tsan -j $BUILD_JOBS --target tests_tsan" ;;
    fuzz)
      echo "CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
        "-DZELNOR_BUILD_FUZZ=ON -DZELNOR_BUILD_TESTS=OFF -DZELNOR_BUILD_BENCH=OFF"
      echo "cmake --build build/fuzz -j $BUILD_JOBS --target fuzzers" ;;
  esac
}

# Builds a stage: finishes the one started beside the last tests, or builds it now.
build_stage() {
  step
  if [ "$bg_stage" = "$1" ]; then
    local rc=0
    wait "$bg_pid" || rc=$?
    bg_pid=""; bg_stage=""
    cat "$bg_log"
    timings+=("$(printf '%-24s %4d s' "$1 build (begun early)" $((SECONDS - bg_start)))")
    [ $rc -eq 0 ] || { echo "test.sh: the $1 build failed" >&2; exit $rc; }
    step_done "$1 build, rest"
  else
    eval "$(build_commands "$1")"
    step_done "$1 build"
  fi
}

# Starts the build of the stage after $1, if any, at the lowest priority in a process group of
# its own (stopped with it when this script ends early).
start_next_build() {
  local i
  for i in "${!stages[@]}"; do
    if [ "${stages[$i]}" = "$1" ] && [ $((i + 1)) -lt ${#stages[@]} ]; then
      bg_stage=${stages[$((i + 1))]}
      case "$bg_stage" in asan|tsan|fuzz) ;; *) bg_stage=""; return ;; esac
      mkdir -p build
      bg_log=build/$bg_stage-early-build.log
      bg_start=$SECONDS
      setsid nice -n 19 bash -ec "$(build_commands "$bg_stage")" >"$bg_log" 2>&1 &
      bg_pid=$!
      echo "test.sh: the $bg_stage build begins beside these tests (log: $bg_log)"
      return
    fi
  done
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

banner() { printf '\n==== %s ====\n' "$*"; }

for stage in "${stages[@]}"; do
  case "$stage" in
    asan)
      banner "ASan+UBSan build, all tests"
      build_stage asan
      start_next_build asan
      step
      (cd build/asan && ctest --output-on-failure -j "$TEST_JOBS")
      step_done "asan tests"
      ;;
    tsan)
      banner "TSan build, tests labelled tsan"
      build_stage tsan
      start_next_build tsan
      step
      (cd build/tsan && ctest --output-on-failure -j "$TEST_JOBS" -L tsan)
      step_done "tsan tests"
      ;;
    fuzz)
      banner "libFuzzer targets (clang), 10 s each"
      build_stage fuzz
      start_next_build fuzz
      step
      (cd build/fuzz && ctest --output-on-failure -j "$JOBS" -L fuzz)
      step_done "fuzz runs"
      ;;
    *)
      echo "test.sh: unknown stage '$stage' (asan, tsan or fuzz)" >&2
      exit 2
      ;;
  esac
done
banner "all stages passed: ${stages[*]}"
