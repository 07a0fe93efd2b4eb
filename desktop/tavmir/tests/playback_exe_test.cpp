// Playing a project through the real executable, under openbox and a private PulseAudio: a
// bundle whose scene holds a take (a screen whose every frame is one colour that names it, a
// camera, a microphone of clicks), a layout and a zoom. The "dev" page registers playback,
// shows the "playback" channel, plays, pauses and scrubs; the frame under the page is read
// back from the window's pixels. A new render target size, and the playback service killed
// with SIGKILL, each replace the service by one that shows the same time, paused. The take's
// medias then play in a player of their own.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "env_guard.hpp"
#include "project_exe.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace playback_exe_test {

using namespace project_exe;

constexpr int kFps = 10;
constexpr int kFrames = 40;  // 4 s

// Frame n of the screen media is one colour: red, green and blue each at one of four levels
// (the base-4 digits of n + 1, so that black is no frame), which scaling, zooming and YUV
// leave readable.
const std::string kCounter =
    "nullsrc=s=64x36:r=10:d=4,geq=r='85*mod(N+1,4)':g='85*mod(floor((N+1)/4),4)':b='85*mod(floor((N+1)/16),4)'";
// The camera is magenta: read as a counter, 50, which no screen frame has.
constexpr int kCameraCounter = 50;

// The frame number that a colour names; -1 for black or a colour between levels (a blend).
int counter_of(std::uint32_t rgb) {
  int n = 0;
  for (int i = 0, scale = 1; i < 3; ++i, scale *= 4) {
    const int value = static_cast<int>((rgb >> (16 - 8 * i)) & 0xFF);
    const int level = (value + 42) / 85;
    if (std::abs(value - level * 85) > 30) return -1;
    n += level * scale;
  }
  return n - 1;
}

int frame_at(double time) { return static_cast<int>(std::floor(time * kFps + 1e-6)); }

// A time just after frame n starts. The renderer draws on a grid of its own and takes the
// source frame nearest to the grid's time at or after the one asked for, so a time late in a
// source frame may show the next one; early in a frame both agree.
double early_in(int frame) { return (frame + 0.05) / kFps; }

// The page: the dev page with views of the playback channel and of the take's two videos,
// nothing drawn over them.
std::string page() {
  std::string html = dev_ui::kPage;
  const std::string views = R"(<style>html,body{margin:0;background:transparent}div{position:absolute}</style>
<script>
  window.addEventListener('load', () => {
    for (const c of ['playback', 'screen', 'camera']) tavmir.view.register(c, document.getElementById(c));
  });
</script></head><body><div id="playback" style="left:0;top:0;width:192px;height:108px"></div>
<div id="screen" style="left:200px;top:0;width:64px;height:36px"></div>
<div id="camera" style="left:280px;top:0;width:64px;height:36px"></div></body>)";
  const std::size_t from = html.find("</head>");
  const std::size_t to = html.find("</body>") + 7;
  html.replace(from, to - from, views);
  return html;
}

// Where each view's middle lies in the page.
struct Point {
  int x, y;
};
constexpr Point kPlaybackView{96, 54};
constexpr Point kPlaybackEdge{10, 54};  // inside a 16:9 frame, outside a square one
constexpr Point kScreenView{232, 18};
constexpr Point kCameraView{312, 18};

// The pixel at (x, y) of an X window as 0xRRGGBB; nullopt when it cannot be read.
std::optional<std::uint32_t> window_pixel(const std::string& display, unsigned long window, Point at) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return std::nullopt;
  std::optional<std::uint32_t> out;
  XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XImage* image = XGetImage(x, window, at.x, at.y, 1, 1, AllPlanes, ZPixmap)) {
    out = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XSync(x, False);
  XSetErrorHandler(old);
  XCloseDisplay(x);
  return out;
}

