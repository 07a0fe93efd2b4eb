#!/usr/bin/env bash
# Builds the benchmarks in the plain optimized build (build/, or $BUILD_DIR) and runs each of
# them once, in the order of bench/README.md, printing their figures. The comparisons against
# ffmpeg run pinned to two cores ($BENCH_CORES, default 13,14); ffmpeg inherits the pin.
# $BENCH_JOBS: build jobs (default: every core). What the benchmarks and their children write
# to stderr (ffmpeg, the services' logs) goes to $BUILD_DIR/bench/run.log, and so do the log
# lines that service processes write to their stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
CORES=${BENCH_CORES:-13,14}
B=$BUILD_DIR/bench
LOG=$B/run.log
targets=(tavmir-bench tavmir-reporting-bench tavmir-noise-bench tavmir-task-cache-bench tavmir-service-bench
         tavmir-task-worker-bench tavmir-pool-bench tavmir-player-frames-bench tavmir-window-bench tavmir-gpu-bench
         tavmir-capture-bench tavmir-preview-bench tavmir-media-bench tavmir-render-bench tavmir-export-bench
         tavmir-playback-bench tavmir-playback-skips-bench tavmir-local-capture-bench tavmir-transcription-bench)
targets+=(tavmir-export-take-bench tavmir-recording-steps-bench)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVMIR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --parallel "${BENCH_JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null

echo "date:    $(date)"
echo "commit:  $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- desktop bench || echo ' (with local changes)')"
echo "cores:   $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (before)"
: >"$LOG"

export NO_COLOR=1
figures() { awk -v out="$LOG" '/^([0-9:]+ \[)?(TRACE|DEBUG|INFO|WARN|ERROR)[] ]/ { print >>out; next } { print; fflush() }'; }
# A failing benchmark is reported and the run goes on.
run() {
  echo
  echo "== $* (load $(cut -d' ' -f1-3 /proc/loadavg))" | tee -a "$LOG"
  "$@" 2>>"$LOG" | figures || echo "!! exited with status $? (see $LOG)"
}
pinned() { run taskset -c "$CORES" "$@"; }

run "$B/tavmir-bench"
run "$B/tavmir-reporting-bench"
run "$B/tavmir-noise-bench"
run "$B/tavmir-task-cache-bench"
run "$B/tavmir-service-bench"
run "$B/tavmir-task-worker-bench"
run "$B/tavmir-pool-bench" 2
run "$B/tavmir-player-frames-bench" 3
run "$B/tavmir-window-bench" 200
run "$B/tavmir-gpu-bench" 120
run "$B/tavmir-capture-bench"
run "$B/tavmir-preview-bench" 10
pinned "$B/tavmir-media-bench" 10
pinned "$B/tavmir-recording-steps-bench"
pinned "$B/tavmir-render-bench" 10 20
pinned "$B/tavmir-export-bench" 10
pinned "$B/tavmir-export-take-bench" 1 1
pinned "$B/tavmir-playback-bench" 20
pinned "$B/tavmir-playback-skips-bench" 20
pinned "$B/tavmir-local-capture-bench" 10
pinned "$B/tavmir-transcription-bench" 10

echo
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (after)"
