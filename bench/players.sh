#!/usr/bin/env bash
# What other programs make of the MP4 files we write: a recording, a video export and a
# recordings export (made by tavmir-players-files, every picture 75 % colour bars), read by
# ffprobe/ffmpeg, GStreamer and, where it is installed, headless Chromium. For each file:
# the colour tags and H.264 level, the largest error over the eight bars' colours in each
# reader, and where the index (`moov`) lies; Chromium is served the file without byte ranges
# at a rate that makes the download last about 3 s, and the time of its `loadedmetadata`
# is taken.
#
#   bench/players.sh <tavmir-players-files> <folder> [label]
#
# Prints one Markdown table (bench/README.md, "What users' players see"). Needs ffmpeg,
# gstreamer1.0-tools, -plugins-base, -plugins-good and -libav; Chromium (the Debian
# `chromium` package) is optional. PLAYERS_DEBUG=1 prints the bars' pixels that GStreamer and
# Chromium read, on stderr.
set -euo pipefail

files_program=$1
folder=$2
label=${3:-}
mkdir -p "$folder"
"$files_program" "$folder" 3 >/dev/null 2>"$folder/files.log"

python3 - "$folder" "$label" <<'PY'
import http.server, json, os, shutil, socketserver, subprocess, sys, tempfile, threading, time

folder, label = sys.argv[1], sys.argv[2]
W, H = 1920, 1080
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0), (0, 0, 191), (0, 0, 0)]
CENTRES = [((2 * i + 1) * W // 16, H // 2) for i in range(8)]
KINDS = [("recording", "recording.mp4"), ("video export", "video-export.mp4"),
         ("recordings export", "recordings-export.mp4")]


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, check=True, **kw)


def max_error(pixels):
    return max(abs(p[c] - b[c]) for p, b in zip(pixels, BARS) for c in range(3))


def boxes(path):
    data = open(path, "rb").read()
    out, at = [], 0
    while at + 8 <= len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        if size == 1:
            size = int.from_bytes(data[at + 8:at + 16], "big")
        out.append((data[at + 4:at + 8].decode("latin-1"), at))
        if size < 8:
            break
        at += size
    return out, len(data)


def ffprobe(path):
    probed = json.loads(run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format",
                             "-select_streams", "v", path]).stdout)
    s = probed["streams"][0]
    tags = "/".join(s.get(k, "-") for k in ("color_space", "color_primaries", "color_transfer", "color_range"))
    return tags, s.get("level"), float(probed["format"]["duration"])


def rgb_of_frame(raw, width, bpp=3):
    return [tuple(raw[(y * width + x) * bpp + c] for c in range(3)) for x, y in CENTRES]


def ffmpeg_colours(path):
    raw = run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
               "-"]).stdout
    return max_error(rgb_of_frame(raw, W))


def gstreamer(path):
    found = run(["gst-discoverer-1.0", "-v", path]).stdout.decode()
    duration = next(l.split(":", 1)[1].strip() for l in found.splitlines() if l.strip().startswith("Duration"))
    h, m, s = duration.split(":")
    seconds = int(h) * 3600 + int(m) * 60 + float(s)
    colorimetry = "?"
    for part in found.replace(",", "\n").splitlines():
        if "colorimetry" in part:
            colorimetry = part.split("=")[-1].strip()
            break
    with tempfile.NamedTemporaryFile(suffix=".rgb") as out:
        run(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "qtdemux", "!", "avdec_h264", "!",
             "videoconvert", "!", "video/x-raw,format=RGB", "!", "filesink", "location=" + out.name])
        raw = open(out.name, "rb").read(W * H * 3)
    if os.environ.get("PLAYERS_DEBUG"):
        print(path, "GStreamer", rgb_of_frame(raw, W), file=sys.stderr)
    return seconds, colorimetry, max_error(rgb_of_frame(raw, W))


