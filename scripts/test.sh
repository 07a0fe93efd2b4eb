#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, each build in a folder of its own:
#   build-asan/  every test, under AddressSanitizer, LeakSanitizer and UBSan, built with
#                clang (it compiles this code base in about half of g++'s time), and the
#                fuzz targets, whose JSON readers run under libFuzzer for a bounded time;
#   build/       the plain build (what scripts/run.sh starts): only those tests that
#                skipped themselves under the sanitizers, and what they need; with
#                TAVMIR_PLAIN_PROGRAMS=1 also the libraries, the programs and the benchmarks
#                (the target `programs`);
#   build-tsan/  the concurrency stress tests again, under ThreadSanitizer.
# Every test thus runs once under the sanitizers (or, if it cannot, once without them). The
# whole suite is not run again in the plain build: that would cost a second build of every
# test for no check that the sanitizer build lacks (the same sources, with more checks). The
# sanitizer build compiles every library and program too; their plain build (another full
# compile of the store model at -O2, and the benchmarks) is left to scripts/build.sh unless
# TAVMIR_PLAIN_PROGRAMS=1, to keep CI on two cores in its budget.
# TAVMIR_PLAIN_TESTS=1 builds and runs every test there too.
#
# The ThreadSanitizer build and the fuzz targets run beside the ASan build at the lowest
# scheduling priority (SCHED_IDLE): they take the processor time that the build leaves
# (its links, its longest units at the end); the tests run after them, alone.
#
# It ends with the seconds of every phase and the total, also when a phase fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

phases=()
current=""
current_start=0
started=$SECONDS
side=$(mktemp -d)
side_pids=()
report() {
  local status=$?
  if [ -n "$current" ]; then
    phases+=("$(printf '%-44s %6d  FAILED' "$current" $((SECONDS - current_start)))")
  fi
  # What still runs beside: its process group (ninja ends its compilers on SIGTERM).
  local pid
  for pid in "${side_pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$side"
  echo
  echo "Phase times (seconds):"
  local line
  for line in "${phases[@]}"; do echo "  $line"; done
  printf '  %-44s %6d\n' "total" $((SECONDS - started))
  exit "$status"
}
trap report EXIT
# phase <name> <command...>: runs the command as one timed phase.
phase() {
  current=$1
  current_start=$SECONDS
  shift
  "$@"
  phases+=("$(printf '%-44s %6d' "$current" $((SECONDS - current_start)))")
  current=""
}
# beside <name> <command...>: starts the command in the background at idle priority (at
# nice 19 where that is not allowed), in a process group of its own (errexit holds there
# too: its first failing command ends it); its output goes to $side/<name>.log, the phase
# times it writes with side_phase to $side/<name>.phases. `side_wait <name>` waits for it.
beside() {
  local name=$1
  shift
  set -m
  (chrt --idle -p 0 "$BASHPID" >/dev/null || renice -n 19 -p "$BASHPID" >/dev/null; "$@") >"$side/$name.log" 2>&1 &
  set +m
  side_pids+=($!)
  eval "side_pid_$name=$!"
}
side_phase() { printf '%-44s %6d  beside\n' "$2" "$3" >>"$side/$1.phases"; }
side_wait() {
  local name=$1 pid status=0 line
  eval "pid=\$side_pid_$name"
  wait "$pid" || status=$?
  if [ -f "$side/$name.phases" ]; then
    while IFS= read -r line; do phases+=("$line"); done <"$side/$name.phases"
  fi
  if [ "$status" != 0 ]; then
    echo "== $name, beside the foreground, failed:"
    cat "$side/$name.log"
  fi
  return "$status"
}

phase "packages" ./scripts/install-deps.sh
# The clang of this system's sanitizer build (scripts/system.sh): clang-$llvm.
# shellcheck source=system.sh
. scripts/system.sh

# The ThreadSanitizer build, beside the ASan build; its tests run after the ASan tests.
tsan_build() {
  local t=$SECONDS
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVMIR_TSAN=ON -DTAVMIR_BUILD_BENCH=OFF
  side_phase tsan "tsan: configure" $((SECONDS - t))
  t=$SECONDS
  cmake --build build-tsan --parallel "$jobs" --target tsan-tests
  side_phase tsan "tsan: build" $((SECONDS - t))
}
beside tsan tsan_build

