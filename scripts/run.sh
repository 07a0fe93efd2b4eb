#!/usr/bin/env bash
# Installs what is missing, builds the executable (not the tests), and starts it.
# Arguments are passed to the executable.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_TARGET=tavmir ./scripts/build.sh
exec ./build/desktop/tavmir/tavmir "$@"
