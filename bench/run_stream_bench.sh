#!/usr/bin/env bash
# The display pipeline at 1920x1080 against ffmpeg's own capture and encode of the same display,
# optionally for a base revision and the current tree in the same run (before and after).
#
#   bench/run_stream_bench.sh
#   BENCH_BASE_REV=<commit> bench/run_stream_bench.sh
#
# What it does, in one run of about five minutes (about eight with a base revision):
#   - installs what is missing (scripts/install-deps.sh, and the Debian package ffmpeg, which only
#     this benchmark uses), builds Release into build/bench (BENCH_BUILD_DIR to change it);
#   - with BENCH_BASE_REV: checks that revision out (git worktree add --detach, under the build
#     folder as base-src; removed on exit), copies the current bench/ and tools/screen_painter
#     over it and builds it Release into base/ beside (its own tree; ccache makes it quick after
#     the first time);
#   - starts a private Xorg dummy server and sets DUMMY0 to 1920x1080;
#   - for three pictures (screen_painter): full, a fully changing picture at 30 frames a second;
#     small, a still desktop where only a 160x120 box moves, 30 times a second; typing, the
#     still desktop where one 400x60 text line gains a glyph 6 times a second. For each, in turn:
#       base:   the base revision's stream_latency_bench (with BENCH_BASE_REV only);
#       ours:   the current tree's stream_latency_bench;
#               each the core and a simulated tablet in one process, in a network namespace of
#               its own (the protocol's ports are fixed); screen mode 2 over Wi-Fi;
#       ffmpeg: x11grab of the same display to MPEG-4 Part 2 with the encoder settings of that mode
#               (GOP 120, no B-frames, 500 kb/s, qmin 5), into the null muxer;
#     each measured over the same steady window after a warm-up;
#   - a still screen (--mode static): the CPU over STILL seconds once the display thread stopped
#     sending, with the default version profile (screen copy every time) and with the Windows 8
#     one (ZELNOR_WINVER=6.2: the desktop-duplication stand-in, which reads only damaged areas),
#     base then ours for each.
# CPU comes from /proc (utime + stime). The host's CPU is the process's without the simulated
# tablet's threads (named tsim-*: readers and its one decoder thread) and without the program's
# own sampling thread; each thread's name, side and CPU is in the program's output, kept in
# the scratch folder while it runs (BENCH_KEEP=folder copies the outputs there on exit).
# X round trips are counted per thread by the program's own _XReply (bench/x_round_trips.h):
# those of the display thread over the window, per sent frame (a capture that found nothing to
# send counts in too) and per second, and those of all the host's threads per second (the
# cursor thread polls too). The program checks the counter at start: an XSync must count one.
# Printed: per-stage time per frame (average, p50, p99; memcmp and memcpy of a 1920x1080
# picture alone), CPU seconds per second and the ratio to ffmpeg, capture-to-arrival latency,
# round trips, the still-screen CPU; Xorg's own CPU beside, as both sides make the server copy
# the screen. Then one table, base beside current: CPU per second, the ratios to ffmpeg,
# latency p50/p99, round trips per frame and the still screen, each beside its target
# (full <= 0.44x ffmpeg, small and typing <= 0.30x, full latency p50 <= 5 ms and p99 <= 10 ms,
# still <= 0.3 % of a core). Targets are shown, never asserted.
# WARMUP, WINDOW, TYPING_WINDOW and STILL (seconds) shorten or lengthen the windows. Run it on an
# otherwise idle machine, pinned (taskset -c 0,1) if others share it. Nothing is asserted.
# Everything it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

WARMUP=${WARMUP:-5}                # seconds before a window starts
WINDOW=${WINDOW:-10}               # seconds measured, per side, for the full and small pictures
TYPING_WINDOW=${TYPING_WINDOW:-20} # for the typing picture (6 changes a second)
STILL=${STILL:-30}                 # seconds measured on the still screen
FPS=30                             # screen mode 2
GOP=120 RATE=500k QMIN=5           # the encoder's settings of screen mode 2 over Wi-Fi
BUILD=${BENCH_BUILD_DIR:-build/bench}
BASE_REV=${BENCH_BASE_REV:-}

