// A session that ends while the application records (a logout, a shutdown, Ctrl+C in its
// terminal), through the real executable on a desktop of the test's own (the binary's Xvfb
// with openbox, a private PulseAudio with a sine source): SIGTERM, SIGINT and SIGHUP end the
// main process as closing its window does and the capture service as the main process's
// Exit does, the take keeping what it recorded; a second signal ends the process at once.
// One that ends without a word (SIGKILL, or a power cut: the drive's image copied as the
// kernel had written it) a second into a take leaves the take in its project, which the next
// start repairs.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

#include "project_exe.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store_core/sequence.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"

// Last: it brings Xlib.
#include "recorder_exe.hpp"

namespace session_end_exe_test {

using namespace project_exe;
using tavmir_test_support::children_running;
using Clock = std::chrono::steady_clock;
using recorder_exe::first_picture_stamp;
using recorder_exe::RootPainter;

// What a recording may lose at its end: about a frame interval of the screen capture (its
// pictures come as the screen changes, under load less often).
constexpr double kEndTolerance = 0.25;


// The take being recorded, and when the page first saw it recording (no later than it began).
struct Take {
  std::string project_id;
  fs::path bundle;
  std::string scene_id;
  std::string take_id;
  Clock::time_point recording_seen;
};

// The files of a take's medias by kind ("Video", "Audio") and its medias' states.
struct TakeFiles {
  std::map<std::string, fs::path> files;
  std::map<std::string, std::string> states;  // "<status kind> <duration or ->"
  std::map<std::string, double> durations;
};

TakeFiles take_files(const tavmir_store::Project& project, const Take& take) {
  TakeFiles out;
  const auto scene = project.scenes.find(take.scene_id);
  if (scene == project.scenes.end()) return out;
  const auto found = scene->second.takes.find(take.take_id);
  if (found == scene->second.takes.end()) return out;
  for (const auto& [clip_id, clip] : found->second.clips) {
    const auto media = project.medias.find(clip.media);
    if (media == project.medias.end()) continue;
    const std::string kind = kind_of(media->second.kind);
    if (media->second.location) out.files[kind] = *media->second.location;
    out.states[kind] = kind_of(media->second.status) + " " +
                       (media->second.duration ? std::to_string(*media->second.duration) : std::string("-"));
    if (media->second.duration) out.durations[kind] = *media->second.duration;
  }
  return out;
}

// The time of the last whole picture a file holds, in seconds, -1 with none: what a take's
// growing file already holds before it is finished.
double last_picture_seconds(const fs::path& file) {
  double last = -1;
  try {
    const json probed =
        json::parse(tavmir_test_support::ffprobe(file, {"-select_streams", "v", "-show_entries", "packet=pts_time"}));
    for (const auto& packet : probed["packets"]) {
      if (packet.contains("pts_time")) last = std::max(last, std::stod(packet["pts_time"].get<std::string>()));
    }
  } catch (const std::exception&) {
  }
  return last;
}

double probed_seconds(const fs::path& file) {
  const std::string probed =
      tavmir_test_support::ffprobe(file, {"-show_entries", "format=duration", "-of", "csv=p=0"});
  try {
    return std::stod(probed);
  } catch (const std::exception&) {
    return -1;
  }
}

// The end time of each take of a project database.
std::vector<std::optional<double>> stored_ends(const fs::path& database) {
  std::vector<std::optional<double>> ends;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ended_at FROM takes", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        ends.push_back(sqlite3_column_type(statement, 0) == SQLITE_NULL
                           ? std::nullopt
                           : std::optional<double>(sqlite3_column_double(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ends;
}

// The clocks at one moment: the monotonic one of the pictures' stamps and the wall clock of
// the takes' times.
struct Moment {
  double monotonic = 0;
  double wall = 0;
  static Moment now() {
    timespec mono{};
    timespec wall{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
    return {seconds(mono), seconds(wall)};
  }
};

// Reads the project databases under `projects`, as another program would, every few
// milliseconds until one holds a take with a medium `Recording`: when that was first seen,
// and the take's own start.
class TakeRowsWatch {
 public:
  explicit TakeRowsWatch(fs::path projects) {
    thread_ = std::thread([this, projects = std::move(projects)] {
      while (!stop_) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(projects, ec)) {
          if (const auto started = started_take(entry.path() / "project.tvproj")) {
            std::lock_guard lock(mutex_);
            seen_ = Moment::now();
            started_at_ = *started;
            return;
          }
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~TakeRowsWatch() {
    stop_ = true;
    thread_.join();
  }
  TakeRowsWatch(const TakeRowsWatch&) = delete;
  TakeRowsWatch& operator=(const TakeRowsWatch&) = delete;

  std::optional<Moment> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  double started_at() const {
    std::lock_guard lock(mutex_);
    return started_at_;
  }

 private:
  static std::optional<double> started_take(const fs::path& database) {
    std::optional<double> started;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      const char* sql =
          "SELECT takes.started_at FROM takes JOIN clips ON clips.take_id = takes.id JOIN medias ON medias.id = "
          "clips.media WHERE medias.status LIKE '%Recording%'";
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        started = sqlite3_column_double(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return started;
  }

  mutable std::mutex mutex_;
  std::optional<Moment> seen_;
  double started_at_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A drive of the test's own: an ext4 image mounted at `at` through a loop device (root only),
// which can be copied as the kernel has written it. The images lie in a tmpfs of its own
// under `folder`, so that the loop device's flushes wait for no other drive.
class LoopDrive {
 public:
  // `why` says why there is none.
  LoopDrive(const fs::path& folder, fs::path at, std::string& why) : ram_(folder / "ram"), at_(std::move(at)) {
    fs::create_directories(at_);
    fs::create_directories(ram_);
    if (::geteuid() != 0) {
      why = "a loop device needs root";
      return;
    }
    if (run_here({"mount", "-t", "tmpfs", "-o", "size=1g", "tavmir-test", ram_.string()}, why)) ram_mounted_ = true;
    image_ = ram_ / "drive.img";
    if (ram_mounted_ && run_here({"mkfs.ext4", "-q", "-F", image_.string(), "256M"}, why)) mounted_ = mount(why);
  }
  ~LoopDrive() {
    unmount();
    if (ram_mounted_) tavmir_test_support::run({"umount", ram_.string()});
  }
  LoopDrive(const LoopDrive&) = delete;
  LoopDrive& operator=(const LoopDrive&) = delete;

  bool mounted() const { return mounted_; }
  // The image as the kernel has written it now, copied aside.
  bool cut(std::string& why) { return run_here({"cp", "--sparse=always", image_.string(), copy().string()}, why); }
  // The drive let go, and the copy checked and mended by e2fsck (its journal replayed) and
  // mounted in its place.
  bool mount_cut(std::string& why) {
    unmount();
    const auto checked = tavmir_test_support::run({"e2fsck", "-fy", copy().string()});
    if (checked.exit_code > 1) {
      why = "e2fsck: " + checked.out + checked.err;
      return false;
    }
    image_ = copy();
    mounted_ = mount(why);
    return mounted_;
  }
  void unmount() {
    if (mounted_) tavmir_test_support::run({"umount", at_.string()});
    mounted_ = false;
  }

 private:
  fs::path copy() const { return ram_ / "cut.img"; }
  static bool run_here(const std::vector<std::string>& argv, std::string& why) {
    const auto result = tavmir_test_support::run(argv);
    if (result.exit_code == 0) return true;
    why = argv.front() + ": " + result.out + result.err;
    return false;
  }
  bool mount(std::string& why) {
    if (!run_here({"mount", "-o", "loop", image_.string(), at_.string()}, why)) return false;
    fs::remove_all(at_ / "lost+found");
    return true;
  }

  fs::path ram_;
  fs::path at_;
  fs::path image_;
  bool ram_mounted_ = false;
  bool mounted_ = false;
};

class SessionEndExeTest : public recorder_exe::SineDesktopExeTest {
 protected:
  // A new project with a scene, its microphone bound to the sine source; the recorder on
  // the display and the microphone, started without a countdown. Returns once the page shows
  // the take recording. With `after_a_save`, started just after an auto-save of the project
  // (the next one is seconds away).
  void start_take(tavmir_test_support::Child& app, Take& take, bool after_a_save = false) {
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    send({{"kind", "request.project.create"}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* project = shown_project(page);
      if (project != nullptr) take.project_id = project->id;
      return project != nullptr;
    })) << app.out() << app.err();
    take.bundle = bundles(tmp_ / "home").at(0);
    const json project_scope = {{"kind", "Project"}, {"project_id", take.project_id}};
    tavmir_store::Scene scene;
    scene.id = take.scene_id = "scene-1";
    scene.seq = tavmir_store_core::sequence::LSeq::first().after();
    json scene_json;
    tavmir_serde::to_value(scene, scene_json);
    send({{"kind", "project.scene.create"}, {"scene", scene_json}}, project_scope);
    std::string screen_source;
    std::string microphone_source;
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      for (const auto& [id, source] : page.store->root.projects.at(take.project_id).sources) {
        if (std::holds_alternative<tavmir_store::SourceKind::Screen>(source.kind.value)) screen_source = id;
        if (std::holds_alternative<tavmir_store::SourceKind::Microphone>(source.kind.value)) microphone_source = id;
      }
      return !screen_source.empty() && !microphone_source.empty();
    })) << app.out() << app.err();
    send({{"kind", "project.source.binding.update"}, {"source", "tavmir_sine"}, {"configuration", nullptr}},
         {{"kind", "ProjectSource"}, {"project_id", take.project_id}, {"project_source_id", microphone_source}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto& project = page.store->root.projects.at(take.project_id);
      return project.scenes.contains(take.scene_id) &&
             project.sources.at(microphone_source).binded_source == std::optional<std::string>("tavmir_sine") &&
             project.sources.at(screen_source).binded_source == std::optional<std::string>("screen");
    })) << app.out() << app.err();
    send({{"kind", "request.sources.preview.register"},
          {"sources", json::array({{{"source", "screen"}, {"configuration", nullptr}},
                                   {{"source", "tavmir_sine"}, {"configuration", nullptr}}})},
          {"tag", "recorder"}});
    send({{"kind", "request.recorder.open"},
          {"start_countdown", false},
          {"target",
           {{"project_id", take.project_id}, {"scene_id", take.scene_id}, {"sources", {screen_source, microphone_source}}}}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      return kind_of(page.store->root.recorder.status) == "Ready";
    })) << app.out() << app.err();
    if (after_a_save) {
      const std::size_t before = page_store(server_.messages()).statuses[take.project_id].size();
      send({{"kind", "project.name.update"}, {"name", "Saved just before the take"}}, project_scope);
      ASSERT_TRUE(watch(app, [&](const PageStore& page) {
        const auto found = page.statuses.find(take.project_id);
        if (found == page.statuses.end() || found->second.size() <= before) return false;
        const std::vector<std::string> since(found->second.begin() + static_cast<std::ptrdiff_t>(before),
                                             found->second.end());
        // A save that ends "Saved" took in every change made before it began.
        return std::find(since.begin(), since.end(), "Saving") != since.end() && since.back() == "Saved";
      })) << app.out() << app.err();
    }
    send({{"kind", "request.recorder.start_recording"}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto& recorder = page.store->root.recorder;
      if (recorder.active_take) take.take_id = *recorder.active_take;
      return kind_of(recorder.status) == "Recording" && recorder.active_take;
    })) << app.out() << app.err();
    take.recording_seen = Clock::now();
  }

  // Lets the take record until `seconds` have passed since the page saw it recording; returns
  // how long it has recorded at least.
  double record_for(tavmir_test_support::Child& app, const Take& take, double seconds) {
    const auto until = take.recording_seen + std::chrono::duration<double>(seconds);
    while (Clock::now() < until && !ended(app.pid())) {
      app.wait_until([](const std::string&, const std::string&) { return false; }, 50ms);
    }
    return std::chrono::duration<double>(Clock::now() - take.recording_seen).count();
  }

  // Waits for the child's end: its status.
  tavmir_test_support::ProcessResult wait_end(tavmir_test_support::Child& app) {
    for (auto until = Clock::now() + 60s; !ended(app.pid()) && Clock::now() < until;) {
      app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    }
    EXPECT_TRUE(ended(app.pid())) << "still running\n" << app.out() << app.err();
    return app.wait();
  }
};

TEST_F(SessionEndExeTest, SigtermToTheMainProcessQuitsAsItsWindowDoesAndTheTakeKeepsWhatItRecorded) {
  // The main process alone (`kill`), and with its service at once (a logout ends them all).
  for (const bool with_service : {false, true}) {
    SCOPED_TRACE(with_service ? "with its service" : "alone");
    server_.forget();
    fs::remove_all(tmp_ / "home" / "Tavmir Projects");
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    Take take;
    std::optional<RootPainter> painter(*XvfbEnvironment::display());
    ASSERT_NO_FATAL_FAILURE(start_take(app, take));
    const double recorded = record_for(app, take, 3.0);
    const auto services = children_running(app.pid(), "local_capture");
    ASSERT_EQ(services.size(), 1u);
    PageStore before = page_store(server_.messages());
    const TakeFiles files = take_files(before.store->root.projects.at(take.project_id), take);
    ASSERT_EQ(files.files.size(), 2u);

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    if (with_service) {
      ASSERT_EQ(::kill(services.front(), SIGTERM), 0);
    }
    const auto result = wait_end(app);
    painter.reset();
    const std::string log = result.out + result.err;
    EXPECT_EQ(result.exit_code, 0) << log;
    EXPECT_NE(log.find("Received SIGTERM, quitting the application"), std::string::npos) << log;
    EXPECT_NE(log.find("Closing project... (" + take.project_id + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("Exiting the main process"), std::string::npos) << log;

    // What the close saved: the take ended, its medias finished with their durations.
    const auto ends = stored_ends(take.bundle / "project.tvproj");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].has_value());
    const auto rows = stored_medias(take.bundle / "project.tvproj");
    ASSERT_EQ(rows.size(), 2u) << log;
    std::map<std::string, double> stored;
    for (const auto& row : rows) {
      EXPECT_NE(row.find(":Ready:"), std::string::npos) << row;
      if (row.back() != '-') stored[row.substr(0, row.find(':'))] = std::stod(row.substr(row.rfind(':') + 1));
    }
    // The screen's pictures up to the stop; each file as long as its stored duration (the
    // sound server delivers the microphone's blocks late: what had not come is not there).
    EXPECT_GE(probed_seconds(files.files.at("Video")), recorded - kEndTolerance) << "recorded " << recorded << " s";
    for (const auto& [id, media] : before.store->root.projects.at(take.project_id).medias) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(stored.contains(id));
      EXPECT_NEAR(stored.at(id), probed_seconds(*media.location), kEndTolerance);
    }
    // Its service went with it.
    for (int i = 0; i < 100 && ::kill(services.front(), 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(::kill(services.front(), 0), 0);
  }
}

// A take is in its project from its first second: its rows (the take, its clips, its media
// `Recording`) are on the drive before its files hold a second. The main process killed two
// seconds or so into the take, just after an auto-save (its services go with it), or the
// drive's image copied then as the kernel had written it (a power cut: the image checked by
// e2fsck, where a loop device can be had), the next start opens the project with the take,
// ended, its media repaired with every picture its file held at the cut (on the drive, for
// the image). How much of the take that is depends on the encoder's pace (about 2 s lost at
// most while it keeps up), so it is printed, as is the time from the take's start to its
// rows, read from the file as another program reads it.
TEST_F(SessionEndExeTest, ATakeCutShortInItsFirstSecondsIsInItsProjectAndRepaired) {
  const fs::path projects = tmp_ / "home" / "Tavmir Projects";
  for (const bool image : {false, true}) {
    SCOPED_TRACE(image ? "the drive's image copied" : "the main process killed");
    server_.forget();
    fs::remove_all(projects);
    std::optional<LoopDrive> drive;
    if (image) {
      std::string why;
      drive.emplace(tmp_.path(), projects, why);
      if (!drive->mounted()) {
        std::cerr << "No drive image here: " << why << "\n";
        continue;
      }
    }
    std::optional<TakeRowsWatch> rows;
    Take take;
    Moment cut;
    std::string first_log;
    // The take's video, and the last picture its file held at the cut (after a kill what
    // was written is there whatever reached the drive; the image holds what was synced).
    fs::path video;
    double held = -1;
    {
      tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
      std::optional<RootPainter> painter(*XvfbEnvironment::display());
      rows.emplace(projects);
      // Just after an auto-save: the next one would come only after the cut.
      ASSERT_NO_FATAL_FAILURE(start_take(app, take, true));
      // Two seconds or so in: what the files hold of the take's start (a fragment of pictures
      // reaches its file about every second, and the drive every half second) is there by
      // then, as a cut may lose the last 2 s.
      ASSERT_TRUE(watch(app, [&](const PageStore& page) {
        const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
        return recording != nullptr && recording->time >= 2.0;
      })) << app.out() << app.err();
      video = take_files(page_store(server_.messages()).store->root.projects.at(take.project_id), take).files["Video"];
      ASSERT_FALSE(video.empty());
      if (!image) held = last_picture_seconds(video);
      cut = Moment::now();
      if (image) {
        std::string why;
        ASSERT_TRUE(drive->cut(why)) << why;
      }
      ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
      const auto result = app.wait();
      EXPECT_EQ(result.signal, SIGKILL);
      first_log = result.out + result.err;
    }
    const std::optional<Moment> seen = rows->seen();
    ASSERT_TRUE(seen.has_value()) << "the take's rows never reached the file before the cut\n" << first_log;
    const std::optional<double> first = first_picture_stamp(first_log);
    ASSERT_TRUE(first.has_value()) << first_log;
    const double cut_in = cut.monotonic - *first;
    const double started_at = rows->started_at();
    std::cerr << "The take's rows in its file " << seen->wall - started_at << " s after its start, "
              << seen->monotonic - *first << " s after its first picture; cut " << cut_in << " s in\n";
    rows.reset();
    if (image) {
      std::string why;
      ASSERT_TRUE(drive->mount_cut(why)) << why;
      held = last_picture_seconds(video);
    }
    // At least a picture reached the file (the drive) by then: the take is one to repair.
    ASSERT_GE(held, 0) << "no picture in " << video << " at the cut\n" << first_log;

    // The next start: the project opened, the take there, ended, its media repaired.
    server_.forget();
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    send({{"kind", "request.project.open"}, {"project_path", take.bundle.string()}, {"create_if_not_exist", false}});
    TakeFiles files;
    std::optional<double> ended_at;
    const bool repaired = watch(app, [&](const PageStore& page) {
      const auto project = page.store->root.projects.find(take.project_id);
      if (project == page.store->root.projects.end()) return false;
      files = take_files(project->second, take);
      const auto* stored = tavmir_store::get_take(project->second, take.scene_id, take.take_id);
      ended_at = stored ? stored->ended_at : std::nullopt;
      return ended_at && files.states.size() == 2 && files.durations.size() == 2 &&
             files.states.at("Video").starts_with("Ready") && files.states.at("Audio").starts_with("Ready");
    }, 60s);
    ASSERT_TRUE(repaired) << ::testing::PrintToString(files.states) << app.out() << app.err();
    EXPECT_GE(*ended_at, started_at);
    ASSERT_EQ(files.files.size(), 2u);
    for (const auto& [kind, file] : files.files) {
      SCOPED_TRACE(kind);
      EXPECT_NEAR(files.durations.at(kind), probed_seconds(file), kEndTolerance);
    }
    // Every picture the file held at the cut, to within a frame's length.
    EXPECT_GE(last_picture_seconds(files.files.at("Video")), held) << "cut " << cut_in << " s in";
    std::cerr << "Repaired: video " << probed_seconds(files.files.at("Video")) << " s (its file held " << held
              << " s at the cut), sound " << probed_seconds(files.files.at("Audio")) << " s of a take cut " << cut_in
              << " s in\n";
    close_main_window(app);
  }
}

TEST_F(SessionEndExeTest, SigtermToTheCaptureServiceFinishesItsTake) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Take take;
  std::optional<RootPainter> painter(*XvfbEnvironment::display());
  ASSERT_NO_FATAL_FAILURE(start_take(app, take));
  const double recorded = record_for(app, take, 3.0);
  const auto services = children_running(app.pid(), "local_capture");
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services.front(), SIGTERM), 0);

  // Its last report finishes the medias, with the durations of their files.
  TakeFiles files;
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    files = take_files(page.store->root.projects.at(take.project_id), take);
    return files.durations.size() == 2 && files.states.at("Video").starts_with("Ready") &&
           files.states.at("Audio").starts_with("Ready");
  })) << ::testing::PrintToString(files.states) << app.out() << app.err();
  painter.reset();
  ASSERT_EQ(files.files.size(), 2u);
  EXPECT_GE(probed_seconds(files.files.at("Video")), recorded - kEndTolerance) << "recorded " << recorded << " s";
  for (const auto& [kind, file] : files.files) {
    SCOPED_TRACE(kind);
    EXPECT_NEAR(files.durations.at(kind), probed_seconds(file), kEndTolerance);
  }
  EXPECT_TRUE(logged(app, "Received SIGTERM, ending the service")) << app.out() << app.err();
  for (int i = 0; i < 100 && ::kill(services.front(), 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  const std::string log = app.out() + app.err();
  // An ordinary end, not a crash: exit code 0 and no recovery.
  EXPECT_EQ(log.find("service exited with status"), std::string::npos) << log;
  EXPECT_EQ(log.find("Local capture preview service crashed"), std::string::npos) << log;
  EXPECT_EQ(log.find("kind=recover_media"), std::string::npos) << log;
  // The page's quit saves them so.
  send({{"kind", "request.exit"}});
  const auto result = wait_end(app);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto rows = stored_medias(take.bundle / "project.tvproj");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_NE(row.find(":Ready:"), std::string::npos) << row;
}

TEST_F(SessionEndExeTest, SigintAndSighupQuitTheMainProcessAndASecondSignalEndsItAtOnce) {
  for (int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    server_.forget();
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    std::string id;
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    send({{"kind", "request.project.create"}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* project = shown_project(page);
      if (project != nullptr) id = project->id;
      return project != nullptr;
    })) << app.out() << app.err();
    ASSERT_EQ(::kill(app.pid(), signal), 0);
    const auto result = wait_end(app);
    const std::string log = result.out + result.err;
    EXPECT_EQ(result.exit_code, 0) << log;
    EXPECT_NE(log.find("Received " + std::string(signal == SIGINT ? "SIGINT" : "SIGHUP") + ", quitting the application"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Closing project... (" + id + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("Exiting the main process"), std::string::npos) << log;
  }
  // Two signals before it could act on the first: the second ends it, by its default.
  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  siginfo_t stopped{};
  ASSERT_EQ(::waitid(P_PID, app.pid(), &stopped, WSTOPPED | WNOWAIT), 0);
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(app.pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
  const auto result = wait_end(app);
  EXPECT_TRUE(result.signal == SIGTERM || result.signal == SIGHUP)
      << "exit " << result.exit_code << " signal " << result.signal << result.out << result.err;
}

}  // namespace session_end_exe_test
