#!/usr/bin/env bash
# The long take on the machine a program is given, ours against ffmpeg x11grab with the
# recording's settings on the same two cores, each in a memory control group of its own
# that the run makes and removes (its peak and the kernel's kills for memory in it):
#   8K screen + camera in 1.5 GiB; 4K and 1080p screen + camera with a 64 MiB /dev/shm
#   (a private mount namespace, `unshare -rm`; the group without a limit); 4K + camera in
#   2 GiB; 8K + camera in 4 GiB.
# ./bench/memory_limits.sh [cores, default 12,13] [minutes, default 0.75] [cases, default all:
# "8k-1.5g 4k-shm 1080p-shm 4k-2g 8k-4g"] (WHO="ours" or "ffmpeg": one side only). Each
# run's figures go to memory-<case>-<who>.txt
# in the current folder; EXE=<another build's tavmir> records ours with that build (the
# bench's --exe). Needs root (or a delegated group) and cgroup v1's or v2's memory
# controller; says so and stops otherwise.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/memory_group.sh"
cores=${1:-12,13}
minutes=${2:-0.75}
cases=${3:-8k-1.5g 4k-shm 1080p-shm 4k-2g 8k-4g}
bench=$(realpath "${BENCH:-./build/bench/tavmir-long-take-bench}")

# The folder of this shell's memory group: v2 where its memory controller is on, else v1's.
memory_group_parent || exit 1

run() {  # <case> <who> <limit MiB or max> <shm: yes/no> <size>
  local name=$1 who=$2 limit=$3 shm=$4 size=$5
  local group=$parent/tavmir-bench-$$-$name-$who
  mkdir "$group"
  if [ "$limit" = max ]; then
    [ "$limit_file" = memory.max ] && echo max > "$group/$limit_file"
  else
    echo $((limit * 1024 * 1024)) > "$group/$limit_file"
  fi
  local extra=(--camera --group "$group")
  [ "$who" = ffmpeg ] && extra+=(--ffmpeg)
  [ "$who" = ours ] && [ -n "${EXE:-}" ] && extra+=(--exe "$EXE")
  echo "== $name, $who: $size + camera, limit $limit MiB, 64 MiB /dev/shm: $shm"
  if [ "$shm" = yes ]; then
    taskset -c "$cores" unshare -rm sh -c 'mount -t tmpfs -o size=64m tmpfs /dev/shm && exec "$@"' sh \
      "$bench" "$minutes" --size "$size" --hz 60 "${extra[@]}" | tee "memory-$name-$who.txt" || true
  else
    taskset -c "$cores" "$bench" "$minutes" --size "$size" --hz 60 "${extra[@]}" | tee "memory-$name-$who.txt" || true
  fi
  # Whatever is left in it ends before it goes.
  while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done < "$group/cgroup.procs"
  for _ in 1 2 3 4 5 6 7 8 9 10; do rmdir "$group" 2>/dev/null && break; sleep 1; done
}

for c in $cases; do
  case $c in
    8k-1.5g) args=(1536 no 7680x4320) ;;
    4k-shm) args=(max yes 3840x2160) ;;
    1080p-shm) args=(max yes 1920x1080) ;;
    4k-2g) args=(2048 no 3840x2160) ;;
    8k-4g) args=(4096 no 7680x4320) ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
  for who in ${WHO:-ours ffmpeg}; do run "$c" "$who" "${args[@]}"; done
done
