#!/usr/bin/env bash
# A take in a memory control group whose page cache fills it, as a group does after an hour
# of builds and copies: the group limited to <limit GiB>, a file of <cache GB> read twice in
# it (its pages active), read twice again 20 s into the take, then the long take of a
# 1920x1080 screen at 60 Hz in it. Prints the bench's figures and the service's lines of the
# machine, the frames' budget and the pictures left out. Needs root and cgroup v1's or v2's
# memory controller.
#   bench/page_cache_take.sh [cores, default 12,13] <limit GiB> <cache GB> [seconds, default 40]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/memory_group.sh"
cd "$(dirname "$0")/.."
cores=12,13
if [[ $# -gt 2 && $1 =~ ^[0-9,-]+$ ]]; then cores=$1; shift; fi
limit_gib=$1 cache_gb=$2 seconds=${3:-40}
bench=$(realpath "${BENCH:-./build/bench/tavmir-long-take-bench}")

memory_group_parent || exit 1

work=$(mktemp -d /var/tmp/tavmir-cache.XXXXXX)
group=$parent/tavmir-cache-$$
bytes=$(awk -v g="$cache_gb" 'BEGIN { printf "%.0f", g * 1e9 }')
cleanup() {
  if [ -d "$group" ]; then
    while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done < "$group/cgroup.procs"
    for _ in 1 2 3 4 5 6 7 8 9 10; do rmdir "$group" 2>/dev/null && break; sleep 1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
head -c "$bytes" /dev/urandom > "$work/cache.bin"
# Written back, so that its pages can be dropped and charged to the group that reads them.
sync "$work/cache.bin"
mkdir "$group"
echo $((limit_gib * 1024 * 1024 * 1024)) > "$group/$limit_file"
# Read twice in the group, its pages dropped first so that they are charged to it.
fill() {
  sh -c 'echo $$ > "$1/cgroup.procs"; dd if="$2" iflag=nocache count=0 status=none; cat "$2" > /dev/null; cat "$2" > /dev/null' \
    sh "$group" "$work/cache.bin"
}
fill
stat_line() {
  if [ "$limit_file" = memory.max ]; then
    awk '$1 == "anon" || $1 == "active_file" || $1 == "inactive_file" { printf "%s %.0f MB  ", $1, $2 / 1e6 }' "$group/memory.stat"
  else
    awk '$1 == "total_rss" || $1 == "total_active_file" || $1 == "total_inactive_file" { printf "%s %.0f MB  ", $1, $2 / 1e6 }' "$group/memory.stat"
  fi
  echo
}
echo "== group of $limit_gib GiB, $cache_gb GB of a file read twice: $(stat_line)"
(sleep 20; fill; echo "== refilled 20 s into the take: $(stat_line)") &
refill=$!
minutes=$(awk -v s="$seconds" 'BEGIN { printf "%.4f", s / 60 }')
taskset -c "$cores" "$bench" "$minutes" --hz 60 --group "$group" --keep "$work/take" --log "$work/service.log" || true
wait "$refill" || true
echo "== the service's log"
grep -E "The machine given|The frames of the session may hold|Left out [0-9]+ of|left out of the recording|did not send any packet|Unable to wait" \
  "$work/service.log" || true
