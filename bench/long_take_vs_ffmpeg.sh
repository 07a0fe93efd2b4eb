#!/usr/bin/env bash
# The long take of the service against ffmpeg x11grab + libx264 on the same two cores, one
# after the other, at each size, the screen painted 60 times a second:
#
#   [LOOPS=N] [EXE=BENCH] [WHO="before ours ffmpeg"] [CONTENT=square|pan|terminal] [MEMORY=MiB]
#       ./bench/long_take_vs_ffmpeg.sh [--camera]
#       [cores, default 2,3] [minutes, default 1] [sizes, default "1920x1080 3840x2160 5120x2880 7680x4320"]
#
# WHO: who records, in turn at each size, so that all of them share the same minutes of the
# machine: "ours" (this build's bench, $BENCH; "after" names it too, for a table of before
# and after), "before" (the bench of another build, EXE=, which records with that build's
# executable), "ffmpeg" (at its best: the screen, the microphone and the camera's work each
# grabbed by an ffmpeg process of its own, their figures summed) and "ffmpeg-command" (the
# one command a user types, every input in one process). By default ours and ffmpeg, and
# before first when EXE is given. LOOPS=N: N busy loops on the same cores beside each run.
# CONTENT: what the screen shows (the bench's --content). MEMORY=MiB: each run in a memory
# group of its own with that limit (root, or a delegated group; cgroup v2's or v1's).
# With --camera each take has the bench's camera too (ffmpeg a test pattern of the same size
# and rate). The figures of each run go to long-take-<size>[-camera][-loopsN]-<who>.txt in the
# current folder; a row for each size goes to standard output and long-take-table.md: the
# pictures a second (holes over 0.2 s) and RSS peak of each, the pictures against ffmpeg's,
# then where the processor time went (the recorder (everything on its cores): the service's
# worker/x264's frame threads/screen capture/camera's encoder/the rest, or ffmpeg's main
# thread+the rest), and the recorder's processor milliseconds a picture kept.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/memory_group.sh"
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
loops=${LOOPS:-0}
before=${EXE:-}
if [ -n "$before" ]; then
  who_all=${WHO:-before ours ffmpeg}
else
  who_all=${WHO:-ours ffmpeg}
fi
content=${CONTENT:-square}
memory=${MEMORY:-}
if [ -n "$memory" ]; then
  memory_group_parent MEMORY || exit 1
fi
for who in $who_all; do
  case $who in
    ours | after | ffmpeg | ffmpeg-command) [ -x "$bench" ] || { echo "no bench at $bench (BENCH=)" >&2; exit 2; } ;;
    before) [ -x "$before" ] || { echo "\"before\" needs EXE=<the bench binary of another build>" >&2; exit 2; } ;;
    *) echo "WHO: ours (or after), before, ffmpeg or ffmpeg-command, not $who" >&2; exit 2 ;;
  esac
done
[ "$loops" -gt 0 ] && label+=-loops$loops
[ "$content" != square ] && label+=-$content

busy=()
stop_loops() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_loops EXIT

# A figure of a run's output, or "?" when the run did not give it.
figure() {
  local value
  value=$(sed -n "$1" "$2" | head -n 1)
  echo "${value:-?}"
}

table=long-take-table.md
{
  echo
  echo "$(date -u '+%F %H:%M') cores $cores, $minutes min, $content, ${camera[*]:+with a camera, }$loops busy loops${memory:+, a group of $memory MiB each}: $who_all"
  printf '| take |'
  for who in $who_all; do printf ' %s |' "$who"; done
  for who in $who_all; do
    if [ "$who" != ffmpeg ] && [[ " $who_all " == *" ffmpeg "* ]]; then printf ' %s/ffmpeg |' "$who"; fi
  done
  for who in $who_all; do printf ' %s: processor s |' "$who"; done
  for who in $who_all; do printf ' %s: processor ms a picture |' "$who"; done
  echo ' load |'
} | tee -a "$table"

for size in $sizes; do
  declare -A pictures=() cell=() threads=() cost=()
  loads=()
  for who in $who_all; do
    extra=("${camera[@]}" --content "$content")
    [ "$who" = ffmpeg ] && extra+=(--ffmpeg)
    [ "$who" = ffmpeg-command ] && extra+=(--ffmpeg-command)
    group=
    if [ -n "$memory" ]; then
      group=$parent/tavmir-long-take-$$-$who
      mkdir "$group"
      echo $((memory * 1024 * 1024)) > "$group/$limit_file"
      extra+=(--group "$group")
    fi
    run=$bench
    [ "$who" = before ] && run=$before
    out=long-take-$size$label-$who.txt
    for ((i = 0; i < loops; i++)); do
      taskset -c "$cores" sh -c 'while :; do :; done' &
      busy+=($!)
    done
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
    echo "== $size, $content, $minutes min, $who${camera[*]:+, with a camera}, $loops busy loops (load ${loads[-1]})" >&2
    if ! taskset -c "$cores" "$run" "$minutes" --size "$size" --hz 60 "${extra[@]}" > "$out"; then
      echo "(the run ended with a failure)" >> "$out"
    fi
    stop_loops
    if [ -n "$group" ]; then
      while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done < "$group/cgroup.procs"
      for _ in 1 2 3 4 5 6 7 8 9 10; do rmdir "$group" 2>/dev/null && break; sleep 1; done
    fi
    pictures[$who]=$(figure 's/^picture: .* pictures (\([0-9.]*\) a second.*/\1/p' "$out")
    holes=$(figure 's/^picture: .*; \([0-9]*\) holes over 0\.2 s.*/\1/p' "$out")
    rss=$(figure 's/^\(service\|ffmpeg\) peak:.* RSS \([0-9]*\) MB$/\2/p' "$out")
    cell[$who]="${pictures[$who]} ($holes), $rss MB"
    threads[$who]=$(figure 's/^thread times, s: \([0-9]* ([0-9]*): [0-9/+]*\).*/\1/p' "$out")
    # The recorder's processor time a picture kept: steadier than the pictures when the cores
    # are shared, since a recorder with the cores full keeps what its share pays for.
    seconds=$(figure 's/^processor time during the take .*: the [a-z]* \([0-9]*\) s, everything.*/\1/p' "$out")
    kept=$(figure 's/^picture: .* s; \([0-9]*\) pictures (.*/\1/p' "$out")
    cost[$who]=$(awk -v s="$seconds" -v n="$kept" 'BEGIN { if (s + 0 > 0 && n + 0 > 0) printf "%.1f", s * 1000 / n; else printf "?" }')
  done
  {
    printf '| %s%s |' "$size" "${camera[*]:+ + camera}"
    for who in $who_all; do printf ' %s |' "${cell[$who]}"; done
    for who in $who_all; do
      if [ "$who" != ffmpeg ] && [[ " $who_all " == *" ffmpeg "* ]]; then
        printf ' %s |' "$(awk -v a="${pictures[$who]}" -v b="${pictures[ffmpeg]}" \
          'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "?" }')"
      fi
    done
    for who in $who_all; do printf ' %s |' "${threads[$who]}"; done
    for who in $who_all; do printf ' %s |' "${cost[$who]}"; done
    echo " ${loads[*]} |"
  } | tee -a "$table"
  unset pictures cell threads cost
done
