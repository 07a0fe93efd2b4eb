#!/usr/bin/env bash
# Runs the tests of a build folder on two cores with busy loops beside them on the same
# cores, as on a loaded laptop or a shared CI host: a test that leans on the machine's speed
# fails here. Prints each round's time and its failing tests; ends non-zero when a round
# failed. The busy loops end with the script, however it ends.
#
#   scripts/test-under-load.sh [-b BUILD] [-c CORES] [-n LOOPS] [-r ROUNDS] [-j JOBS] [-- CTEST ARGS...]
#     -b  the build folder (default build)
#     -c  the cores the tests and the loops share (taskset's list form; default the machine's
#         last two, away from the first two that a measurement of CI takes, taskset -c 0,1)
#     -n  busy loops (default 4)
#     -r  rounds (default 1)
#     -j  ctest's parallel jobs (default 2)
#   What follows "--" goes to ctest, e.g. `-- -R tavmir-capture-tests`.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build loops=4 rounds=1 jobs=2
processors=$(nproc --all)
cores=0,1
[ "$processors" -lt 4 ] || cores="$((processors - 2)),$((processors - 1))"
usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    -b) build=$2; shift 2 ;;
    -c) cores=$2; shift 2 ;;
    -n) loops=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    *) usage >&2; exit 2 ;;
  esac
done
for number in "$loops" "$rounds" "$jobs"; do
  [[ $number =~ ^[0-9]+$ ]] || { echo "not a count: $number" >&2; exit 2; }
done
[ -d "$build" ] || { echo "no build folder: $build" >&2; exit 2; }
taskset -c "$cores" true 2>/dev/null || { echo "cannot run on cores $cores (-c)" >&2; exit 2; }
build=$(cd "$build" && pwd)

work=$(mktemp -d)
busy=()
finish() {
  local status=$? pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Each loop also ends by itself once the script is gone, even killed outright.
for ((i = 0; i < loops; i++)); do
  taskset -c "$cores" bash -c 'while kill -0 "$1" 2>/dev/null; do for ((n = 0; n < 200000; n++)); do :; done; done' \
    busy-loop $$ &
  busy+=($!)
done

failed_rounds=0
for ((round = 1; round <= rounds; round++)); do
  started=$SECONDS
  status=0
  (cd "$build" && taskset -c "$cores" ctest --parallel "$jobs" --output-on-failure --timeout 900 "$@") \
    >"$work/round.log" 2>&1 || status=$?
  seconds=$((SECONDS - started))
  cp "$work/round.log" "$build/test-under-load-$round.log"
  echo "round $round: $seconds s, ctest exit $status ($loops busy loops on cores $cores, -j$jobs)"
  # ctest's own list of what failed, and the GoogleTest cases inside them.
  sed -n '/The following tests FAILED:/,$p' "$work/round.log" | grep -E '^\s+[0-9]+ - ' || true
  sed -nE 's/^\[  FAILED  \] ([A-Za-z0-9_/]+\.[A-Za-z0-9_/]+).*/    \1/p' "$work/round.log" | sort -u || true
  [ "$status" = 0 ] || failed_rounds=$((failed_rounds + 1))
done
echo "$failed_rounds of $rounds rounds failed; the logs are $build/test-under-load-<round>.log"
[ "$failed_rounds" = 0 ]
