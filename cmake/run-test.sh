#!/bin/sh
# Runs one test binary in a fresh sandbox: its own settings home, data (log) folder and
# runtime folder, emptied before every run, and only the fonts scripts/install-deps.sh installs.
#   run-test.sh [--netns] [--uts] <sandbox-dir> <command> [args...]
# --netns: in a network namespace of its own with only loopback up, so tests that use the
# protocol's fixed ports run in parallel without colliding (127.0.0.2 is a second tablet).
# --uts: in a UTS namespace of its own whose host name is TESTPC.
set -eu
if [ "$1" = "--netns" ]; then
  shift
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [ "$1" = "--uts" ]; then
  shift
  exec unshare -u sh -c 'hostname TESTPC && exec "$0" "$@"' "$0" "$@"
fi
sandbox=$1; shift
# The runtime folder holds Unix sockets, whose paths must fit 107 bytes wherever the checkout
# lies: it is a short folder under the temp dir, linked from the sandbox as run.
if [ -L "$sandbox/run" ]; then rm -rf "$(readlink "$sandbox/run")"; fi
rm -rf "$sandbox"
mkdir -p "$sandbox/home" "$sandbox/data"
run=$(mktemp -d "${TMPDIR:-/tmp}/zt.XXXXXX")
ln -s "$run" "$sandbox/run"
export ZELNOR_HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" ZELNOR_RUNTIME_DIR="$run"
export ZELNOR_TEST_SANDBOX="$sandbox"
export XDG_CONFIG_HOME="$sandbox/config"
tree=$(cd "$(dirname "$0")/.." && pwd)
# Tests see only the fonts scripts/install-deps.sh installs, whatever else the machine has.
export FONTCONFIG_FILE="$tree/tests/support/fonts.conf"
# The sanitizers' options are set here, not by test.sh: a test run by hand (ctest -R NAME) sees
# what test.sh's run sees, leak suppressions included. A value already set is kept; a test's own
# ENV (zelnor_add_gtest) comes after and wins.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# intercept_tls_get_addr=0: clang 14's runtime takes a thread's dynamic TLS block that happens
# to start 16 bytes into a page for an old glibc's header, reads a bogus range from before it,
# and the leak check's tracer dies on it at the program's end ("Tracer caught signal 11") after
# every case passed; seen with the web engine's threads on a busy machine. Fixed in LLVM 17.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$tree/tests/lsan.supp:print_suppressions=0:intercept_tls_get_addr=0}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$tree/tests/tsan.supp}"
# No test reaches the machine's adb or usbmuxd: those that want one start a fake and say so.
export ZELNOR_ADB="${ZELNOR_ADB:-$run/no-adb}"
export USBMUXD_SOCKET_ADDRESS="${USBMUXD_SOCKET_ADDRESS:-UNIX:$run/no-usbmuxd}"
exec "$@"
