#!/usr/bin/env bash
# The display pipeline at 1920x1080 against ffmpeg's own capture and encode of the same display.
#
#   bench/run_stream_bench.sh
#
# What it does, in one run of about three and a half minutes:
#   - installs what is missing (scripts/install-deps.sh, and the Debian package ffmpeg, which only
#     this benchmark uses), builds Release into build/bench (BENCH_BUILD_DIR to change it);
#   - starts a private Xorg dummy server and sets DUMMY0 to 1920x1080;
#   - for a fully changing picture (screen_painter --mode full) and for a still desktop where
#     only a small box moves (--mode small), both at 30 frames a second:
#       ours:   stream_latency_bench, the core and a simulated tablet in one process, in a network
#               namespace of its own (the protocol's ports are fixed); screen mode 2 over Wi-Fi;
#       ffmpeg: x11grab of the same display to MPEG-4 Part 2 with the encoder settings of that mode
#               (GOP 120, no B-frames, 500 kb/s, qmin 5), into the null muxer;
#     each measured over the same steady window after a warm-up; CPU from /proc (utime + stime),
#     ours without the simulated tablet's threads (decoder and readers);
#   - a still screen (--mode static): our CPU over 30 s once the display thread stopped sending,
#     with the default version profile (screen copy every time) and with the Windows 8 one
#     (ZELNOR_WINVER=6.2: the desktop-duplication stand-in, which reads only damaged areas).
# Printed: per-stage time per frame (average, p50; memcmp and memcpy of a 1920x1080 picture
# alone, to tell the change check from the grab), CPU seconds per second and the ratio
# ours/ffmpeg, capture-to-arrival latency (p50, p99), and the still-screen CPU. Xorg's own CPU
# in each window is printed beside, as both sides make the server copy the screen.
# WARMUP, WINDOW and STILL (seconds) shorten or lengthen the windows. Nothing is asserted.
# Everything it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

WARMUP=${WARMUP:-5}   # seconds before a window starts
WINDOW=${WINDOW:-10}  # seconds measured, per side and picture
STILL=${STILL:-30}    # seconds measured on the still screen
FPS=30                # screen mode 2
GOP=120 RATE=500k QMIN=5   # the encoder's settings of screen mode 2 over Wi-Fi
BUILD=${BENCH_BUILD_DIR:-build/bench}

./scripts/install-deps.sh
bench/ensure_ffmpeg.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target stream_latency_bench screen_painter >/dev/null
BIN=$(cd "$BUILD" && pwd)/bin

. bench/bench_env.sh
painter="" ffpid="" ours=""
bench_setup painter ffpid ours
bench_start_xorg
XPID=$PID
bench_mode_1080p
echo "run_stream_bench: Xorg dummy $DISPLAY at $(bench_screen_size)"

bench_sandbox
TCK=$(getconf CLK_TCK)

