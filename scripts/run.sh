#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
# Arguments are passed to the executable.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/desktop/tavmir/tavmir "$@"
