#!/usr/bin/env bash
# Installs what is missing, builds the executable (not the tests), and starts it.
# Arguments are passed to the executable.
set -euo pipefail
cd "$(dirname "$0")/.."
# The window opens on the display GTK finds (X, or else Wayland); screens and windows are
# read through X. A missing display is told now, not after the build.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Tavmir needs an X display, and there is none here (DISPLAY is not set): in a container or over a remote shell, run it under Xvfb: ./scripts/install-deps.sh && xvfb-run -a ./scripts/run.sh" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "This Wayland session has no X display (DISPLAY is not set): Tavmir reads screens and windows through X, so it can record none of them." >&2
fi
./scripts/install-deps.sh
BUILD_TARGET=tavmir ./scripts/build.sh
exec ./build/desktop/tavmir/tavmir "$@"