# The JSON readers, the store model's readers and the task payload readers under libFuzzer,
# built in build-asan with AddressSanitizer (and its leak check) and UBSan, what they read
# carrying the fuzzer's coverage. The three targets start as soon as they are built, beside
# the rest of the build at idle priority, and each stops once FUZZ_SECONDS have passed and
# it has had the processor time of FUZZ_SECONDS on a core of its own (two thirds of that on
# two cores, as when the three ran at once): what the build leaves, and what is still
# missing after it, before the tests start. Beside the build an input may wait for a
# processor, so the bound on one input is two minutes of real time, and libFuzzer's own
# bound on the whole run is only a backstop: beside a build without a compiler cache a
# target gets next to no processor time until the build ends. Found inputs stay in
# build-asan/fuzz/.
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
fuzz_cpu=$((FUZZ_SECONDS * (jobs < 3 ? jobs : 3) / 3))
# The processor seconds that process <pid> has used; nothing once it has ended.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '$3 != "Z" {print int(($14 + $15) / tick)}' "/proc/$1/stat" 2>/dev/null || true
}
# fuzz_target <name> <binary> <seeds folder> <dictionary>: fuzzes until it has had its time.
fuzz_target() {
  mkdir -p "build-asan/fuzz/corpus/$1"
  local started=$SECONDS pid cpu used=0 code=0
  ASAN_OPTIONS="detect_leaks=1" "$2" -max_total_time=$((FUZZ_SECONDS * 180)) -timeout=120 -rss_limit_mb=2048 \
    -dict="$4" -artifact_prefix="build-asan/fuzz/$1-" -print_final_stats=1 "build-asan/fuzz/corpus/$1" "$3" &
  pid=$!
  while cpu=$(cpu_seconds "$pid") && [ -n "$cpu" ]; do
    used=$cpu
    if [ "$cpu" -ge "$fuzz_cpu" ] && [ $((SECONDS - started)) -ge "$FUZZ_SECONDS" ]; then
      kill -INT "$pid" 2>/dev/null || true
      break
    fi
    sleep 1
  done
  wait "$pid" || code=$?
  echo "$1: $used processor-seconds in $((SECONDS - started)) s"
  # 72: interrupted (above), after libFuzzer's final statistics.
  [ "$code" = 0 ] || [ "$code" = 72 ]
}
fuzz_start() {
  local serde=desktop/foundation/tavmir-serde/fuzz store=desktop/store/tavmir-store/fuzz
  local tasks=desktop/tavmir/src/tasks/fuzz
  beside serde fuzz_target serde ./build-asan/desktop/foundation/tavmir-serde/tavmir-serde-fuzz "$serde/seeds" \
    "$serde/json.dict"
  beside store fuzz_target store ./build-asan/desktop/store/tavmir-store/tavmir-store-fuzz "$store/seeds" \
    "$store/store.dict"
  beside tasks fuzz_target tasks ./build-asan/desktop/tavmir/src/tasks/tavmir-tasks-fuzz "$tasks/seeds" \
    "$tasks/payload.dict"
}
fuzz_finish() {
  local name status=0
  for name in serde store tasks; do
    if side_wait "$name"; then
      echo "== fuzzing $name"
      tail -n 8 "$side/$name.log"
    else
      status=1
    fi
    cp "$side/$name.log" "build-asan/fuzz/$name.log"
  done
  return "$status"
}
# Every test, with AddressSanitizer, LeakSanitizer and UBSan, and the fuzz targets. Its compiles
# also check that every file includes what it uses (TAVMIR_INCLUDE_CHECK): a source that builds
# here only after another source of its unity unit or after the precompiled header, or a header
# that does not compile alone, fails the build.
phase "asan: configure" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVMIR_ASAN=ON \
  -DTAVMIR_FUZZ=ON -DCMAKE_C_COMPILER="clang-$llvm" -DCMAKE_CXX_COMPILER="clang++-$llvm" -DTAVMIR_BUILD_BENCH=OFF \
  -DTAVMIR_INCLUDE_CHECK=ON
# The fuzz targets first, so that they fuzz beside the rest of the build.
asan_build() {
  cmake --build build-asan --parallel "$jobs" --target tavmir-serde-fuzz tavmir-store-fuzz tavmir-tasks-fuzz
  fuzz_start
  cmake --build build-asan --parallel "$jobs"
}
# The log keeps the builds before this one: the report reads what this one appended.
asan_log_size=$(stat -c %s build-asan/.ninja_log 2>/dev/null || echo 0)
phase "asan: build" asan_build
# What the sanitizer build spent its time on: the seconds by kind of step and its longest
# units, beside those of a fresh build on two cores without a compiler cache (the reference,
# tools/build_times/asan-two-cores.tsv), when this one had no cache either: a unit or a kind
# of step that grew shows here at the stop that grew it.
build_report() {
  local reference=()
  if [ -n "${CCACHE_DISABLE:-}" ] || ! command -v ccache >/dev/null; then
    reference=(--reference tools/build_times/asan-two-cores.tsv)
  fi
  python3 -B tools/build_times/build_times.py report build-asan/.ninja_log --top 15 --from-byte "$asan_log_size" \
    "${reference[@]}"
}
build_report || echo "The build's report failed (above); the build itself did not."
# The tests run alone: work beside them, even at idle priority, slowed them by a sixth and
# failed the recording tests' timing (their caches, the memory).
phase "tsan: build, what was left after the ASan build" side_wait tsan
phase "fuzz: what was left after the builds" fuzz_finish

