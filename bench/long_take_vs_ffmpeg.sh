#!/usr/bin/env bash
# The long take of the service against ffmpeg x11grab + libx264 on the same two cores, one
# after the other, at each size: ./bench/long_take_vs_ffmpeg.sh [--camera] [cores, default
# 2,3] [minutes at 3840x2160, default 3] [minutes at 1920x1080, default 15]. With --camera
# each take has the bench's camera too (ffmpeg a test pattern of the same size and rate). The
# figures of each run go to long-take-<size>[-camera]-<who>.txt in the current folder.
set -euo pipefail
camera=()
label=
if [ "${1:-}" = --camera ]; then
  camera=(--camera)
  label=-camera
  shift
fi
cores=${1:-2,3}
uhd=${2:-3}
hd=${3:-15}
bench=${BENCH:-./build/bench/tavmir-long-take-bench}
for run in "3840x2160 $uhd" "1920x1080 $hd"; do
  set -- $run
  for who in ours ffmpeg; do
    extra=("${camera[@]}")
    [ "$who" = ffmpeg ] && extra+=(--ffmpeg)
    echo "== $1, $2 min, $who${label:+, with a camera}"
    taskset -c "$cores" "$bench" "$2" --size "$1" "${extra[@]}" | tee "long-take-$1$label-$who.txt"
  done
done