cpu_of() { awk -v t="$TCK" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"; }
# The value of key=... on the first "stream_bench:" line of $1 that matches $2.
field() { grep -E "$2" "$1" | head -1 | tr ' ' '\n' | sed -n "s/^$3=//p"; }

start_painter() {
  "$BIN/screen_painter" --mode "$1" --fps "$FPS" --for 600 >"$work/painter.$1.log" 2>&1 &
  painter=$!
  sleep 1  # the first picture is up
}
stop_painter() { kill -TERM "$painter" 2>/dev/null || true; wait "$painter" 2>/dev/null || true; painter=""; }

run_ours() {  # picture, extra options...
  local mode=$1; shift
  env ${WINVER:+ZELNOR_WINVER=$WINVER} \
    unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$BIN/stream_latency_bench" --xorg-pid "$XPID" "$@" \
    >"$work/ours.$mode.out" 2>"$work/ours.$mode.err" &
  ours=$!
  if ! wait "$ours"; then
    echo "run_stream_bench: stream_latency_bench failed ($mode):" >&2
    tail -n 20 "$work/ours.$mode.err" >&2
    ours=""
    return 1
  fi
  ours=""
}

run_ffmpeg() {  # picture
  local mode=$1
  ffmpeg -nostdin -hide_banner -loglevel error -stats -f x11grab -framerate "$FPS" -video_size 1920x1080 \
    -i "$DISPLAY" -fps_mode vfr -c:v mpeg4 -g "$GOP" -bf 0 -b:v "$RATE" -qmin "$QMIN" \
    -t $((WARMUP + WINDOW + 10)) -f null - >"$work/ffmpeg.$mode.out" 2>&1 &
  ffpid=$!
  sleep "$WARMUP"
  local c0 x0 t0 c1 x1 t1
  c0=$(cpu_of "$ffpid"); x0=$(cpu_of "$XPID"); t0=$(date +%s.%N)
  sleep "$WINDOW"
  c1=$(cpu_of "$ffpid"); x1=$(cpu_of "$XPID"); t1=$(date +%s.%N)
  kill -TERM "$ffpid" 2>/dev/null || true
  wait "$ffpid" 2>/dev/null || true
  ffpid=""
  awk -v c0="$c0" -v c1="$c1" -v x0="$x0" -v x1="$x1" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.4f %.4f\n", (c1 - c0) / (t1 - t0), (x1 - x0) / (t1 - t0) }' >"$work/ffmpeg.$mode.cpu"
  tr '\r' '\n' <"$work/ffmpeg.$mode.out" | grep '^frame=' | tail -1 >"$work/ffmpeg.$mode.last" || true
}

for mode in full small; do
  echo "run_stream_bench: $mode picture: ours ($WARMUP s warm-up, $WINDOW s window), then ffmpeg"
  start_painter "$mode"
  run_ours "$mode" --warmup "$WARMUP" --window "$WINDOW"
  run_ffmpeg "$mode"
  stop_painter
done
echo "run_stream_bench: still screen: ours, $STILL s once the display thread is quiet"
start_painter static
run_ours static --warmup 2 --window "$STILL" --idle --idle-deadline 90
# The Windows 8 profile captures through the desktop-duplication stand-in after the first
# frames, which reads the screen only where X reports damage.
echo "run_stream_bench: still screen, Windows 8 profile: ours, $STILL s once quiet"
WINVER=6.2 run_ours static62 --warmup 2 --window "$STILL" --idle --idle-deadline 90
stop_painter

f=$work/ours.full.out
stage() {  # file stage -> "avg p50 p99"
  local l; l=$(grep -E "stage=$2 " "$1" | head -1)
  echo "$(echo "$l" | tr ' ' '\n' | sed -n 's/^avg=//p') $(echo "$l" | tr ' ' '\n' | sed -n 's/^p50=//p') $(echo "$l" | tr ' ' '\n' | sed -n 's/^p99=//p')"
}
echo
echo "== 1920x1080, $FPS fps, MPEG-4 Part 2 GOP $GOP, $RATE, qmin $QMIN =="
for mode in full small; do
  o=$work/ours.$mode.out
  echo "-- $mode picture: per-stage time per frame, ms (avg / p50 / p99), $(field "$o" window_s frames) frames, $(field "$o" window_s fps) fps"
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
done
read -r a p q <<<"$(stage "$f" memcmp_1080p)"; read -r a2 p2 q2 <<<"$(stage "$f" memcpy_1080p)"
printf "   alone: memcmp of two equal 1920x1080x4 pictures p50 %.3f ms, memcpy p50 %.3f ms\n" "$(awk -v x="$p" 'BEGIN{print x/1000}')" \
  "$(awk -v x="$p2" 'BEGIN{print x/1000}')"
echo "   (capture_compare = copy of the previous picture + XShm grab + memcmp)"

echo "-- CPU seconds per second of streaming (targets: full <= 0.7x ffmpeg, small <= 0.3x ffmpeg)"
for mode in full small; do
  o=$work/ours.$mode.out
  read -r ffc ffx <"$work/ffmpeg.$mode.cpu"
  oc=$(field "$o" window_s cpu_per_s); ox=$(field "$o" window_s xorg_cpu_per_s)
  printf "   %-5s ours %.3f  ffmpeg %.3f  ratio %.2f   (Xorg: with ours %.3f, with ffmpeg %.3f)\n" "$mode" "$oc" "$ffc" \
    "$(awk -v a="$oc" -v b="$ffc" 'BEGIN{print (b > 0 ? a / b : 0)}')" "$ox" "$ffx"
  echo "         ours by thread: $(grep 'stream_bench: threads' "$o" | cut -d' ' -f3-)"
  echo "         ffmpeg: $(cat "$work/ffmpeg.$mode.last")"
done

echo "-- capture start to the frame's last byte at the tablet, ms (target p50 <= 10)"
for mode in full small; do
  read -r a p q <<<"$(stage "$work/ours.$mode.out" latency)"
  printf "   %-5s p50 %.2f  p99 %.2f  avg %.2f\n" "$mode" "$p" "$q" "$a"
done

echo "-- still screen (target < 2% of one core)"
for run in "static:default profile (6.1)" "static62:Windows 8 profile (6.2)"; do
  o=$work/ours.${run%%:*}.out
  printf "   %-28s %.2f%% of one core over %s s (%s frames sent in it); Xorg %.2f%%; %s\n" "${run#*:}" \
    "$(awk -v c="$(field "$o" window_s cpu_per_s)" 'BEGIN{print c*100}')" "$(field "$o" window_s window_s)" \
    "$(field "$o" window_s frames)" "$(awk -v c="$(field "$o" window_s xorg_cpu_per_s)" 'BEGIN{print c*100}')" \
    "$(grep -o 'quiet after.*' "$o")"
  echo "         by thread: $(grep 'stream_bench: threads' "$o" | cut -d' ' -f3-)"
done
