#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, each build in a folder of its own:
#   build-asan/  every test, under AddressSanitizer, LeakSanitizer and UBSan;
#   build/       the plain build (what scripts/run.sh starts): only those tests that
#                skipped themselves under the sanitizers, and what they need; with
#                TAVMIR_PLAIN_PROGRAMS=1 also the libraries, the programs and the benchmarks
#                (the target `programs`);
#   build-fuzz/  the JSON readers under libFuzzer for a bounded time;
#   build-tsan/  the concurrency stress tests again, under ThreadSanitizer.
# Every test thus runs once under the sanitizers (or, if it cannot, once without them). The
# whole suite is not run again in the plain build: that would cost a second build of every
# test for no check that the sanitizer build lacks (the same sources, at -O1, with more
# checks). The sanitizer build compiles every library and program too; their plain build
# (another full compile of the store model at -O2, and the benchmarks) is left to
# scripts/build.sh unless TAVMIR_PLAIN_PROGRAMS=1, to keep CI on two cores in its budget.
# TAVMIR_PLAIN_TESTS=1 builds and runs every test there too.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

# Every test, with AddressSanitizer, LeakSanitizer and UBSan.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVMIR_ASAN=ON -DTAVMIR_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan --parallel "$jobs"
rm -f build-asan/tests.xml
(cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --output-on-failure --parallel "$jobs" --timeout 900 --output-junit tests.xml)

# The plain build. With it, the tests that skipped themselves under the sanitizers (they
# need what the sanitizers take, such as every file descriptor): their binaries are built
# and those tests run here, so that every test runs somewhere.
if [ "${TAVMIR_PLAIN_TESTS:-0}" = 1 ]; then
  ./scripts/build.sh
  (cd build && ctest --output-on-failure --parallel "$jobs" --timeout 600)
else
  # "<binary target> <test-name regex>" for every test skipped in build-asan.
  skipped=$(cd build-asan && ctest --show-only=json-v1 | python3 -c '
import json, os, re, sys, xml.etree.ElementTree as ET
binaries = {t["name"]: os.path.basename(t["command"][0]) for t in json.load(sys.stdin)["tests"]
            if t.get("command") and t["command"][0].startswith(os.getcwd() + "/")}  # our test binaries
for case in ET.parse("tests.xml").getroot().iter("testcase"):
    name = case.get("name")
    if (case.get("status") in ("notrun", "skipped") or case.find("skipped") is not None) and name in binaries:
        print(binaries[name], "^" + re.escape(name) + "$")
')
  targets=$(printf '%s\n' "$skipped" | awk 'NF {print $1}' | sort -u | tr '\n' ' ')
  if [ "${TAVMIR_PLAIN_PROGRAMS:-0}" = 1 ]; then
    BUILD_TARGET="programs $targets" ./scripts/build.sh
  elif [ -n "${targets// /}" ]; then
    BUILD_TARGET="$targets" ./scripts/build.sh
  fi
  if [ -n "${targets// /}" ]; then
    regex=$(printf '%s\n' "$skipped" | awk 'NF {print $2}' | paste -sd '|')
    echo "Tests skipped under the sanitizers, run in the plain build:"
    (cd build && ctest --output-on-failure --parallel "$jobs" --timeout 600 -R "$regex")
  fi
fi

# The JSON readers and the store model's readers under libFuzzer for a bounded time, in a clang build of their own with
# AddressSanitizer (and its leak check) and UBSan. Found inputs stay in build-fuzz/.
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTAVMIR_FUZZ=ON -DTAVMIR_BUILD_TESTS=OFF -DTAVMIR_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --parallel "$jobs" --target tavmir-serde-fuzz tavmir-store-fuzz tavmir-tasks-fuzz
mkdir -p build-fuzz/corpus/serde build-fuzz/corpus/store build-fuzz/corpus/tasks
seeds=desktop/foundation/tavmir-serde/fuzz
ASAN_OPTIONS="detect_leaks=1" ./build-fuzz/desktop/foundation/tavmir-serde/tavmir-serde-fuzz \
  -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -dict="$seeds/json.dict" \
  -artifact_prefix=build-fuzz/ -print_final_stats=1 build-fuzz/corpus/serde "$seeds/seeds"
seeds=desktop/store/tavmir-store/fuzz
ASAN_OPTIONS="detect_leaks=1" ./build-fuzz/desktop/store/tavmir-store/tavmir-store-fuzz \
  -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -dict="$seeds/store.dict" \
  -artifact_prefix=build-fuzz/ -print_final_stats=1 build-fuzz/corpus/store "$seeds/seeds"
seeds=desktop/tavmir/src/tasks/fuzz
ASAN_OPTIONS="detect_leaks=1" ./build-fuzz/desktop/tavmir/src/tasks/tavmir-tasks-fuzz \
  -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -dict="$seeds/payload.dict" \
  -artifact_prefix=build-fuzz/ -print_final_stats=1 build-fuzz/corpus/tasks "$seeds/seeds"


cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVMIR_TSAN=ON -DTAVMIR_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --parallel "$jobs" --target tsan-tests
(cd build-tsan && ctest --output-on-failure --parallel "$jobs" --timeout 900 -L tsan)
