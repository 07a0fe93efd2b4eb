#!/usr/bin/env bash
# Installs every Debian 12 package that the build and the tests need.
# Idempotent; run as root (or through sudo).
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config python3 git
  mold  # the linker (cmake/TavmirBuildSpeed.cmake)
  clang libclang-rt-14-dev
  # the fuzzing build (libFuzzer with the sanitizers)
  clang-16 libclang-rt-16-dev
  # general libraries
  libboost1.81-dev libfmt-dev nlohmann-json3-dev libcli11-dev
  libarchive-dev libsystemd-dev libicu-dev libglib2.0-dev
  libssl-dev  # SHA-256 of model files (libcrypto)
  # the windows and their browser views; the view tests run under Xvfb
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth
  # the video surfaces: GL through libepoxy, Mesa's software rasterizer under Xvfb
  libepoxy-dev libgl1-mesa-dri libglx-mesa0
  # the compositor tests make their frames with ffmpeg; the edge-resize tests need a window
  # manager, pointer input and the window properties
  ffmpeg openbox xdotool x11-utils
  libsqlite3-dev libsecret-1-dev
  # capture sources: RandR monitors and X clients over XCB, the sound server's sources
  libxcb-randr0-dev libxcb-res0-dev libx11-xcb-dev libpulse-dev
  # the source detection tests run a private sound server and load its modules with pactl
  pulseaudio pulseaudio-utils
  # desktop integration: shell registration caches, the launcher fallback
  desktop-file-utils shared-mime-info xdg-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  unzip libglib2.0-bin dbus-daemon
  xdotool  # the executable tests find the main window with it
  sqlite3  # the database tests read and build files with it
  dbus-bin gnome-keyring  # the account session test: a private session bus with a keyring
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
