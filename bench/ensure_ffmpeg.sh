#!/usr/bin/env bash
# The ffmpeg program, the peer some benchmarks compare against: installed on demand (it is
# large and nothing else needs it, so scripts/install-deps.sh leaves it out).
set -euo pipefail
if ! command -v ffmpeg >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y --no-install-recommends ffmpeg >/dev/null ||
    { $SUDO apt-get update >/dev/null && $SUDO apt-get install -y --no-install-recommends ffmpeg >/dev/null; }
fi