# build SOURCE TREE TARGET...: a Release build, quiet unless it fails.
build() {
  local src=$1 tree=$2
  shift 2
  mkdir -p "$tree"
  if ! { cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF &&
         cmake --build "$tree" --target "$@"; } >"$tree/bench-build.log" 2>&1; then
    echo "run_stream_bench: the build in $tree failed:" >&2
    grep -E -m 20 'error|Error' "$tree/bench-build.log" >&2 || tail -n 30 "$tree/bench-build.log" >&2
    exit 1
  fi
}

./scripts/install-deps.sh
bench/ensure_ffmpeg.sh
build . "$BUILD" stream_latency_bench screen_painter
BIN=$(cd "$BUILD" && pwd)/bin
cur_label=$(git rev-parse --short HEAD)
[ -z "$(git status --porcelain)" ] || cur_label="$cur_label+changes"

. bench/bench_env.sh
painter="" ffpid="" ours=""
bench_setup painter ffpid ours
base_src=""
stream_cleanup() {
  bench_cleanup
  if [ -n "$base_src" ]; then
    git worktree remove --force "$base_src" >/dev/null 2>&1 || rm -rf "$base_src"
    git worktree prune
  fi
}
trap stream_cleanup EXIT

trees="cur"
if [ -n "$BASE_REV" ]; then
  base_commit=$(git rev-parse --verify "$BASE_REV^{commit}")
  base_label=$(git rev-parse --short "$base_commit")
  base_src=$(cd "$BUILD" && pwd)/base-src
  git worktree remove --force "$base_src" >/dev/null 2>&1 || rm -rf "$base_src"
  git worktree prune
  echo "run_stream_bench: building the base $base_label with the current bench/ and tools/screen_painter"
  git worktree add --detach "$base_src" "$base_commit" >/dev/null
  rm -rf "$base_src/bench" "$base_src/tools/screen_painter"
  cp -R bench "$base_src/bench"
  cp -R tools/screen_painter "$base_src/tools/screen_painter"
  build "$base_src" "$BUILD/base" stream_latency_bench
  BASE_BIN=$(cd "$BUILD/base" && pwd)/bin
  trees="base cur"
fi

bench_start_xorg
XPID=$PID
bench_mode_1080p
echo "run_stream_bench: Xorg dummy $DISPLAY at $(bench_screen_size); current $cur_label${BASE_REV:+, base $base_label}"

bench_sandbox
TCK=$(getconf CLK_TCK)
if [ -n "${BENCH_KEEP:-}" ]; then
  mkdir -p "$BENCH_KEEP"
  trap 'cp "$work"/*.out "$work"/*.cpu "$work"/*.last "$BENCH_KEEP"/ 2>/dev/null || true; stream_cleanup' EXIT
fi

