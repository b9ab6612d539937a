#!/usr/bin/env bash
# The core hosted by zelnor_host against the real helper service: it starts, restarts the
# service's procedure (129, 128), writes its debug log, and stops cleanly on SIGTERM and when
# its time is up (129 again); with log settings in the registry its console keeps to warnings.
set -euo pipefail
BIN=${ZELNOR_BIN_DIR:?}
WORK=${ZELNOR_TEST_SANDBOX:?}
LOG="$XDG_DATA_HOME/Quorvel/Zelnor Windows Server/Zelnor Windows Server-0.log"
export ZELNOR_SERVICE=real

fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {  # wait_for <file> <text>: until the file holds the text (10 s at most)
  for _ in $(seq 1000); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.01; done
  fail "'$2' never appeared in $1"
}

"$BIN/nxvdrsvc" >"$WORK/svc.out" 2>&1 &
svc=$!
trap 'kill $svc 2>/dev/null || true' EXIT
wait_for "$WORK/svc.out" "listening on"

# 1. A timed run.
"$BIN/zelnor_host" --for 1 >"$WORK/host1.out" 2>"$WORK/host1.err" || fail "zelnor_host --for 1 exited $?"
grep -q "core started" "$WORK/host1.out" || fail "no start line"
grep -q "core stopped" "$WORK/host1.out" || fail "no stop line"
grep -q "ZelnorCore_StartNXVdrProc.*Procedure started" "$LOG" || fail "log lacks the procedure start"
grep -q "ZelnorCore_StopNXVdrProc.*Procedure stopped" "$LOG" || fail "log lacks the procedure stop"
# Every log line ends in " \r\n" and carries the stamp and the prefix.
grep -vqP '^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\] \[DBG_[A-Z_]+:DBG_[A-Z_]+\]\[Zelnor Windows Server:p\d+:t\d+\t\]\[.*:\d+\t\] .* \r$' "$LOG" &&
  fail "malformed log line: $(grep -vP ' \r$' "$LOG" | head -1)"
# The same lines went to stderr, without the time stamp.
grep -q "Procedure started" "$WORK/host1.err" || fail "console output lacks the procedure start"

# 2. Stopped by SIGTERM.
"$BIN/zelnor_host" >"$WORK/host2.out" 2>/dev/null &
host=$!
wait_for "$WORK/host2.out" "core started"
kill -TERM $host
wait $host || fail "zelnor_host exited $? on SIGTERM"
grep -q "Terminated, stopping the core" "$WORK/host2.out" || fail "SIGTERM not reported"
grep -q "core stopped" "$WORK/host2.out" || fail "no stop line after SIGTERM"

# 3. Log settings in the registry: warnings and errors on the console, every trace in the file.
key="$ZELNOR_HOME/registry/HKLM/SOFTWARE/Quorvel/NOT USED"
mkdir -p "$key"
printf '"log_area"=dword:ffffffff\n"log_level_console"=dword:00000002\n"log_level_file"=dword:00000003\n' >"$key/.values.reg"
before=$(wc -l <"$LOG")
"$BIN/zelnor_host" --for 1 >"$WORK/host3.out" 2>"$WORK/host3.err" || fail "zelnor_host with log settings exited $?"
grep -q ":DBG_\(TRACE\|INFO\|VERB\)\]\[Zelnor Windows Server" "$WORK/host3.err" &&
  fail "a trace line on the console: $(grep -m1 ":DBG_TRACE\]" "$WORK/host3.err")"
# Through a file: grep -q leaving a pipe early would fail tail with SIGPIPE under pipefail.
tail -n +"$((before + 1))" "$LOG" >"$WORK/host3.log"
grep -q "ZelnorCore_StartNXVdrProc.*Procedure started" "$WORK/host3.log" ||
  fail "the log file lacks the start-up's traces"
rm -r "$ZELNOR_HOME/registry/HKLM/SOFTWARE/Quorvel"

# The service saw stop, start, stop for each run, in that order.
codes=$(sed -n 's/^control \([0-9]*\):.*/\1/p' "$WORK/svc.out" | tr '\n' ' ')
[ "$codes" = "129 128 129 129 128 129 129 128 129 " ] || fail "service controls were: $codes"

kill -TERM $svc
wait $svc || fail "nxvdrsvc exited $? on SIGTERM"
trap - EXIT
echo "PASS"
