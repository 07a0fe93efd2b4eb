#!/usr/bin/env bash
# Configures and builds the project into build/ (or the folder given as $BUILD_DIR): every
# target, or those given in $BUILD_TARGET (`programs`: everything but the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# shellcheck disable=SC2086 # $BUILD_TARGET may name several targets
cmake --build "$BUILD_DIR" --parallel "$(nproc)" ${BUILD_TARGET:+--target $BUILD_TARGET}