cpu_of() { awk -v t="$TCK" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"; }
# The value of key $3 on the first "stream_bench:" line of file $1 that matches $2; "-" if the
# file or the key is missing.
field() {
  local v=""
  [ -f "$1" ] && v=$(grep -E "$2" "$1" | head -1 | tr ' ' '\n' | sed -n "s/^$3=//p")
  echo "${v:--}"
}

start_painter() {
  "$BIN/screen_painter" --mode "$1" --fps "$FPS" --for 900 >"$work/painter.$1.log" 2>&1 &
  painter=$!
  sleep 1  # the first picture is up
}
stop_painter() { kill -TERM "$painter" 2>/dev/null || true; wait "$painter" 2>/dev/null || true; painter=""; }

# The core runs adb, which starts a server that outlives it, in the namespace of its run: once
# the program ended (or was told to end: its TERM is passed on), the server of that namespace is
# told to end too, as run.sh ends its own.
NS_RUN='ip link set lo up || exit 1
"$0" "$@" &
pid=$!
trap "kill -TERM $pid 2>/dev/null" TERM INT
while :; do
  wait "$pid"
  status=$?
  kill -0 "$pid" 2>/dev/null || break
done
"${ZELNOR_ADB:-adb}" kill-server >/dev/null 2>&1
exit "$status"'

run_ours() {  # tree (base, cur), picture, extra options...
  local tree=$1 mode=$2 bin=$BIN
  shift 2
  [ "$tree" = base ] && bin=$BASE_BIN
  env ${WINVER:+ZELNOR_WINVER=$WINVER} \
    unshare -n sh -c "$NS_RUN" "$bin/stream_latency_bench" --xorg-pid "$XPID" "$@" \
    >"$work/$tree.$mode.out" 2>"$work/$tree.$mode.err" &
  ours=$!
  if ! wait "$ours"; then
    echo "run_stream_bench: stream_latency_bench failed ($tree, $mode):" >&2
    tail -n 20 "$work/$tree.$mode.err" >&2
    ours=""
    return 1
  fi
  ours=""
  grep -q 'round_trip_check ok=1' "$work/$tree.$mode.out" ||
    echo "run_stream_bench: the X round-trip counter did not hold ($tree, $mode): its figures are wrong" >&2
}

run_ffmpeg() {  # picture, window
  local mode=$1 window=$2
  ffmpeg -nostdin -hide_banner -loglevel error -stats -f x11grab -framerate "$FPS" -video_size 1920x1080 \
    -i "$DISPLAY" -fps_mode vfr -c:v mpeg4 -g "$GOP" -bf 0 -b:v "$RATE" -qmin "$QMIN" \
    -t $((WARMUP + window + 10)) -f null - >"$work/ffmpeg.$mode.out" 2>&1 &
  ffpid=$!
  sleep "$WARMUP"
  local c0 x0 t0 c1 x1 t1
  c0=$(cpu_of "$ffpid"); x0=$(cpu_of "$XPID"); t0=$(date +%s.%N)
  sleep "$window"
  c1=$(cpu_of "$ffpid"); x1=$(cpu_of "$XPID"); t1=$(date +%s.%N)
  kill -TERM "$ffpid" 2>/dev/null || true
  wait "$ffpid" 2>/dev/null || true
  ffpid=""
  awk -v c0="$c0" -v c1="$c1" -v x0="$x0" -v x1="$x1" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.4f %.4f\n", (c1 - c0) / (t1 - t0), (x1 - x0) / (t1 - t0) }' >"$work/ffmpeg.$mode.cpu"
  tr '\r' '\n' <"$work/ffmpeg.$mode.out" | grep '^frame=' | tail -1 >"$work/ffmpeg.$mode.last" || true
}

MODES="full small typing"
for mode in $MODES; do
  window=$WINDOW
  [ "$mode" = typing ] && window=$TYPING_WINDOW
  echo "run_stream_bench: $mode picture: ${BASE_REV:+base, }ours, ffmpeg ($WARMUP s warm-up, $window s window each)"
  start_painter "$mode"
  for tree in $trees; do run_ours "$tree" "$mode" --warmup "$WARMUP" --window "$window"; done
  run_ffmpeg "$mode" "$window"
  stop_painter
done
# The Windows 8 profile captures through the desktop-duplication stand-in after the first
# frames, which reads the screen only where X reports damage.
start_painter static
for profile in static static62; do
  echo "run_stream_bench: still screen, $([ $profile = static ] && echo default || echo 'Windows 8') profile:" \
    "${BASE_REV:+base, }ours, $STILL s once the display thread is quiet"
  for tree in $trees; do
    WINVER=$([ $profile = static62 ] && echo 6.2 || true) \
      run_ours "$tree" "$profile" --warmup 2 --window "$STILL" --idle --idle-deadline 90
  done
done
stop_painter

name_of() { [ "$1" = base ] && echo "base $base_label" || echo "current $cur_label"; }
stage() {  # file stage -> "avg p50 p99"
  local l; l=$(grep -E "stage=$2 " "$1" | head -1)
  echo "$(echo "$l" | tr ' ' '\n' | sed -n 's/^avg=//p') $(echo "$l" | tr ' ' '\n' | sed -n 's/^p50=//p') $(echo "$l" | tr ' ' '\n' | sed -n 's/^p99=//p')"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b <= 0) print "-"; else printf "%.2f", a / b }'; }
num() { awk -v a="$1" -v f="$2" 'BEGIN { if (a == "-" || a == "") print "-"; else printf f, a }'; }
# "yes" when $1 <= $2, "no" when above, "-" without a figure; shown, never asserted.
meets() { awk -v a="$1" -v t="$2" 'BEGIN { if (a == "-" || a == "") print "-"; else print (a + 0 <= t + 0 ? "yes" : "no") }'; }