// The running children of `parent` that serve `service` ("tavmir service --service NAME").
std::vector<pid_t> services(pid_t parent, const std::string& service) {
  std::vector<pid_t> out;
  const std::string needle = std::string("\0--service\0", 11) + service + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argv((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (argv.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class PlaybackExeTest : public DesktopProjectExeTest {
 protected:
  // The state of the project's playback in the page's store: "Paused 1.25".
  static std::string playback_of(const PageStore& page, const std::string& id) {
    auto project = page.store->root.projects.find(id);
    if (project == page.store->root.projects.end()) return "";
    const auto& playback = project->second.playback;
    return kind_of(playback.status) + " " + fmt::format("{}", playback.time);
  }

  // Polls `until` every 20 ms while the application runs, for at most `limit`.
  bool poll(tavmir_test_support::Child& app, const std::function<bool()>& until, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      app.wait_until([](const std::string&, const std::string&) { return false; }, 20ms);
      if (ended(app.pid())) return false;
      if (until()) return true;
    }
    return false;
  }

  // The counter that a view shows now.
  int shown(Point at) const {
    auto rgb = window_pixel(*XvfbEnvironment::display(), window_, at);
    return rgb ? counter_of(*rgb) : -1;
  }

  void queue(const std::string& kind, json fields = json::object()) {
    fields["kind"] = kind;
    server_.queue({{"kind", fields}, {"scope", {{"kind", "Project"}, {"project_id", id_}}}});
  }

  std::string id_;
  unsigned long window_ = 0;
};

TEST_F(PlaybackExeTest, AProjectPlaysPausesAndScrubsOnThePageAndItsTakePlaysInAPlayer) {
  create_project(id_);
  if (HasFatalFailure()) return;
  auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  const fs::path medias = bundle / "medias";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", kCounter, "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p",
                               (medias / "screen.mp4").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "color=c=0xFF00FF:s=64x36:r=10:d=4", "-c:v", "libx264", "-pix_fmt",
                               "yuv420p", (medias / "camera.mp4").string()});
  // A click every half second.
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=exprs='0.8*lt(mod(t,0.5),0.004)':s=48000:d=4",
                               (medias / "mic.wav").string()});
  const std::string take = R"("scene_id":"s1","take_id":"t1","clip_start":0.0,"collapse_group_id":null,)";
  std::string sql = "INSERT INTO scenes VALUES ('s1', '" + id_ + "', 'z', 'Scene', NULL);"
                    "INSERT INTO takes VALUES ('t1', 's1', 'Take', 0.0, 4.0);";
  // Recorded medias carry their durations; the player waits for them.
  for (const auto& [media, kind, source] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"screen", "Video", "display"}, {"camera", "Video", "cam"}, {"mic", "Audio", "mic"}}) {
    sql += "INSERT INTO medias VALUES ('" + media + "', '" + id_ + "', '{\"kind\":\"" + kind +
           "\"}', '{\"kind\":\"Ready\"}', '" + source + "', 'ps', 4.0, NULL, 1);";
    sql += "INSERT INTO clips VALUES ('c-" + media + "', 't1', '" + media + "', '" + source + "', 0.0, NULL);";
  }
  int order = 0;
  for (const auto& [segment, kind] : std::vector<std::pair<std::string, std::string>>{
           {"v-screen", R"({"kind":"VideoClip",)" + take + R"("clip_id":"c-screen","content_kind":{"kind":"Screen"}})"},
           {"v-camera", R"({"kind":"VideoClip",)" + take + R"("clip_id":"c-camera","content_kind":{"kind":"Camera"}})"},
           {"a-mic", R"({"kind":"AudioClip",)" + take +
                         R"("clip_id":"c-mic","volume_filter":null,"noise_cancelling_filter":null,)"
                         R"("noise_cancelling_mode":null,"content_kind":{"kind":"Microphone"}})"},
           {"layout", R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraCorner","screen_source":null,"camera_source":null}})"},
           {"zoom", R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":1.5,"focus_point":{"kind":"Position","x_ratio":0.5,"y_ratio":0.5}}})"}}) {
    sql += "INSERT INTO scene_timeline_segments VALUES ('" + segment + "', 's1', 0.0, 4.0, 0, NULL, '" + kind + "', " +
           std::to_string(order++) + ", 0.0);";
  }
  ASSERT_TRUE(execute_sql(bundle / "project.tvproj", sql));

  tavmir_test_support::MonitorRecorder monitor;
  server_.forget();
  server_.set_page(page());
  const std::string display = *XvfbEnvironment::display();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, display_env());
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    return project != nullptr && project->medias.size() == 3 && project->medias.at("screen").location &&
           project->medias.at("mic").location;
  })) << app.out() << app.err();
  auto logs = [&app] { return app.out() + app.err(); };
  std::vector<std::string> windows;
  ASSERT_TRUE(poll(app, [&] { return (windows = main_windows(display)).size() == 1; }, 10s))
      << ::testing::PrintToString(windows) << tavmir_test_support::run({"xdotool", "search", "--name", "."}, {{"DISPLAY", display}}).out;
  window_ = std::stoul(windows.front());

  // Small frames: the render target is the page's to set.
  queue("project.render_target.update", {{"target", {{"template", nullptr}, {"width", 192}, {"height", 108}}}});
  queue("request.playback.register");
  EXPECT_TRUE(poll(app, [&] { return shown(kPlaybackView) == 0; }, 30s))
      << "shown " << shown(kPlaybackView) << logs();
  ASSERT_EQ(services(app.pid(), "playback").size(), 1u) << logs();

  // A seek shows its frame, and "playback.update" reaches the page with the layout's two
  // layers.
  queue("request.playback.seek", {{"time", early_in(12)}});
  std::string state;
  std::size_t layers = 0;
  EXPECT_TRUE(poll(app, [&] {
    PageStore now = page_store(server_.messages());
    state = playback_of(now, id_);
    const auto& metadata = now.store->root.projects.at(id_).playback.video_metadata;
    layers = metadata ? metadata->layers.size() : 0;
    return shown(kPlaybackView) == 12 && state == "Paused " + fmt::format("{}", early_in(12)) && layers == 2;
  }, 10s)) << state << " layers " << layers << " shown " << shown(kPlaybackView) << logs();

  // Played from near the start (six clicks to hear), the frames follow each other and the
  // clicks sound every half second; paused, the frame of the time reached stays.
  queue("request.playback.seek", {{"time", early_in(2)}});
  EXPECT_TRUE(poll(app, [&] { return shown(kPlaybackView) == 2; }, 10s)) << shown(kPlaybackView) << logs();
  ASSERT_TRUE(monitor.wait_settled(10)) << "the sound server's monitor never settled";
  const double play_start = tavmir_test_support::monotonic_seconds();
  queue("request.playback.play");
  std::vector<int> played;
  EXPECT_TRUE(poll(app, [&] {
    int n = shown(kPlaybackView);
    if (n >= 0 && (played.empty() || played.back() != n)) played.push_back(n);
    return n >= 28;
  }, 10s)) << ::testing::PrintToString(played) << logs();
  // (On a loaded machine the pause may come after the end, which holds the last frame.)
  queue("request.playback.pause");
  int paused_at = -1;
  EXPECT_TRUE(poll(app, [&] {
    PageStore now = page_store(server_.messages());
    state = playback_of(now, id_);
    paused_at = frame_at(now.store->root.projects.at(id_).playback.time);
    return (state.starts_with("Paused ") || state.starts_with("End ")) &&
           (shown(kPlaybackView) == paused_at || shown(kPlaybackView) == paused_at + 1);
  }, 10s)) << state << " shown " << shown(kPlaybackView) << logs();
  const double play_end = tavmir_test_support::monotonic_seconds();
  EXPECT_TRUE(std::is_sorted(played.begin(), played.end())) << ::testing::PrintToString(played);
  EXPECT_GE(played.size(), 4u) << ::testing::PrintToString(played);
  monitor.wait_past(play_end);
  std::vector<double> clicks;
  for (double onset : monitor.onsets(0.3f, 0.1)) {
    if (onset >= play_start && onset <= play_end) clicks.push_back(onset);
  }
  // In step: sound is placed by when it is due, so clicks are whole half seconds apart (one
  // that the sound server would have played late, under load, is dropped, not delayed).
  ASSERT_GE(clicks.size(), 2u) << ::testing::PrintToString(clicks) << " played " << play_start << " to " << play_end
                               << ", heard " << ::testing::PrintToString(monitor.onsets(0.3f, 0.1));
  for (std::size_t i = 1; i < clicks.size(); ++i) {
    const double gap = clicks[i] - clicks[i - 1];
    EXPECT_GE(std::lround(gap / 0.5), 1) << ::testing::PrintToString(clicks);
    EXPECT_NEAR(gap, 0.5 * static_cast<double>(std::lround(gap / 0.5)), 0.06) << ::testing::PrintToString(clicks);
  }

  // Scrubbing: twenty seeks in two seconds. Only frames that were asked for show, and the
  // last one stays.
  // The frame after the paused one may still be on its way when the pause is seen.
  std::set<int> asked{shown(kPlaybackView), paused_at, paused_at + 1};
  std::set<int> seen;
  double last = 0;
  for (int i = 0; i < 20; ++i) {
    const int frame = (7 * i + 3) % kFrames;
    last = early_in(frame);
    asked.insert(frame);
    queue("request.playback.seek", {{"time", last}});
    poll(app, [&] {
      if (int n = shown(kPlaybackView); n >= 0) seen.insert(n);
      return false;
    }, 100ms);
  }
  EXPECT_TRUE(poll(app, [&] {
    state = playback_of(page_store(server_.messages()), id_);
    return shown(kPlaybackView) == frame_at(last) && state == "Paused " + fmt::format("{}", last);
  }, 10s)) << state << " shown " << shown(kPlaybackView) << logs();
  for (int n : seen) EXPECT_TRUE(asked.contains(n)) << n;
  EXPECT_GE(seen.size(), 3u) << ::testing::PrintToString(seen);

  // A square render target: the preview shows what an export makes, so the running service
  // is replaced by one of that size, paused at the same time, whose frame shows letterboxed
  // where the old one filled the view.
  auto old = services(app.pid(), "playback");
  ASSERT_EQ(old.size(), 1u) << logs();
  queue("project.render_target.update", {{"target", {{"template", nullptr}, {"width", 108}, {"height", 108}}}});
  std::vector<pid_t> now;
  const auto replaced_once_more = [&](std::size_t restarts) {
    EXPECT_TRUE(poll(app, [&] {
      now = services(app.pid(), "playback");
      return now.size() == 1 && now.front() != old.front() &&
             count_of(logs(), "Restarting playback session") == restarts;
    }, 20s)) << ::testing::PrintToString(now) << logs();
    EXPECT_TRUE(poll(app, [&] {
      return shown(kPlaybackView) == frame_at(last) && shown(kPlaybackEdge) != frame_at(last) &&
             playback_of(page_store(server_.messages()), id_) == "Paused " + fmt::format("{}", last);
    }, 10s)) << shown(kPlaybackView) << " " << shown(kPlaybackEdge) << logs();
  };
  replaced_once_more(1);

  // The service killed: one new service, of the same size, paused at the same time, showing
  // its frame; the project stays open and its file untouched.
  const std::string database_before = tavmir_test_support::read_file(bundle / "project.tvproj");
  ASSERT_EQ(now.size(), 1u) << logs();
  old = now;
  ASSERT_EQ(::kill(old.front(), SIGKILL), 0);
  replaced_once_more(2);
  queue("request.playback.seek", {{"time", early_in(30)}});
  EXPECT_TRUE(poll(app, [&] { return shown(kPlaybackView) == 30; }, 10s)) << shown(kPlaybackView) << logs();
  EXPECT_EQ(count_of(logs(), "Restarting playback session"), 2u) << logs();
  EXPECT_EQ(tavmir_test_support::read_file(bundle / "project.tvproj"), database_before);
  ASSERT_TRUE(shown_project(page_store(server_.messages())) != nullptr);

  // The take in a player of its own, started at once: each video on its channel, the
  // clicks on the sound server.
  queue("request.playback.unregister");
  const double player_start = tavmir_test_support::monotonic_seconds();
  json player_medias = json::array();
  for (const auto& [media, kind] : {std::pair{"screen", "Video"}, {"camera", "Video"}, {"mic", "Audio"}}) {
    player_medias.push_back({{"id", media}, {"kind", {{"kind", kind}}}, {"start_offset", nullptr}});
  }
  queue("request.player.register", {{"session_id", "take"}, {"medias", player_medias}, {"autoplay", true}});
  std::vector<int> screen_frames;
  EXPECT_TRUE(poll(app, [&] {
    int n = shown(kScreenView);
    if (n >= 0 && n != kCameraCounter && (screen_frames.empty() || screen_frames.back() != n)) screen_frames.push_back(n);
    return screen_frames.size() >= 4 && screen_frames.back() >= 15 && shown(kCameraView) == kCameraCounter;
  }, 20s)) << ::testing::PrintToString(screen_frames) << " camera " << shown(kCameraView) << logs();
  EXPECT_TRUE(std::is_sorted(screen_frames.begin(), screen_frames.end())) << ::testing::PrintToString(screen_frames);
  const double player_end = tavmir_test_support::monotonic_seconds();
  monitor.wait_past(player_end);
  clicks.clear();
  for (double onset : monitor.onsets(0.3f, 0.1)) {
    if (onset >= player_start && onset <= player_end) clicks.push_back(onset);
  }
  // Clicks at 0.5 s and 1 s at least (the one at the start may be dropped as late).
  EXPECT_GE(clicks.size(), 2u) << ::testing::PrintToString(clicks) << logs();
  queue("request.player.unregister", {{"session_id", "take"}});
  close_main_window(app);
}

}  // namespace playback_exe_test
