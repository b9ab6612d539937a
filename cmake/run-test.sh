#!/bin/sh
# Runs one test binary in a fresh sandbox: its own settings home, data (log) folder and
# runtime folder, emptied before every run.
#   run-test.sh <sandbox-dir> <command> [args...]
set -eu
sandbox=$1; shift
rm -rf "$sandbox"
mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/run"
export ZELNOR_HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" ZELNOR_RUNTIME_DIR="$sandbox/run"
export ZELNOR_TEST_SANDBOX="$sandbox"
exec "$@"
