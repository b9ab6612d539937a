# Sourced by the bench/run_*_bench.sh scripts, from the repository's top: a scratch folder, a
# private Xorg dummy server and a sandbox for the core, all of it stopped and removed on exit.

# bench_setup [VAR...]: makes the scratch folder $work (the server's files in $xdir); on exit
# stops the processes whose ids the named variables hold, then the server, and removes $work.
bench_setup() {
  work=$(mktemp -d)
  xdir="$work/xorg"
  bench_pid_vars="$*"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local v
  for v in $bench_pid_vars; do
    [ -n "${!v:-}" ] && kill -TERM "${!v}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  tests/fixtures/xorg_dummy/stop_xorg_dummy.sh "$xdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# Starts the server; exports its DISPLAY and leaves its process id in PID.
bench_start_xorg() {
  eval "$(tests/fixtures/xorg_dummy/start_xorg_dummy.sh "$xdir" $$ | grep -E '^(DISPLAY|PID)=')"
  export DISPLAY
}

# A 1920x1080 mode the dummy driver accepts (blanking added, 60 Hz); the screen shrinks to it.
bench_mode_1080p() {
  xrandr --newmode 1920x1080_bench 128.92 1920 1968 2000 2080 1080 1083 1087 1110 -hsync +vsync
  xrandr --addmode DUMMY0 1920x1080_bench
  xrandr --output DUMMY0 --mode 1920x1080_bench
}

# The screen's current size, as "W x H".
bench_screen_size() { xrandr | sed -n 's/.*current \([0-9]* x [0-9]*\).*/\1/p'; }

# The core's home, data and runtime folders inside $work.
bench_sandbox() {
  export ZELNOR_HOME="$work/home" XDG_DATA_HOME="$work/data" ZELNOR_RUNTIME_DIR="$work/run"
  mkdir -p "$ZELNOR_HOME" "$XDG_DATA_HOME" "$ZELNOR_RUNTIME_DIR"
}

# bench_run SCRIPT PREFIX PROGRAM [ARG...]: runs PROGRAM in a network namespace of its own (the
# protocol's ports are fixed), its id in $bench while it runs; prints its "PREFIX:" lines and
# its table, or on failure its output and the end of its errors, and exits 1.
bench_run() {
  local me=$1 prefix=$2
  shift 2
  unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@" >"$work/bench.out" 2>"$work/bench.err" &
  bench=$!
  if ! wait "$bench"; then
    bench=""
    echo "$me: $(basename "$1") failed:" >&2
    cat "$work/bench.out" >&2
    tail -n 30 "$work/bench.err" >&2
    exit 1
  fi
  bench=""
  grep "^$prefix:" "$work/bench.out"
  sed -n '/^== /,$p' "$work/bench.out"
}
