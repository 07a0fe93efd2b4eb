#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite, the fuzz targets
# for a bounded time, the whole suite again under AddressSanitizer and UBSan, then the
# concurrency stress tests again under ThreadSanitizer, each in a build of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

./scripts/build.sh
(cd build && ctest --output-on-failure --parallel "$jobs" --timeout 600)

# The JSON readers and the store model's readers under libFuzzer for a bounded time, in a clang build of their own with
# AddressSanitizer (and its leak check) and UBSan. Found inputs stay in build-fuzz/.
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTAVMIR_FUZZ=ON -DTAVMIR_BUILD_TESTS=OFF -DTAVMIR_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --parallel "$jobs" --target tavmir-serde-fuzz tavmir-store-fuzz
mkdir -p build-fuzz/corpus/serde build-fuzz/corpus/store
seeds=desktop/foundation/tavmir-serde/fuzz
ASAN_OPTIONS="detect_leaks=1" ./build-fuzz/desktop/foundation/tavmir-serde/tavmir-serde-fuzz \
  -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -dict="$seeds/json.dict" \
  -artifact_prefix=build-fuzz/ -print_final_stats=1 build-fuzz/corpus/serde "$seeds/seeds"
seeds=desktop/store/tavmir-store/fuzz
ASAN_OPTIONS="detect_leaks=1" ./build-fuzz/desktop/store/tavmir-store/tavmir-store-fuzz \
  -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -dict="$seeds/store.dict" \
  -artifact_prefix=build-fuzz/ -print_final_stats=1 build-fuzz/corpus/store "$seeds/seeds"

# Every test again with AddressSanitizer, LeakSanitizer and UBSan.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVMIR_ASAN=ON -DTAVMIR_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan --parallel "$jobs"
(cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --output-on-failure --parallel "$jobs" --timeout 900)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVMIR_TSAN=ON -DTAVMIR_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --parallel "$jobs" --target tsan-tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure --parallel "$jobs" --timeout 900 -L tsan)
