#!/usr/bin/env bash
# The tray program's CPU while nothing happens, on the Xorg dummy server.
#
#   bench/run_tray_cpu_bench.sh
#
# What it does, in one run of about a minute and a half:
#   - installs what is missing (scripts/install-deps.sh) and builds the two programs into
#     build/release as run.sh does (PROGRAM_DIR=folder runs the programs of another build
#     instead, e.g. a copy of an older build/release/bin), and the local HTTP server;
#   - starts a private Xorg dummy server;
#   - runs the tray program zelnor_pc_program three times, each in a network namespace of its
#     own (the core's ports are fixed) with a veth pair up, so that the program counts as
#     online and reads its notice list from the local HTTP server:
#       one      its main window shown, the notice list empty: the ticker's one fall-back notice;
#       several  its main window shown, two notices that scroll, pause and follow each other;
#       hidden   started as at log-on (-startup): in the tray, no window;
#       afterweb its main window shown, the Agreements page (a web view) opened and left for
#                Home, then the window closed to the tray (xdotool clicks, as a user's);
#     and, as the peer of the ratios, the standalone server zelnor_windows_server with its
#     window shown and nothing connected;
#   - for each, after SETTLE_SECONDS (afterweb: from the hide), reads the time its threads spent
#     on a CPU over CPU_SECONDS (/proc/PID/task/*/schedstat, nanoseconds; also utime + stime of
#     /proc/PID/stat in clock ticks as a check), names its busiest threads (BUSIEST of them, 3 by
#     default) and gives the CPU of the processes it started (the web engine's) apart.
# CASES="one several hidden afterweb peer" picks the runs (all five by default).
# Printed: "tray_cpu_bench:" key=value lines and a table of core percent (100 = one core busy)
# and the ratio to the peer. Nothing is asserted. Everything it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

CPU_SECONDS=${CPU_SECONDS:-10}
SETTLE_SECONDS=${SETTLE_SECONDS:-5}
CASES=${CASES:-one several hidden afterweb peer}
BUSIEST=${BUSIEST:-3}

./scripts/install-deps.sh >/dev/null
if [ -z "${PROGRAM_DIR:-}" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF -DZELNOR_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(scripts/usable-cores.sh)" --target zelnor_pc_program zelnor_windows_server >/dev/null
  PROGRAM_DIR=build/release/bin
fi
BIN=$(cd "$PROGRAM_DIR" && pwd)
cmake -S tests/fakes/http_server -B build/release/fake_http_server -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release/fake_http_server >/dev/null
HTTPD=$PWD/build/release/fake_http_server/bin/fakes/fake_http_server
NOTICES=$PWD/tests/fakes/http_server/data/notice_msg.xml

. bench/bench_env.sh
prog=""
httpd=""
bench_setup prog httpd
bench_start_xorg
echo "tray_cpu_bench: display=$DISPLAY programs=$BIN cpu_seconds=$CPU_SECONDS settle_seconds=$SETTLE_SECONDS"

# Inside a network namespace of its own (the core's ports are fixed), with a veth pair up so
# that the program counts as online: the local HTTP server serving the notice list, then the
# program. The script's own process becomes the program (exec), so its id is the program's.
cat >"$work/inside.sh" <<'EOS'
#!/bin/sh
# inside.sh WORK HTTPD NOTICE_FILE PROGRAM [ARG...]
set -eu
work=$1 httpd=$2 notices=$3
shift 3
ip link set lo up
ip link add bench0 type veth peer name bench1
ip link set bench1 up
ip addr add 10.213.0.1/24 dev bench0
ip link set bench0 up
"$httpd" --control "$work/httpd.sock" >"$work/httpd.out" 2>&1 &
echo $! >"$work/httpd.pid"
until grep -q "^READY" "$work/httpd.out"; do sleep 0.05; done
port=$(sed -n 's/^READY \([0-9]*\) .*/\1/p' "$work/httpd.out")
/usr/bin/python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode())
sys.exit(s.makefile().readline().strip() != "ok")' "$work/httpd.sock" "route /notice_msg.xml 200 length -1 $notices"
export ZELNOR_NOTICE_URL="http://127.0.0.1:$port/notice_msg.xml"
exec "$@"
EOS
chmod +x "$work/inside.sh"
# An empty notice list: the ticker shows its one fall-back notice.
printf '<?xml version="1.0" encoding="UTF-8"?>\n<VelmarNotice version="1.0.0" locale="US"></VelmarNotice>\n' >"$work/none.xml"