echo
echo "== 1920x1080, $FPS fps, MPEG-4 Part 2 GOP $GOP, $RATE, qmin $QMIN =="
for mode in $MODES; do
  for tree in $trees; do
    o=$work/$tree.$mode.out
    echo "-- $mode picture, $(name_of "$tree"): per-stage time per frame, ms (avg / p50 / p99)," \
      "$(field "$o" window_s frames) frames, $(field "$o" window_s fps) fps"
    for s in capture_compare convert encode send pipeline; do
      read -r a p q <<<"$(stage "$o" "$s")"
      printf "   %-16s %8.3f %8.3f %8.3f\n" "$s" "$a" "$p" "$q"
    done
    read -r a p q <<<"$(stage "$o" stats_capture)"; read -r a2 p2 q2 <<<"$(stage "$o" stats_convert)"
    read -r a3 p3 q3 <<<"$(stage "$o" stats_encode)"; read -r a4 p4 q4 <<<"$(stage "$o" stats_send)"
    printf "   core's record (whole ms, avg / p50): capture %.2f/%.0f convert %.2f/%.0f encode %.2f/%.0f send %.2f/%.0f\n" \
      "$a" "$p" "$a2" "$p2" "$a3" "$p3" "$a4" "$p4"
    read -r a p q <<<"$(stage "$o" frame_bytes)"
    printf "   encoded frame: avg %.0f bytes (%.0f kb/s)\n" "$a" "$(awk -v b="$a" -v r="$(field "$o" window_s fps)" 'BEGIN{print b*8*r/1000}')"
    echo "   X round trips of the display thread: $(field "$o" 'round_trips ' per_frame) a sent frame," \
      "$(field "$o" 'round_trips ' display_per_s)/s; of all the host's threads $(field "$o" 'round_trips ' host_per_s)/s"
    echo "   CPU/s: host $(field "$o" window_s cpu_per_s), simulated tablet $(field "$o" window_s tablet_cpu_per_s)" \
      "(left out), Xorg $(field "$o" window_s xorg_cpu_per_s)"
    echo "   by thread: $(grep 'stream_bench: threads' "$o" | cut -d' ' -f3-)"
  done
done
f=$work/cur.full.out
read -r a p q <<<"$(stage "$f" memcmp_1080p)"; read -r a2 p2 q2 <<<"$(stage "$f" memcpy_1080p)"
printf "   alone: memcmp of two equal 1920x1080x4 pictures p50 %.3f ms, memcpy p50 %.3f ms\n" "$(awk -v x="$p" 'BEGIN{print x/1000}')" \
  "$(awk -v x="$p2" 'BEGIN{print x/1000}')"
echo "   (capture_compare = the grab, the change check and the unchanged-frame rules)"

echo "-- CPU seconds per second of streaming, host only (the simulated tablet left out)"
for mode in $MODES; do
  read -r ffc ffx <"$work/ffmpeg.$mode.cpu"
  for tree in $trees; do
    o=$work/$tree.$mode.out
    oc=$(field "$o" window_s cpu_per_s); ox=$(field "$o" window_s xorg_cpu_per_s)
    printf "   %-6s %-22s %.3f  ffmpeg %.3f  ratio %s   (Xorg: with it %.3f, with ffmpeg %.3f)\n" "$mode" \
      "$(name_of "$tree")" "$oc" "$ffc" "$(ratio "$oc" "$ffc")" "$ox" "$ffx"
  done
  echo "          ffmpeg: $(cat "$work/ffmpeg.$mode.last")"
done

echo "-- capture start to the frame's last byte at the tablet, ms"
for mode in $MODES; do
  for tree in $trees; do
    read -r a p q <<<"$(stage "$work/$tree.$mode.out" latency)"
    printf "   %-6s %-22s p50 %.2f  p99 %.2f  avg %.2f\n" "$mode" "$(name_of "$tree")" "$p" "$q" "$a"
  done
done

