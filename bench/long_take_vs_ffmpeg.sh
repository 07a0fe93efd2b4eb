#!/usr/bin/env bash
# The long take of the service against ffmpeg x11grab + libx264 on the same two cores, one
# after the other, at each size, the screen painted 60 times a second:
# ./bench/long_take_vs_ffmpeg.sh [--camera] [cores, default 2,3] [minutes, default 1]
# [sizes, default "1920x1080 3840x2160 5120x2880 7680x4320"]. With --camera each take has
# the bench's camera too (ffmpeg a test pattern of the same size and rate). The figures of
# each run go to long-take-<size>[-camera]-<who>.txt in the current folder.
set -euo pipefail
camera=()
label=
if [ "${1:-}" = --camera ]; then
  camera=(--camera)
  label=-camera
  shift
fi
cores=${1:-2,3}
minutes=${2:-1}
sizes=${3:-1920x1080 3840x2160 5120x2880 7680x4320}
bench=${BENCH:-./build/bench/tavmir-long-take-bench}
for size in $sizes; do
  for who in ours ffmpeg; do
    extra=("${camera[@]}")
    [ "$who" = ffmpeg ] && extra+=(--ffmpeg)
    echo "== $size, $minutes min, $who${label:+, with a camera}"
    taskset -c "$cores" "$bench" "$minutes" --size "$size" --hz 60 "${extra[@]}" | tee "long-take-$size$label-$who.txt"
  done
done
