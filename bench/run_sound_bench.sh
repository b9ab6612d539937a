#!/usr/bin/env bash
# The sound path on a private PulseAudio: latency of a tone switch and the CPU of the core's
# sound and capture threads against ffmpeg encoding the same PCM.
#
#   bench/run_sound_bench.sh
#
# What it does, in one run of about three minutes:
#   - installs what is missing (scripts/install-deps.sh), builds Release into build/bench
#     (BENCH_BUILD_DIR to change it);
#   - starts a private Xorg dummy server (the core binds the tablet to one of its displays);
#   - runs sound_bench (the core and a simulated tablet in one process, in a network namespace
#     of its own since the protocol's ports are fixed; it starts its own PulseAudio with a
#     48 kHz float stereo null sink as the default sink):
#       latency: SWITCHES switches of a 1000/2000 Hz tone every 500 ms, written through a 10 ms
#                buffer; each from its write time plus PulseAudio's reported latency to the
#                arrival of the first packet whose decoded end shows the new tone;
#       cpu:     CPU_SECONDS of one PCM file played into the sink; CPU of the threads ZelnorSound
#                and ZelnorSndCap against `ffmpeg -f f32le -ar 48000 -ac 2 -i FILE -c:a libmp3lame
#                -b:a 128k -f mp3 -` on the same file;
#       idle:    IDLE_SECONDS with sound on and nothing playing: those threads' share of one core.
# Printed: p50/p99 of the latency, our CPU, ffmpeg's and the ratio, the idle share, and the
# targets (p50 <= 200 ms, ratio <= 1.5x, idle < 1%). LOG_LEVEL=0 silences the core's log.
# Nothing is asserted. Everything it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

SWITCHES=${SWITCHES:-100}
CPU_SECONDS=${CPU_SECONDS:-60}
IDLE_SECONDS=${IDLE_SECONDS:-30}
LOG_LEVEL=${LOG_LEVEL:-}
BUILD=${BENCH_BUILD_DIR:-build/bench}

[ -n "${SKIP_DEPS:-}" ] || ./scripts/install-deps.sh
bench/ensure_ffmpeg.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELNOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target sound_bench >/dev/null
BIN=$(cd "$BUILD" && pwd)/bin

. bench/bench_env.sh
bench=""
bench_setup bench
bench_start_xorg
echo "run_sound_bench: Xorg dummy $DISPLAY; $SWITCHES switches, $CPU_SECONDS s of PCM, $IDLE_SECONDS s idle"

bench_sandbox

bench_run run_sound_bench sound_bench "$BIN/sound_bench" --switches "$SWITCHES" \
  --cpu-seconds "$CPU_SECONDS" --idle-seconds "$IDLE_SECONDS" ${LOG_LEVEL:+--log-level "$LOG_LEVEL"} \
  --pcm "$work/bench.f32"
