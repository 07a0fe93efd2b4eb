#!/usr/bin/env bash
# What a recording's real-time encoder costs in quality: the same frames encoded with x264
# as recordings were made before ("medium") and as they are made now ("superfast"), every
# other setting a recording's (30 Mbit/s, no B pictures, no lookahead but medium's one
# picture, a key picture at the first picture 0.9 s after the last, at most two seconds'
# worth of pictures between two,
# three frame threads), and each file against the frames it was made from: PSNR and SSIM of
# the luma and of all planes, and the bit rate it came to.
#
#   bench/recording_quality.sh [cores, default 2,3] [seconds, default 5]
#
# The frames are made by ffmpeg's own sources, the same each time they are made, at 60 a
# second, in 4:2:0 (what the encoder is given): "text", a page of text scrolling by as a
# document being read; "square", the long-take bench's grey screen with a square crossing it;
# "video", ffmpeg's moving test picture; each at 1920x1080 and 3840x2160.
set -euo pipefail
cores=${1:-2,3}
seconds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

font=$(fc-match -f '%{file}' 'DejaVu Sans Mono' 2>/dev/null || true)
[ -n "$font" ] || { echo "no font for the text frames (fc-match 'DejaVu Sans Mono')" >&2; exit 1; }
for line in $(seq 1 400); do
  echo "$line  The recorder's encoder keeps a live screen's pace: each picture is taken as it comes."
done >"$work/page.txt"

source_of() {  # kind, size
  local w=${2%x*} h=${2#*x}
  case $1 in
    text)
      echo "color=c=white:s=$2:r=60,drawtext=fontfile=$font:textfile=$work/page.txt:fontsize=$((h / 40)):fontcolor=black:x=$((w / 20)):y=h/8-t*$((h / 9))"
      ;;
    square)
      echo "color=c=0x404040:s=$2:r=60[bg];color=c=0x2060c0:s=200x200:r=60[sq];[bg][sq]overlay=x='mod(n*12\\,$((w - 200)))':y='$((h / 2 - 100))+$((h / 4))*sin(n/45)'"
      ;;
    video)
      echo "testsrc2=s=$2:r=60"
      ;;
  esac
}

printf '%-7s %-9s %-9s %8s %8s %8s %8s %9s\n' content size preset "PSNR Y" "PSNR" "SSIM Y" "SSIM" "Mbit/s"
for size in 1920x1080 3840x2160; do
  for kind in text square video; do
    src=$(source_of "$kind" "$size")
    for preset in medium superfast; do
      out="$work/$kind-$size-$preset.mp4"
      lookahead=0
      [ "$preset" = medium ] && lookahead=1
      taskset -c "$cores" ffmpeg -v error -nostdin -y -f lavfi -i "$src,format=yuv420p" -t "$seconds" \
        -c:v libx264 -preset "$preset" -threads 3 -pix_fmt yuv420p -b:v 30M -bf 0 -g 120 \
        -x264-params "rc-lookahead=$lookahead:sync-lookahead=0" \
        -force_key_frames "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+0.9))" \
        -movflags frag_keyframe+empty_moov "$out"
      scores=$(taskset -c "$cores" ffmpeg -nostdin -i "$out" -f lavfi -i "$src,format=yuv420p" -t "$seconds" \
        -lavfi "[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr=shortest=1;[b][d]ssim=shortest=1" -f null - 2>&1 | grep -E "Parsed_(psnr|ssim)")
      psnr_y=$(sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' <<<"$scores")
      psnr=$(sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' <<<"$scores")
      ssim_y=$(sed -n 's/.*SSIM Y:\([0-9.]*\).*/\1/p' <<<"$scores")
      ssim=$(sed -n 's/.*SSIM.* All:\([0-9.]*\).*/\1/p' <<<"$scores")
      bytes=$(stat -c %s "$out")
      rate=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b * 8 / s / 1e6 }')
      printf '%-7s %-9s %-9s %8s %8s %8s %8s %9s\n' "$kind" "$size" "$preset" "$psnr_y" "$psnr" "$ssim_y" "$ssim" "$rate"
    done
  done
done