# CPU clock ticks of a process (every thread), from /proc/PID/stat.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# "TID NAME NS" for each thread of a process: its time on a CPU in nanoseconds (schedstat), far
# finer than the clock ticks of stat (one tick in 10 s is 0.1 %).
thread_ns() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm" 2>/dev/null)" "$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"
  done 2>/dev/null || true
}
hz=$(getconf CLK_TCK)

# The processes a process started, and theirs (ids, one a line).
descendants() {
  local kids k
  kids=$(awk -v p="$1" '{ sub(/^.*\) /, ""); if ($2 == p) print FILENAME }' /proc/[0-9]*/stat 2>/dev/null |
    sed 's,^/proc/\([0-9]*\)/stat$,\1,')
  for k in $kids; do echo "$k"; descendants "$k"; done
}
# CPU clock ticks of the processes the program started (its HTTP server left out).
child_ticks() {
  local sum=0 c t
  for c in $(descendants "$1"); do
    [ "$c" = "${httpd:-}" ] && continue
    t=$(ticks "$c" 2>/dev/null) || continue
    sum=$((sum + t))
  done
  echo "$sum"
}

# The tray program's main window, once shown (no window manager: its own X window).
main_window() { xdotool search --onlyvisible --classname zelnor_pc_program 2>/dev/null | head -1; }
# click_main X Y: a click at (X, Y) of the main window, as a user's (XTest).
click_main() {
  local wid X Y
  wid=$(main_window)
  [ -n "$wid" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1
}
# The afterweb case's way there: Agreements (its page loads), Home, then the window's close
# box (to the tray). Coordinates of the buttons in the 742x445 window.
visit_web_page() {
  local i=0
  until [ -n "$(main_window)" ]; do
    i=$((i + 1)); [ $i -lt 200 ] || return 1; sleep 0.1
  done
  sleep 1
  click_main 66 367 && sleep 3   # Agreements: the licence page
  click_main 43 67 && sleep 1    # Home
  click_main 718 22              # the close box: to the tray
  i=0
  while [ -n "$(main_window)" ]; do
    i=$((i + 1)); [ $i -lt 100 ] || return 1; sleep 0.1
  done
}

# measure NAME NOTICE_FILE PROGRAM [ARG...]: runs the program with fresh settings, lets it
# settle, and prints its CPU over CPU_SECONDS as percent of one core. With PREPARE set, that
# function runs first, once the program has started.
declare -A pct
measure() {
  local name=$1 notices=$2
  shift 2
  rm -rf "$work/home" "$work/data" "$work/run" "$work/httpd.out"
  bench_sandbox
  env LC_ALL= LANG=en_US.UTF-8 QTWEBENGINE_DISABLE_SANDBOX=1 ZELNOR_USAGE_URL= ZELNOR_UPDATE_URL= \
    unshare -n "$work/inside.sh" "$work" "$HTTPD" "$notices" "$@" >"$work/$name.out" 2>&1 &
  prog=$!
  if [ -n "${PREPARE:-}" ] && ! "$PREPARE"; then
    echo "tray_cpu_bench: $name: $PREPARE failed" >&2
    exit 1
  fi
  sleep "$SETTLE_SECONDS"
  httpd=$(cat "$work/httpd.pid" 2>/dev/null || true)
  if ! kill -0 "$prog" 2>/dev/null; then
    echo "tray_cpu_bench: $name: the program ended early:" >&2
    tail -n 20 "$work/$name.out" >&2
    exit 1
  fi
  local a b ca cb
  thread_ns "$prog" >"$work/threads.a"
  ca=$(child_ticks "$prog")
  a=$(ticks "$prog")
  sleep "$CPU_SECONDS"
  b=$(ticks "$prog")
  cb=$(child_ticks "$prog")
  thread_ns "$prog" >"$work/threads.b"
  # The threads' time (a thread that ended within the span is missed; the ticks count it).
  pct[$name]=$(awk -v s="$CPU_SECONDS" 'NR == FNR { t[$1] = $3; next } { d += $3 - (($1 in t) ? t[$1] : 0) }
    END { printf "%.3f", 100 * d / 1e9 / s }' "$work/threads.a" "$work/threads.b")
  local byTicks children
  byTicks=$(awk -v d=$((b - a)) -v hz="$hz" -v s="$CPU_SECONDS" 'BEGIN { printf "%.2f", 100 * d / hz / s }')
  children=$(awk -v d=$((cb - ca)) -v hz="$hz" -v s="$CPU_SECONDS" 'BEGIN { d = d < 0 ? 0 : d; printf "%.2f", 100 * d / hz / s }')
  # The busiest threads over the span, as name=microseconds on a CPU.
  local busiest
  busiest=$(awk 'NR == FNR { t[$1] = $3; next } { d = $3 - (($1 in t) ? t[$1] : 0); if (d > 0) print int(d / 1000), $2 }' \
    "$work/threads.a" "$work/threads.b" | sort -rn | head -"$BUSIEST" | awk '{ printf "%s%s=%d", (NR > 1 ? "," : ""), $2, $1 }')
  echo "tray_cpu_bench: $name cpu_percent=${pct[$name]} cpu_percent_by_ticks=$byTicks threads=$(ls "/proc/$prog/task" | wc -l) busiest_threads_us=${busiest:-none} started_processes_cpu_percent=$children"
  local netns
  netns=$(readlink "/proc/$prog/ns/net" 2>/dev/null || true)
  kill -TERM "$prog" 2>/dev/null || true
  wait "$prog" 2>/dev/null || true
  prog=""
  # What the program left running in its namespace (adb's server detaches from it) goes too.
  local p
  for p in /proc/[0-9]*; do
    [ -n "$netns" ] && [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$netns" ] && [ "${p#/proc/}" != "${httpd:-}" ] &&
      kill -TERM "${p#/proc/}" 2>/dev/null || true
  done
  # The HTTP server of that namespace goes with it.
  [ -n "$httpd" ] && kill -TERM "$httpd" 2>/dev/null || true
  httpd=""
  rm -f "$work/httpd.pid" "$work/httpd.sock"
  sleep 1
}

for case in $CASES; do
  case $case in
    one) measure one "$work/none.xml" "$BIN/zelnor_pc_program" ;;
    several) measure several "$NOTICES" "$BIN/zelnor_pc_program" ;;
    hidden) measure hidden "$NOTICES" "$BIN/zelnor_pc_program" -startup ;;
    afterweb) PREPARE=visit_web_page measure afterweb "$NOTICES" "$BIN/zelnor_pc_program" ;;
    peer) measure peer "$work/none.xml" "$BIN/zelnor_windows_server" ;;
    *) echo "tray_cpu_bench: no case $case (one, several, hidden, afterweb, peer)" >&2; exit 2 ;;
  esac
done
for case in one several hidden afterweb peer; do pct[$case]=${pct[$case]:--}; done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.1f", a / b; else print "-" }'; }
echo "== tray program CPU over $CPU_SECONDS s (percent of one core; peer: the standalone server's idle window)"
printf '%-28s %10s %10s\n' case cpu_% "x peer"
printf '%-28s %10s %10s\n' "window shown, one notice" "${pct[one]}" "$(ratio "${pct[one]}" "${pct[peer]}")"
printf '%-28s %10s %10s\n' "window shown, two notices" "${pct[several]}" "$(ratio "${pct[several]}" "${pct[peer]}")"
printf '%-28s %10s %10s\n' "window hidden (tray)" "${pct[hidden]}" "$(ratio "${pct[hidden]}" "${pct[peer]}")"
printf '%-28s %10s %10s\n' "hidden after a web page" "${pct[afterweb]}" "$(ratio "${pct[afterweb]}" "${pct[peer]}")"
printf '%-28s %10s %10s\n' "peer: server window" "${pct[peer]}" 1.0
