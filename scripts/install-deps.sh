#!/usr/bin/env bash
# The one list of Debian packages this project needs to build, run and test.
# Idempotent and non-interactive: installs only what is missing, and runs
# `apt-get update` once, only when something has to be installed.
set -euo pipefail

PACKAGES=(
  # build
  g++ make cmake ninja-build pkg-config ccache
  libboost-dev
  libx11-dev libxrandr-dev libxrender-dev
  libxext-dev libxdamage-dev libxfixes-dev libxtst-dev libxi-dev
  libudev-dev libsystemd-dev
  libavcodec-dev libavutil-dev libyuv-dev
  # cursor images (LodePNG) and the PC's sound (PulseAudio)
  liblodepng-dev libpulse-dev
  # tests and benchmarks (xdotool: the input benchmark's process-per-move peer; run.sh --update
  # clicks the updater's OK with it)
  libgtest-dev libgmock-dev libbenchmark-dev xdotool
  # the leak check's test leaves a block fontconfig allocated behind, as the libraries in
  # tests/lsan.supp do
  libfontconfig-dev
  # libFuzzer targets (clang with its sanitizer runtimes); lld links the test programs
  clang libclang-rt-14-dev lld
  # test fixtures: private network namespaces (unshare is in util-linux)
  iproute2 util-linux procps
  # X server for display tests: Xorg with the dummy driver, xrandr
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  # keyboard layout of the dummy server (setxkbmap)
  x11-xkb-utils
  # sound tests: a private PulseAudio with a null sink
  pulseaudio pulseaudio-utils
  # tests of the power events: a private D-Bus with a fake logind
  dbus-daemon python3-dbus python3-gi
  # how windows show under a real window manager: xfwm4 (it reads its settings over a private
  # D-Bus); XTest drags a window by the pointer; another program's window over ours (xmessage)
  xfwm4 x11-utils
  # USB tablets: usbmuxd's property lists (libxml2); the fake usbmuxd writes its own with
  # libplist; the real adb and iproxy are peers of the fakes' tests
  libxml2-dev libplist-dev adb libusbmuxd-tools
  # the Google tunnel: our XMPP client (OpenSSL, Expat), ICE and pseudo-TCP (libnice on GLib);
  # tests sign in to a private prosody with a self-signed certificate from openssl
  libssl-dev libexpat1-dev libnice-dev libglib2.0-dev prosody openssl
  # the tray program: Qt 6 Widgets, its SVG symbols and web pages, its faces (Nanum Gothic for
  # Korean and English, VL PGothic for Japanese) and the engineer window's meter font (Arial
  # is Liberation Sans); HTTP through libcurl; the shadow's tests run under a compositing
  # manager (xcompmgr)
  qt6-base-dev qt6-svg-dev qt6-webengine-dev fonts-nanum fonts-vlgothic fonts-liberation2
  # Qt's own dialogs and menus in Korean and Japanese (qtbase_ko.qm, qtbase_ja.qm)
  qt6-translations-l10n
  libcurl4-openssl-dev
  xcompmgr
  # the tray program's test-injection file (RapidJSON)
  rapidjson-dev
  # the Google sign-in's token record and replies (picojson)
  picojson-dev
  # links and downloaded files are opened with the desktop's program for them (xdg-open)
  xdg-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
