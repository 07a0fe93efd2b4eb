#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite, then the
# concurrency stress tests again under ThreadSanitizer in a build of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

./scripts/build.sh
(cd build && ctest --output-on-failure --parallel "$jobs" --timeout 600)

BUILD_DIR=build-tsan ./scripts/build.sh -DTAVMIR_TSAN=ON -DTAVMIR_BUILD_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure --parallel "$jobs" --timeout 900 -L tsan)