# clang's sanitizers name the frames of their reports through llvm-symbolizer.
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-$llvm
rm -rf build-asan/gtest-results
# Half as many tests again as there are processors: a quarter of the tests' time waits on what
# they drive (a take recorded in real time, a service's start, a window manager), and the
# program's tests hold the front end's port one after another (about seven minutes of them
# on two cores), so with one test a processor the processors wait a quarter of the phase.
test_jobs=$((jobs + (jobs + 1) / 2))
asan_tests() {
  (cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --output-on-failure --parallel "$test_jobs" --timeout 900)
}
phase "asan: tests" asan_tests

# Each test suite runs as one process and writes GoogleTest's report to
# build-asan/gtest-results/<binary>/<suite>.xml (cmake/TavmirTestBatches.cmake). From them: the
# slowest cases, every skipped case with its reason, and "<binary> <case>" for each one
# skipped for the plain build (its reason says "plain build").
skipped=$(python3 - build-asan/gtest-results <<'PY'
import os, sys, xml.etree.ElementTree as ET
root = sys.argv[1]
cases, plain = [], []
for binary in sorted(os.listdir(root)) if os.path.isdir(root) else []:
    for name in sorted(os.listdir(os.path.join(root, binary))):
        for case in ET.parse(os.path.join(root, binary, name)).getroot().iter("testcase"):
            full = case.get("classname") + "." + case.get("name")
            cases.append((float(case.get("time") or 0), full))
            skip = case.find("skipped")
            if skip is not None:
                # GoogleTest writes the reason both as the message and as the text.
                reason = skip.get("message") or skip.text or ""
                print("  skipped:", full, "-", " ".join(reason.split())[:200], file=sys.stderr)
                if "plain build" in reason:
                    plain.append(binary + " " + full)
print("The slowest cases (seconds):", file=sys.stderr)
for seconds, full in sorted(cases, reverse=True)[:20]:
    print(f"  {seconds:7.1f}  {full}", file=sys.stderr)
print("\n".join(plain))
PY
)

# The plain build. With it, the tests that skipped themselves under the sanitizers because
# they need what the sanitizers take, saying "plain build" in their skip message: their
# binaries are built and those cases run here, so that every test runs somewhere. A test
# that skips itself for another reason (a helper run only as a child process, one that needs
# what this machine lacks, one that runs in the ThreadSanitizer build) is not run again.
if [ "${TAVMIR_PLAIN_TESTS:-0}" = 1 ]; then
  phase "plain: build" ./scripts/build.sh
  plain_all() { (cd build && ctest --output-on-failure --parallel "$jobs" --timeout 600); }
  phase "plain: tests" plain_all
else
  targets=$(printf '%s\n' "$skipped" | awk 'NF {print $1}' | sort -u | tr '\n' ' ')
  if [ "${TAVMIR_PLAIN_PROGRAMS:-0}" = 1 ]; then
    BUILD_TARGET="programs $targets" phase "plain: build" ./scripts/build.sh
  elif [ -n "${targets// /}" ]; then
    BUILD_TARGET="$targets" phase "plain: build" ./scripts/build.sh
  fi
  if [ -n "${targets// /}" ]; then
    echo "Tests skipped under the sanitizers, run in the plain build:"
    plain_skipped() {
      local target filter status=0
      for target in $targets; do
        filter=$(printf '%s\n' "$skipped" | awk -v t="$target" '$1 == t {print $2}' | paste -sd ':')
        (cd "$(dirname "$(find build -type f -name "$target" -perm -u+x | head -n 1)")" &&
          "./$target" --gtest_filter="$filter") || status=1
      done
      return "$status"
    }
    phase "plain: skipped tests" plain_skipped
  fi
fi

tsan_tests() { (cd build-tsan && ctest --output-on-failure --parallel "$jobs" --timeout 900 -L tsan); }
phase "tsan: tests" tsan_tests