PAGE = """<!doctype html><body><canvas id=c width=%d height=%d></canvas><script>
const t0 = performance.now();
const f = new URLSearchParams(location.search).get('f');
const v = document.createElement('video');
v.muted = true; v.preload = 'auto'; v.src = f;
let meta = null;
const send = (r) => fetch('/result', {method: 'POST', body: JSON.stringify(r)});
v.addEventListener('loadedmetadata', () => { meta = performance.now() - t0; });
v.addEventListener('error', () => send({error: String(v.error && v.error.code)}));
v.addEventListener('loadeddata', () => {
  const c = document.getElementById('c').getContext('2d', {willReadFrequently: true});
  c.drawImage(v, 0, 0, %d, %d);
  const centres = %s;
  const px = centres.map(([x, y]) => Array.from(c.getImageData(x, y, 1, 1).data.slice(0, 3)));
  send({meta: meta, duration: v.duration, pixels: px});
});
</script></body>""" % (W, H, W, H, json.dumps(CENTRES))


def chromium(path):
    browser = shutil.which("chromium")
    if browser is None:
        return None
    size = os.path.getsize(path)
    result, started, done = {}, {}, threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/page.html"):
                body = PAGE.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            # The whole file whatever Range asks, at about size / 3 s.
            self.send_response(200)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            started.setdefault("at", time.monotonic())
            chunk = 64 * 1024
            try:
                with open(path, "rb") as f:
                    while True:
                        data = f.read(chunk)
                        if not data:
                            break
                        self.wfile.write(data)
                        time.sleep(3.0 * len(data) / size)
                started.setdefault("end", time.monotonic())
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            result.update(json.loads(body))
            result["server_download_s"] = started.get("end", time.monotonic()) - started.get("at", time.monotonic())
            self.send_response(204)
            self.end_headers()
            done.set()

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    profile = tempfile.mkdtemp()
    proc = subprocess.Popen([browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + profile, "--autoplay-policy=no-user-gesture-required",
                             "http://127.0.0.1:%d/page.html?f=/%s" % (port, os.path.basename(path))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done.wait(60)
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    server.shutdown()
    shutil.rmtree(profile, ignore_errors=True)
    if "pixels" not in result:
        return {"error": result.get("error", "no result")}
    if os.environ.get("PLAYERS_DEBUG"):
        print(path, "Chromium", result["pixels"], file=sys.stderr)
    return {"meta_ms": result["meta"], "duration": result["duration"],
            "error": max_error([tuple(p) for p in result["pixels"]])}


print("| %s file | top-level boxes (moov at byte / size) | ffprobe tags (matrix/primaries/transfer/range), level | "
      "duration ffprobe / GStreamer / Chromium (s) | largest bar error ffmpeg / GStreamer / Chromium (of 255) | "
      "GStreamer colorimetry | Chromium `loadedmetadata` (ms, download ~3000) |" % label)
print("|---|---|---|---|---|---|---|")
for kind, name in KINDS:
    path = os.path.join(folder, name)
    found, size = boxes(path)
    order = " ".join(t for t, _ in found[:4]) + (" ..." if len(found) > 4 else "")
    moov = next((at for t, at in found if t == "moov"), None)
    tags, level, duration = ffprobe(path)
    gst_duration, colorimetry, gst_error = gstreamer(path)
    ff_error = ffmpeg_colours(path)
    c = chromium(path)
    if c is None:
        c_duration, c_error, c_meta = "-", "not installed", "-"
    elif "meta_ms" not in c:
        c_duration, c_error, c_meta = "-", "failed: %s" % c["error"], "-"
    else:
        c_duration, c_error, c_meta = "%.3f" % c["duration"], str(c["error"]), "%.0f" % c["meta_ms"]
    print("| %s | %s (%s / %d) | %s, %s | %.3f / %.3f / %s | %d / %d / %s | %s | %s |" %
          (kind, order, moov, size, tags, level, duration, gst_duration, c_duration, ff_error, gst_error, c_error,
           colorimetry, c_meta))
PY
