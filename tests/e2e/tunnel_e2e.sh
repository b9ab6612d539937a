#!/usr/bin/env bash
# A tablet through the Google tunnel, end to end: a private prosody stands in for the XMPP
# service, zelnor_host signs the core in as alice@localhost, tablet_sim signs in to the same
# account as alice@localhost/tablet, finds the PC by its presence, opens streams 0 and 1 (ICE
# over loopback), is admitted with the connection code and decodes frames of the Xorg dummy
# display on stream 1; STOP then START resumes them. Then it drops stream 1: the PC closes
# stream 0 as well and raises one STOP; the same tablet opens fresh streams on the same
# sign-in and is admitted afresh. At the end the host signs out (258 once) and no log holds
# the token.
set -euo pipefail
BIN=${ZELNOR_BIN_DIR:?}
WORK=${ZELNOR_TEST_SANDBOX:?}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LOG_DIR="$XDG_DATA_HOME/Quorvel/Zelnor Windows Server"
TOKEN=zelnor-test-token
ACCOUNT=alice@localhost

fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {  # wait_for <file> <text> [seconds]: until the file holds the text
  local tries=$(( ${3:-20} * 100 ))
  for _ in $(seq "$tries"); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.01; done
  fail "'$2' never appeared in $1: $(tail -5 "$1" 2>/dev/null)"
}
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

host=""
painter=""
cleanup() {
  set +e
  [ -n "$host" ] && kill "$host" 2>/dev/null && wait "$host" 2>/dev/null
  [ -n "$painter" ] && kill "$painter" 2>/dev/null && wait "$painter" 2>/dev/null
  "$SRC/tests/fixtures/prosody/stop_prosody.sh" "$WORK/xmpp" >/dev/null 2>&1
  "$SRC/tests/fixtures/xorg_dummy/stop_xorg_dummy.sh" "$WORK/x" >/dev/null 2>&1
}
trap cleanup EXIT

# The stand-in for Google (a port of this namespace) and the display that is streamed.
"$SRC/tests/fixtures/prosody/start_prosody.sh" "$WORK/xmpp" 15222 >"$WORK/prosody.start" 2>&1 ||
  fail "prosody did not start: $(cat "$WORK/prosody.start")"
grep -q "^READY" "$WORK/prosody.start" || fail "prosody did not start: $(cat "$WORK/prosody.start")"
eval "$("$SRC/tests/fixtures/xorg_dummy/start_xorg_dummy.sh" "$WORK/x" $$ | grep '^DISPLAY=')"
export DISPLAY
# Something moves on it, so frames keep coming.
"$BIN/screen_painter" --mode small --fps 30 >/dev/null 2>&1 &
painter=$!
export ZELNOR_XMPP_SERVER=127.0.0.1 ZELNOR_XMPP_PORT=15222 ZELNOR_XMPP_CA_FILE=$WORK/xmpp/localhost.crt
export ZELNOR_ICE_ADDRESSES=127.0.0.1
export ZELNOR_SERVICE=sim ZELNOR_DISPLAY=real ZELNOR_CAPTURE=real ZELNOR_WINVER=6.1

ZELNOR_GOOGLE_TOKEN=$TOKEN "$BIN/zelnor_host" --auto-code 1234 --google "$ACCOUNT" >"$WORK/host.out" 2>"$WORK/host.err" &
host=$!
wait_for "$WORK/host.out" "core started"
wait_for "$WORK/host.out" "type 2, subtype 256"

tablet() {  # tablet <output> <steps>
  TABLET_SIM_TOKEN=$TOKEN "$BIN/tablet_sim" --tunnel "$ACCOUNT" --timeout 10000 --code 1234 --video \
    --png "$WORK/last.png" --steps "$2" >"$1" 2>&1 || fail "tablet_sim failed: $(cat "$1")"
}
ADMIT="certify,confirm,setdevice,srvinfo,resolution,start,view:1"
tablet "$WORK/tablet.out" \
  "connect,$ADMIT,frames:3:30,stop-stream,start,view:1,frames:6:30,drop:data,connect,confirm,setdevice,srvinfo,resolution,start,view:1,frames:9:30,stop"
T=$WORK/tablet.out
for line in "tablet_sim: tunnel: signed in as $ACCOUNT/tablet" "tablet_sim: tunnel: found the PC $ACCOUNT/zelnor" \
            "tablet_sim: tunnel: stream 0 open" "tablet_sim: tunnel: stream 1 open" "tablet_sim: tunnel: READY" \
            "tablet_sim: confirm: ok: automatic, result 1, error 0" "tablet_sim: start: ok" \
            "tablet_sim: drop:data: ok: the PC closed the other 1 connections" "tablet_sim: all "; do
  grep -qF -- "$line" "$T" || fail "tablet_sim did not print '$line': $(cat "$T")"
done
# Twice admitted (the second time afresh), streams opened twice, one sign-in.
[ "$(count "$T" "tablet_sim: confirm: ok: automatic, result 1")" = 2 ] || fail "not admitted twice: $(cat "$T")"
[ "$(count "$T" "tablet_sim: tunnel: READY")" = 2 ] || fail "streams not reopened: $(cat "$T")"
[ "$(count "$T" "tablet_sim: tunnel: signed in as")" = 1 ] || fail "signed in more than once"
frames=$(sed -n 's/^tablet_sim: video: frames=[0-9]* decoded=\([0-9]*\).*/\1/p' "$T")
[ "${frames:-0}" -ge 9 ] || fail "only ${frames:-0} frames decoded"
[ -s "$WORK/last.png" ] || fail "no picture written"

# The PC's side: one STOP for the STOP request, one for the dropped stream, one for the last
# close; never a second sign-in.
for _ in $(seq 1000); do [ "$(count "$WORK/host.out" "type 0, subtype 1,")" -ge 3 ] && break; sleep 0.01; done
[ "$(count "$WORK/host.out" "type 2, subtype 256")" = 1 ] || fail "signed in more than once: $(cat "$WORK/host.out")"
[ "$(count "$WORK/host.out" "type 2, subtype 257")" = 0 ] || fail "a login error: $(cat "$WORK/host.out")"

kill -TERM "$host"
wait "$host" || fail "zelnor_host exited $? on SIGTERM"
host=""
[ "$(count "$WORK/host.out" "type 2, subtype 258")" = 1 ] || fail "no single logout: $(grep "type 2" "$WORK/host.out")"
[ "$(count "$WORK/host.out" "type 0, subtype 1,")" = 3 ] || fail "STOP raised other than 3 times: $(grep "type 0" "$WORK/host.out")"
grep -q "core stopped" "$WORK/host.out" || fail "no stop line"

# The token and its base64 appear in no log, console or output.
b64=$(printf '\0%s\0%s' "$ACCOUNT" "$TOKEN" | base64 -w0)
for secret in "$TOKEN" "$b64"; do
  if grep -rqF -- "$secret" "$WORK/host.out" "$WORK/host.err" "$T" "$LOG_DIR" 2>/dev/null; then
    fail "a secret was written out"
  fi
done
echo "PASS"
