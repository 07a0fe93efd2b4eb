// A session that ends while the application records (a logout, a shutdown, Ctrl+C in its
// terminal), through the real executable on a desktop of the test's own (the binary's Xvfb
// with openbox, a private PulseAudio with a sine source): SIGTERM, SIGINT and SIGHUP end the
// main process as closing its window does and the capture service as the main process's
// Exit does, the take keeping what it recorded; a second signal ends the process at once.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "project_exe.hpp"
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

class SessionEndExeTest : public recorder_exe::SineDesktopExeTest {
 protected:
  // A new project with a scene, its microphone bound to the sine source; the recorder on
  // the display and the microphone, started without a countdown. Returns once the page shows
  // the take recording.
  void start_take(tavmir_test_support::Child& app, Take& take) {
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