echo "-- still screen"
for run in "static:default profile (6.1)" "static62:Windows 8 profile (6.2)"; do
  for tree in $trees; do
    o=$work/$tree.${run%%:*}.out
    printf "   %-28s %-22s %.2f%% of one core over %s s (%s frames sent in it); Xorg %.2f%%; X round trips/s:" \
      "${run#*:}" "$(name_of "$tree")" "$(awk -v c="$(field "$o" window_s cpu_per_s)" 'BEGIN{print c*100}')" \
      "$(field "$o" window_s window_s)" "$(field "$o" window_s frames)" \
      "$(awk -v c="$(field "$o" window_s xorg_cpu_per_s)" 'BEGIN{print c*100}')"
    echo " display thread $(field "$o" 'round_trips ' display_per_s), host $(field "$o" 'round_trips ' host_per_s); $(grep -o 'quiet after.*' "$o")"
    echo "         by thread: $(grep 'stream_bench: threads' "$o" | cut -d' ' -f3-)"
  done
done

# One table, base beside current, from the same run.
b() { [ -n "$BASE_REV" ] && field "$work/base.$1.out" "$2" "$3" || echo -; }
c() { field "$work/cur.$1.out" "$2" "$3"; }
lat() {  # tree mode -> "p50/p99"
  [ "$1" = base ] && [ -z "$BASE_REV" ] && { echo -; return; }
  read -r a p q <<<"$(stage "$work/$1.$2.out" latency)"
  [ -z "$p" ] && { echo -; return; }
  printf "%.1f/%.1f" "$p" "$q"
}
echo
echo "== before and after: base $([ -n "$BASE_REV" ] && echo "$base_label" || echo '(none: set BENCH_BASE_REV)')," \
  "current $cur_label; host CPU/s, ratio to ffmpeg =="
printf "   %-7s %8s %8s %8s | %6s %6s %8s %4s | %-11s %-11s %4s | %8s %8s\n" scenario base cur ffmpeg \
  "r.base" "r.cur" target met "lat base" "lat cur" met "rt/f base" "rt/f cur"
for mode in $MODES; do
  read -r ffc ffx <"$work/ffmpeg.$mode.cpu"
  target=0.30; [ "$mode" = full ] && target=0.44
  bc=$(b "$mode" window_s cpu_per_s); cc=$(c "$mode" window_s cpu_per_s)
  rb=$(ratio "$bc" "$ffc"); rc=$(ratio "$cc" "$ffc")
  lb=$(lat base "$mode"); lc=$(lat cur "$mode"); lm="";
  if [ "$mode" = full ]; then
    read -r a p q <<<"$(stage "$work/cur.full.out" latency)"
    lm=$( [ "$(meets "$p" 5)" = yes ] && [ "$(meets "$q" 10)" = yes ] && echo yes || echo no)
  fi
  printf "   %-7s %8s %8s %8s | %6s %6s %8s %4s | %-11s %-11s %4s | %8s %8s\n" "$mode" "$(num "$bc" %.3f)" \
    "$(num "$cc" %.3f)" "$(num "$ffc" %.3f)" "$rb" "$rc" "<=$target" "$(meets "$rc" "$target")" "$lb" "$lc" \
    "${lm:--}" "$(num "$(b "$mode" 'round_trips ' per_frame)" %.2f)" "$(num "$(c "$mode" 'round_trips ' per_frame)" %.2f)"
done
echo "   (latency target on full: p50 <= 5 ms, p99 <= 10 ms; rt/f: X round trips of the display thread per sent frame)"
printf "   %-7s %12s %12s %8s %4s | %14s %14s\n" still "% core base" "% core cur" target met "disp rt/s base" "disp rt/s cur"
for profile in static static62; do
  bc=$(b "$profile" window_s cpu_per_s); cc=$(c "$profile" window_s cpu_per_s)
  bp=$(awk -v c="$bc" 'BEGIN { if (c == "-") print "-"; else printf "%.2f", c * 100 }')
  pc=$(awk -v c="$cc" 'BEGIN { if (c == "-") print "-"; else printf "%.2f", c * 100 }')
  printf "   %-7s %12s %12s %8s %4s | %14s %14s\n" "$([ $profile = static ] && echo 6.1 || echo 6.2)" "$bp" "$pc" "<=0.3" \
    "$(meets "$pc" 0.3)" "$(num "$(b "$profile" 'round_trips ' display_per_s)" %.2f)" \
    "$(num "$(c "$profile" 'round_trips ' display_per_s)" %.2f)"
done
echo "   (targets shown, never asserted; on a machine that is not idle they read high)"
