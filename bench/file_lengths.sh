#!/usr/bin/env bash
# The lengths other programs read from the files we hand them: tavmir-file-lengths makes a
# recording, a paused one, a repaired one, a microphone take, and the timeline and
# recordings exports of them; each is then measured by ffprobe (format=duration), GStreamer
# (gst-discoverer-1.0) and, where Debian's `chromium` is installed, headless Chromium (a
# <video> or <audio> element's duration at "loadedmetadata"). Prints a Markdown table.
#
#   bench/file_lengths.sh build/bench/tavmir-file-lengths [folder]
#
# The folder (default: a new one under /tmp) must not exist; it is kept for a look.
set -euo pipefail

bin=$(realpath "$1")
dir=${2:-$(mktemp -d)/files}
"$bin" "$dir" >/dev/null 2>"${dir%/*}/file_lengths.log"
dir=$(realpath "$dir")

files=(screen.mp4 paused.mp4 recovered.mp4 mic.wav)
for f in "$dir"/timeline/*/medias/*; do files+=("${f#"$dir"/}"); done
for f in "$dir"/recordings/*/*; do files+=("${f#"$dir"/}"); done

chromium_lengths() {
  command -v chromium >/dev/null || return 0
  local page=$dir/lengths.html
  {
    echo '<!doctype html><html><body><pre id="out"></pre><script>'
    echo 'const files = ['
    for f in "${files[@]}"; do echo "  \"$f\","; done
    echo '];'
    cat <<'EOF'
const out = document.getElementById("out");
for (const name of files) {
  const media = document.createElement(name.endsWith(".wav") ? "audio" : "video");
  media.preload = "metadata";
  const done = (what) => { out.textContent += name + " " + what + "\n"; };
  media.addEventListener("loadedmetadata", () => done(media.duration.toFixed(3)));
  media.addEventListener("error", () => done("error"));
  media.src = name;
  document.body.appendChild(media);
}
EOF
    echo '</script></body></html>'
  } >"$page"
  # Chromium runs as root here only without its sandbox.
  chromium --headless=new --no-sandbox --disable-gpu --allow-file-access-from-files --autoplay-policy=no-user-gesture-required \
    --virtual-time-budget=20000 --dump-dom "file://$page" 2>/dev/null |
    sed -n '/<pre id="out">/,/<\/pre>/p' | sed -e 's/<[^>]*>//g' | grep -v '^$' || true
}

declare -A chromium
while read -r name length; do
  [ -n "${name:-}" ] && chromium[$name]=$length
done < <(chromium_lengths)

echo "| file | ffprobe | GStreamer | Chromium | channels |"
echo "|---|---|---|---|---|"
for f in "${files[@]}"; do
  path=$dir/$f
  probe=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$path")
  channels=$(ffprobe -v error -select_streams a:0 -show_entries stream=channels -of default=nw=1:nk=1 "$path")
  gst=-
  if command -v gst-discoverer-1.0 >/dev/null; then
    gst=$(gst-discoverer-1.0 "$path" | sed -n 's/^ *Duration: \([0-9]*\):\([0-9]*\):\([0-9.]*\)$/\1 \2 \3/p' |
      awk '{ printf "%.3f", $1 * 3600 + $2 * 60 + $3 }')
  fi
  printf '| %s | %.3f | %s | %s | %s |\n' "$f" "$probe" "${gst:--}" "${chromium[$f]:--}" "${channels:--}"
done
echo
echo "recovered.mp4 as its recovery told it (the media's stored length): $(cat "$dir/recovered.told")"
