// Recording from the page through the real executable, on a desktop of the test's own
// (the binary's Xvfb with openbox, a private PulseAudio with a sine source): the page
// registers the previews, opens the recorder on the display and the microphone, counts
// down and records a take whose media end `Ready` in the page's store, in the project
// database and on disk, with the track of a pointer moved through XTest; a second take
// whose capture service is killed goes to recovery and is repaired, all but its last
// seconds. A service stalled mid-take keeps that take's sound in line with its
// picture and leaves nothing of the stall to the next take; a service killed while paused
// keeps all it recorded before the pause. A quit after the takes leaves no pool object in
// /dev/shm and tells no failure of the services' ends. A start as the project closes, or as
// the program quits, records nothing outside the project; a start waiting for a new capture
// service ends on its take whatever comes first (a stop, a close, the quit, the death of that
// service). A take on a drive that fills part way keeps its seconds, `Ready` once there is
// room again; one whose folder is renamed during it is `Ready` once the folder is back. A
// microphone pulled and plugged back is recorded by the next takes; without a sound server
// a take records the screen, and one notification says why there is no sound.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "project_exe.hpp"
#include "tavmir_base/sanitizers.hpp"
#include "tavmir_machine/machine.hpp"
#include "tavmir_store_core/sequence.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/shm.hpp"

// Last: it brings Xlib.
#include "recorder_exe.hpp"

namespace recording_exe_test {

using namespace project_exe;
using tavmir_test_support::children_running;
using recorder_exe::first_picture_stamp;
using recorder_exe::RootPainter;


// The start offset of each clip of a project database, by its media.
std::map<std::string, double> stored_offsets(const fs::path& database) {
  std::map<std::string, double> offsets;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT media, start_offset FROM clips", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        offsets[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] = sqlite3_column_double(statement, 1);
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return offsets;
}

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the page saw of the recorder, in order: each countdown value ("-" for none) and each
// status kind, repeats folded.
struct RecorderTrace {
  std::vector<std::string> countdown;
  std::vector<std::string> status;
  double recording_time = 0;
};

RecorderTrace recorder_trace(const std::vector<json>& messages) {
  RecorderTrace trace;
  dev_ui::replay(messages, [&](const tavmir_store::store::Store& store, bool) {
    const auto& recorder = store.root.recorder;
    const std::string countdown = recorder.countdown ? std::to_string(*recorder.countdown) : "-";
    if (trace.countdown.empty() || trace.countdown.back() != countdown) trace.countdown.push_back(countdown);
    const std::string status = kind_of(recorder.status);
    if (trace.status.empty() || trace.status.back() != status) trace.status.push_back(status);
    if (const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&recorder.status.value)) {
      trace.recording_time = recording->time;
    }
  });
  return trace;
}

// The medias of a take, by id, and its clips' offsets by media id.
struct TakeMedias {
  std::map<std::string, std::optional<tavmir_store::Media>> medias;
  std::map<std::string, double> offsets;
};

TakeMedias take_medias(const tavmir_store::Project& project, const std::string& scene_id, const std::string& take_id) {
  TakeMedias out;
  const auto scene = project.scenes.find(scene_id);
  if (scene == project.scenes.end()) return out;
  const auto take = scene->second.takes.find(take_id);
  if (take == scene->second.takes.end()) return out;
  for (const auto& [clip_id, clip] : take->second.clips) {
    const auto media = project.medias.find(clip.media);
    out.medias[clip.media] =
        media == project.medias.end() ? std::nullopt : std::optional<tavmir_store::Media>(media->second);
    out.offsets[clip.media] = clip.start_offset;
  }
  return out;
}

// "Ready" when every media is `Ready` with a duration, else the first one's state.
std::string medias_state(const TakeMedias& take) {
  if (take.medias.empty()) return "no medias";
  for (const auto& [id, media] : take.medias) {
    if (!media) return id + " missing";
    if (kind_of(media->status) != "Ready" || !media->duration) {
      return id + " " + kind_of(media->status) + (media->duration ? " with" : " without") + " duration";
    }
  }
  return "Ready";
}

// What one medium of a take holds, stored and on disk: where it ends on the take's time
// (its duration less its clip's start offset) by the store and by its file.
struct TakeMedium {
  std::string kind;
  double stored = 0;
  double file = 0;
  double offset = 0;
  // The file's packets: its pictures' mean interval bounds how far the stored length of a
  // video may be from its file's (the last picture's length is the encoder's guess).
  std::int64_t packets = 0;
  std::string decode_errors;
  double frame_interval() const { return packets > 0 ? file / static_cast<double>(packets) : 0; }
  double stored_end() const { return stored - offset; }
  double file_end() const { return file - offset; }
};

std::map<std::string, TakeMedium> take_media(const PageStore& page, const std::string& project_id,
                                             const std::string& scene_id, const std::string& take) {
  std::map<std::string, TakeMedium> out;
  const TakeMedias medias = take_medias(page.store->root.projects.at(project_id), scene_id, take);
  for (const auto& [media_id, media] : medias.medias) {
    TakeMedium& medium = out[kind_of(media->kind)];
    medium.kind = kind_of(media->kind);
    medium.stored = media->duration.value_or(NAN);
    medium.offset = medias.offsets.at(media_id);
    if (!media->location) {
      ADD_FAILURE() << media_id << " has no file";
      continue;
    }
    medium.file =
        std::stod(tavmir_test_support::ffprobe(*media->location, {"-show_entries", "format=duration", "-of", "csv=p=0"}));
    medium.packets = std::stoll(tavmir_test_support::ffprobe(
        *media->location, {"-count_packets", "-select_streams", "0", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0"}));
    medium.decode_errors = tavmir_test_support::ffmpeg_decode_errors(*media->location);
  }
  return out;
}

// What the file of a medium holds.
void read_file_of(TakeMedium& medium, const fs::path& file) {
  medium.file = std::stod(tavmir_test_support::ffprobe(file, {"-show_entries", "format=duration", "-of", "csv=p=0"}));
  medium.packets = std::stoll(tavmir_test_support::ffprobe(
      file, {"-count_packets", "-select_streams", "0", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0"}));
  medium.decode_errors = tavmir_test_support::ffmpeg_decode_errors(file);
}

// A take's stored length and file agree: its sound to the hundredth, its picture to a
// picture and a half.
void expect_whole(const std::map<std::string, TakeMedium>& media) {
  for (const auto& [kind, m] : media) {
    EXPECT_NEAR(m.stored, m.file, kind == "Audio" ? 0.01 : std::max(0.05, 1.5 * m.frame_interval())) << kind;
    EXPECT_EQ(m.decode_errors, "") << kind;
  }
}

// The takes of a project database once the program has ended: "<take>: <ended or not>" by
// take, and each medium's stored status and length with what its file in `medias` holds.
struct StoredTake {
  bool ended = false;
  std::map<std::string, std::string> statuses;  // by kind
  std::map<std::string, TakeMedium> media;
};
std::map<std::string, StoredTake> stored_takes(const fs::path& bundle) {
  std::map<std::string, StoredTake> takes;
  sqlite3* db = nullptr;
  const fs::path database = bundle / "project.tvproj";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT takes.id, takes.ended_at IS NOT NULL, medias.id, medias.status, medias.duration, clips.start_offset "
        "FROM takes LEFT JOIN clips ON clips.take_id = takes.id LEFT JOIN medias ON medias.id = clips.media";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        StoredTake& take = takes[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))];
        take.ended = sqlite3_column_int(statement, 1) != 0;
        if (sqlite3_column_type(statement, 2) == SQLITE_NULL) continue;
        const std::string media_id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
        std::optional<fs::path> file;
        for (const char* extension : {".mp4", ".mov", ".wav"}) {
          if (fs::is_regular_file(bundle / "medias" / (media_id + extension))) file = bundle / "medias" / (media_id + extension);
        }
        const std::string kind = file && file->extension() == ".wav" ? "Audio" : "Video";
        const json status = json::parse(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)), nullptr, false);
        take.statuses[kind] = status.is_object() ? status.value("kind", "?") : "?";
        TakeMedium& medium = take.media[kind];
        medium.kind = kind;
        medium.stored = sqlite3_column_type(statement, 4) == SQLITE_NULL ? NAN : sqlite3_column_double(statement, 4);
        medium.offset = sqlite3_column_double(statement, 5);
        // A file that no finish has made whole is told by the status alone.
        if (file && take.statuses[kind] == "Ready") read_file_of(medium, *file);
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return takes;
}

std::string describe(const std::map<std::string, TakeMedium>& media) {
  std::ostringstream text;
  for (const auto& [kind, m] : media) {
    text << kind << ": stored " << m.stored << " s, file " << m.file << " s, offset " << m.offset << " s, ends at "
         << m.file_end() << " s; ";
  }
  return text.str();
}

class RecordingExeTest : public recorder_exe::SineDesktopExeTest {
 protected:
  static json scene_scope(const std::string& project, const std::string& scene) {
    return {{"kind", "Scene"}, {"project_id", project}, {"scene_id", scene}};
  }

  // Creates scene `id` at the end of the project's scenes (after `after`, if any).
  void create_scene(const std::string& project, const std::string& id, std::optional<std::string> after = {}) {
    tavmir_store::Scene scene;
    scene.id = id;
    scene.seq = tavmir_store_core::sequence::LSeq::first().after();
    json scene_json;
    tavmir_serde::to_value(scene, scene_json);
    json kind = {{"kind", "project.scene.create"}, {"scene", scene_json}};
    if (after) kind["after"] = *after;
    send(std::move(kind), {{"kind", "Project"}, {"project_id", project}});
  }

  json open_recorder_command(const std::string& project, const std::string& scene, bool countdown = false) const {
    return {{"kind", "request.recorder.open"},
            {"start_countdown", countdown},
            {"target", {{"project_id", project}, {"scene_id", scene}, {"sources", {microphone_}}}}};
  }

  // The page makes a project (`project_`) with the scene "scene-1", binds its microphone
  // (`microphone_`) to the sine source and opens the recorder on them; returns once the
  // recorder is ready.
  void open_recorder(tavmir_test_support::Child& app) {
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    send({{"kind", "request.project.create"}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* project = shown_project(page);
      if (project != nullptr) project_ = project->id;
      return project != nullptr;
    })) << app.out() << app.err();
    create_scene(project_, "scene-1");
    {
      PageStore page = page_store(server_.messages());
      for (const auto& [source_id, source] : page.store->root.projects.at(project_).sources) {
        if (std::holds_alternative<tavmir_store::SourceKind::Microphone>(source.kind.value)) microphone_ = source_id;
      }
    }
    ASSERT_FALSE(microphone_.empty());
    send({{"kind", "project.source.binding.update"}, {"source", kSine}, {"configuration", nullptr}},
         {{"kind", "ProjectSource"}, {"project_id", project_}, {"project_source_id", microphone_}});
    send({{"kind", "request.sources.preview.register"},
          {"sources", json::array({{{"source", kSine}, {"configuration", nullptr}}})},
          {"tag", "recorder"}});
    send(open_recorder_command(project_, "scene-1"));
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto& project = page.store->root.projects.at(project_);
      const auto& recorder = page.store->root.recorder;
      return project.scenes.contains("scene-1") &&
             project.sources.at(microphone_).binded_source == std::optional<std::string>(kSine) &&
             recorder.active_target && kind_of(recorder.status) == "Ready";
    })) << app.out() << app.err();
  }

  // Waits for a recording of a second or more.
  bool recording_for_a_second(tavmir_test_support::Child& app) {
    return watch(app, [](const PageStore& page) {
      const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
      return recording != nullptr && recording->time >= 1.0;
    });
  }

  void stop() { send({{"kind", "request.recorder.stop_recording"}, {"close_recorder", false}, {"show_preview", false}}); }

  // Every take of the scene is ended and its media are Ready, and the recorder too.
  static bool takes_done(const PageStore& page, const std::string& project_id, const std::string& scene) {
    const auto& project = page.store->root.projects.at(project_id);
    if (kind_of(page.store->root.recorder.status) != "Ready") return false;
    for (const auto& [take_id, take] : project.scenes.at(scene).takes) {
      if (!take.ended_at || medias_state(take_medias(project, scene, take_id)) != "Ready") return false;
    }
    return true;
  }

  // The full recorder hides the main window: closed first, it shows it again.
  void close_recorder_and_main_window(tavmir_test_support::Child& app) {
    const std::string display = *XvfbEnvironment::display();
    const auto recorder = main_windows(display);
    send({{"kind", "request.recorder.close"}, {"focus_window", true}});
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      const auto shown = main_windows(display);
      if (shown.size() == 1 && shown != recorder) break;
      app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    }
    close_main_window(app);
  }

  // A new project of the page with a scene to record into, its display bound to the screen
  // and its microphone to the sine source.
  struct Studio {
    std::string id;
    fs::path bundle;
    std::string scene_id;
    std::string screen_source;
    std::string microphone_source;
  };
  void make_studio(tavmir_test_support::Child& app, Studio& studio) {
    const std::string microphone_device = "tavmir_sine";
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    send({{"kind", "request.project.create"}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* project = shown_project(page);
      if (project != nullptr) studio.id = project->id;
      return project != nullptr;
    })) << app.out() << app.err();
    studio.bundle = bundles(tmp_ / "home").at(0);
    const json project_scope = {{"kind", "Project"}, {"project_id", studio.id}};
    tavmir_store::Scene scene;
    scene.id = "scene-1";
    scene.seq = tavmir_store_core::sequence::LSeq::first().after();
    studio.scene_id = scene.id;
    json scene_json;
    tavmir_serde::to_value(scene, scene_json);
    send({{"kind", "project.scene.create"}, {"scene", scene_json}}, project_scope);
    {
      PageStore page = page_store(server_.messages());
      for (const auto& [source_id, source] : page.store->root.projects.at(studio.id).sources) {
        if (std::holds_alternative<tavmir_store::SourceKind::Screen>(source.kind.value)) studio.screen_source = source_id;
        if (std::holds_alternative<tavmir_store::SourceKind::Microphone>(source.kind.value)) {
          studio.microphone_source = source_id;
        }
      }
    }
    ASSERT_FALSE(studio.screen_source.empty());
    ASSERT_FALSE(studio.microphone_source.empty());
    send({{"kind", "project.source.binding.update"}, {"source", microphone_device}, {"configuration", nullptr}},
         {{"kind", "ProjectSource"}, {"project_id", studio.id}, {"project_source_id", studio.microphone_source}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto& project = page.store->root.projects.at(studio.id);
      return project.scenes.contains(studio.scene_id) &&
             project.sources.at(studio.microphone_source).binded_source ==
                 std::optional<std::string>(microphone_device) &&
             project.sources.at(studio.screen_source).binded_source == std::optional<std::string>("screen");
    })) << app.out() << app.err();
    send({{"kind", "request.sources.preview.register"},
          {"sources", json::array({{{"source", "screen"}, {"configuration", nullptr}},
                                   {{"source", microphone_device}, {"configuration", nullptr}}})},
          {"tag", "recorder"}});
  }

  void record_until_written(tavmir_test_support::Child& app, const Studio& studio, const std::string& take_id);

  // A project with a scene and the recorder open on the display and `microphone_device`
  // (without a countdown), its previews registered: what a take needs.
  struct Recorder {
    std::string project_id;
    std::string scene_id = "scene-1";
  };
  // With `camera`, the project's camera too, bound to that node at 1280x720 and 30 a second.
  void open_recorder(tavmir_test_support::Child& app, const std::string& microphone_device, Recorder& recorder,
                     const std::string& camera = "");
  // Starts a take and waits until the recorder has recorded `seconds`; its id in `take`.
  void record_for(tavmir_test_support::Child& app, double seconds, std::string& take);
  // Stops the take and waits until its media are `Ready`.
  void stop_take(tavmir_test_support::Child& app, const Recorder& recorder, const std::string& take);
  // Closes the recorder, then the main window until the application ends (a close asked
  // for while the application is still busy with a take's media may go unanswered), and
  // checks that it ended cleanly.
  void close_app(tavmir_test_support::Child& app);

  static constexpr const char* kSine = "tavmir_sine";
  std::string project_;
  std::string microphone_;
};

// Records, the screen changing, until the take's video holds a fragment (one a second) and
// its sound some blocks: what a crash leaves of a recording that ran for a while.
void RecordingExeTest::record_until_written(tavmir_test_support::Child& app, const Studio& studio,
                                            const std::string& take_id) {
  RootPainter painter(*XvfbEnvironment::display());
  std::map<std::string, bool> written;
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    const auto medias = take_medias(page.store->root.projects.at(studio.id), studio.scene_id, take_id).medias;
    for (const auto& [media_id, media] : medias) {
      written[media_id] = false;
      if (!media || !media->location) continue;
      std::ifstream file(*media->location, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      written[media_id] = kind_of(media->kind) == "Video" ? bytes.find("moof") != std::string::npos
                                                           : bytes.size() > 16384;
    }
    return written.size() == 2 && std::all_of(written.begin(), written.end(), [](const auto& w) { return w.second; });
  }, 30s)) << ::testing::PrintToString(written);
}

TEST_F(RecordingExeTest, ATakeIsRecordedFromThePageAndAKilledServicesTakeIsRecovered) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Studio studio;
  make_studio(app, studio);
  if (HasFatalFailure()) return;
  const std::string& id = studio.id;
  const fs::path& bundle = studio.bundle;
  const std::string& screen_source = studio.screen_source;
  const std::string& microphone_source = studio.microphone_source;
  const std::string& scene_id = studio.scene_id;

  // The recorder on both sources, then its countdown once it is ready (a countdown gives a
  // recorder that is not ready 3 s, which a new service on a loaded machine may need), the
  // pointer moved meanwhile 20 times a second to absolute places through XTest, as a remote
  // desktop moves it.
  send({{"kind", "request.recorder.open"},
        {"start_countdown", false},
        {"target", {{"project_id", id}, {"scene_id", scene_id}, {"sources", {screen_source, microphone_source}}}}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    return kind_of(page.store->root.recorder.status) == "Ready";
  })) << app.out() << app.err();
  send({{"kind", "request.recorder.countdown.start"}});
  RecorderTrace trace;
  {
    std::atomic<bool> moving{true};
    std::thread mover([&moving, display = *XvfbEnvironment::display()] {
      for (int i = 0; moving; ++i) {
        const std::string x = std::to_string(100 + (i * 37) % 1700), y = std::to_string(100 + (i * 23) % 900);
        tavmir_test_support::run({"xdotool", "mousemove", x, y}, {{"DISPLAY", display}});
        std::this_thread::sleep_for(50ms);
      }
    });
    const bool recorded = watch(app, [&](const PageStore&) {
      trace = recorder_trace(server_.messages());
      return trace.recording_time >= 2.0;
    });
    moving = false;
    mover.join();
    ASSERT_TRUE(recorded) << ::testing::PrintToString(trace.countdown) << ::testing::PrintToString(trace.status)
                          << app.out() << app.err();
  }
  const auto services = children_running(app.pid(), "local_capture");
  EXPECT_EQ(services.size(), 1u);
  // The display's previews reach the main window (its framebuffer, named after the source).
  {
    PageStore page = page_store(server_.messages());
    const auto& framebuffers = page.store->root.app.framebuffers;
    const auto screen = framebuffers.find("screen");
    ASSERT_NE(screen, framebuffers.end()) << ::testing::PrintToString(framebuffers.size());
    EXPECT_EQ(screen->second.width, 1920);
    EXPECT_EQ(screen->second.height, 1080);
  }
  send({{"kind", "request.recorder.stop_recording"}, {"close_recorder", false}, {"show_preview", false}});

  std::string take_id;
  std::string state;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(id);
    const auto& takes = project.scenes.at(scene_id).takes;
    if (takes.size() != 1) return false;
    take_id = takes.begin()->first;
    state = medias_state(take_medias(project, scene_id, take_id));
    if (state != "Ready") return false;
    // The recorder's status comes apart from the medias' (once a second): under load after them.
    trace = recorder_trace(server_.messages());
    return !trace.status.empty() && trace.status.back() == "Ready";
  })) << state << ::testing::PrintToString(trace.status) << app.out() << app.err();
  trace = recorder_trace(server_.messages());
  EXPECT_EQ(trace.countdown, (std::vector<std::string>{"-", "3", "2", "1", "-"}));
  const std::vector<std::string> ready_then_recording = {"Ready", "Recording", "Ready"};
  EXPECT_NE(std::search(trace.status.begin(), trace.status.end(), ready_then_recording.begin(),
                        ready_then_recording.end()),
            trace.status.end())
      << ::testing::PrintToString(trace.status);

  PageStore page = page_store(server_.messages());
  const TakeMedias first = take_medias(page.store->root.projects.at(id), scene_id, take_id);
  ASSERT_EQ(first.medias.size(), 2u);
  for (const auto& [media_id, media] : first.medias) {
    SCOPED_TRACE(media_id);
    EXPECT_GT(*media->duration, 1.0);
    EXPECT_LT(*media->duration, 30.0);
    // Within the take, however long a loaded machine takes to the first picture.
    EXPECT_GE(first.offsets.at(media_id), 0.0);
    EXPECT_LT(first.offsets.at(media_id), 30.0);
    ASSERT_TRUE(media->location);
    const std::string probed = tavmir_test_support::ffprobe(*media->location, {"-show_entries", "format=duration", "-of", "csv=p=0"});
    EXPECT_GT(std::stod(probed), 1.0) << probed;
    // The video's first picture at 0, where its duration and offset count from.
    if (kind_of(media->kind) == "Video") {
      const std::string start =
          tavmir_test_support::ffprobe(*media->location, {"-show_entries", "stream=start_time", "-of", "csv=p=0"});
      EXPECT_NEAR(std::stod(start), 0.0, 0.001) << start;
      // The pointer's track beside it: its header (4 bytes), then the moves, 34 bytes each.
      const auto track = fs::file_size(fs::path(*media->location).replace_extension(".cursor"));
      EXPECT_EQ((track - 4) % 34, 0u) << track;
      EXPECT_GE((track - 4) / 34, 10u) << track;
    }
  }

  // The auto-save writes them to the project database.
  std::vector<std::string> rows;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    rows = stored_medias(bundle / "project.tvproj");
    if (rows.size() == 2 && rows[0].find(":Ready:") != std::string::npos && rows[0].back() != '-' &&
        rows[1].find(":Ready:") != std::string::npos && rows[1].back() != '-') {
      break;
    }
    app.wait_until([](const std::string&, const std::string&) { return false; }, 200ms);
  }
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
  for (const auto& row : rows) EXPECT_NE(row.find(":Ready:"), std::string::npos) << row;
  const auto offsets = stored_offsets(bundle / "project.tvproj");
  for (const auto& [media_id, offset] : first.offsets) {
    ASSERT_TRUE(offsets.contains(media_id));
    EXPECT_NEAR(offsets.at(media_id), offset, 1e-6);
  }

  // A second take, its service killed while it records.
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    return kind_of(page.store->root.recorder.status) == "Ready";
  })) << app.out() << app.err();
  send({{"kind", "request.recorder.start_recording"}});
  std::string second_take;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& recorder = page.store->root.recorder;
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&recorder.status.value);
    if (recorder.active_take) second_take = *recorder.active_take;
    return recording != nullptr && !second_take.empty();
  })) << app.out() << app.err();
  // Killed 5 s in over a still screen, which gives a picture every half second: the crash
  // loses at most the last two seconds of the picture.
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
    return recording != nullptr && recording->time >= 5.0;
  })) << app.out() << app.err();
  const auto killed = children_running(app.pid(), "local_capture");
  ASSERT_EQ(killed.size(), 1u);
  // On the clock of the pictures' stamps.
  timespec clock{};
  ::clock_gettime(CLOCK_MONOTONIC, &clock);
  const double killed_at = static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) / 1e9;
  ASSERT_EQ(::kill(killed.front(), SIGKILL), 0);

  TakeMedias second;
  std::vector<std::string> dialog;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(id);
    second = take_medias(project, scene_id, second_take);
    state = medias_state(second);
    dialog = project.recovery_dialog ? project.recovery_dialog->medias : std::vector<std::string>{};
    return state == "Ready" && kind_of(page.store->root.recorder.status) != "Recording";
  }, 60s)) << state << app.out() << app.err();
  EXPECT_FALSE(ended(app.pid()));
  std::set<std::string> listed(dialog.begin(), dialog.end());
  std::set<std::string> take_media_ids;
  for (const auto& [media_id, media] : second.medias) take_media_ids.insert(media_id);
  EXPECT_EQ(listed, take_media_ids);
  // Repaired by their tasks in worker processes.
  const std::string log = app.out() + app.err();
  std::size_t recoveries = 0;
  for (auto at = log.find("kind=recover_media"); at != std::string::npos; at = log.find("kind=recover_media", at + 1)) {
    ++recoveries;
  }
  EXPECT_EQ(recoveries, 2u);
  {
    // Each medium as long as its repaired file says, the picture up to 2 s before the kill
    // at most: the take's time is the picture's, from its first one (the service logs its
    // stamp). (The sine source hands its sound over in bursts of up to two seconds, which
    // the sound server may still hold.)
    const std::optional<double> first_picture = first_picture_stamp(app.out() + app.err());
    ASSERT_TRUE(first_picture.has_value());
    const double killed_in = killed_at - *first_picture;
    const auto media = take_media(page_store(server_.messages()), id, scene_id, second_take);
    SCOPED_TRACE(describe(media) + "killed " + std::to_string(killed_in) + " s in");
    ASSERT_EQ(media.size(), 2u);
    for (const auto& [kind, m] : media) {
      EXPECT_NEAR(m.stored, m.file, 0.005) << kind;
      EXPECT_EQ(m.decode_errors, "") << kind;
    }
    EXPECT_LE(killed_in - media.at("Video").file_end(), 2.0);
    std::cerr << "killed " << killed_in << " s in: " << describe(media) << "\n";
  }
  // A new service for the previews.
  std::vector<pid_t> now;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    now = children_running(app.pid(), "local_capture");
    if (now.size() == 1 && now.front() != killed.front()) break;
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), killed.front());
  if (HasFailure()) std::cerr << app.out() << app.err();
  close_main_window(app);
}

// The stop clears the recorder's active take at once, while the service is still finishing
// the files; a crash then (the service stopped, so that it cannot answer the stop, and then
// killed) still recovers the take being stopped in the session, and a new service comes up.
TEST_F(RecordingExeTest, ACrashWhileATakeIsBeingStoppedRecoversIt) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Studio studio;
  make_studio(app, studio);
  if (HasFatalFailure()) return;
  send({{"kind", "request.recorder.open"},
        {"start_countdown", false},
        {"target",
         {{"project_id", studio.id},
          {"scene_id", studio.scene_id},
          {"sources", {studio.screen_source, studio.microphone_source}}}}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) { return kind_of(page.store->root.recorder.status) == "Ready"; }))
      << app.out() << app.err();
  std::string take_id;
  record_for(app, 0, take_id);
  if (HasFatalFailure()) return;
  record_until_written(app, studio, take_id);

  const auto service = children_running(app.pid(), "local_capture");
  ASSERT_EQ(service.size(), 1u);
  ASSERT_EQ(::kill(service.front(), SIGSTOP), 0);
  send({{"kind", "request.recorder.stop_recording"}, {"close_recorder", false}, {"show_preview", false}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(studio.id);
    return !page.store->root.recorder.active_take && project.scenes.at(studio.scene_id).takes.at(take_id).ended_at;
  })) << app.out() << app.err();
  ASSERT_EQ(::kill(service.front(), SIGKILL), 0);

  TakeMedias take;
  std::string state;
  std::vector<std::string> dialog;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(studio.id);
    take = take_medias(project, studio.scene_id, take_id);
    state = medias_state(take);
    dialog = project.recovery_dialog ? project.recovery_dialog->medias : std::vector<std::string>{};
    return state == "Ready" && kind_of(page.store->root.recorder.status) == "Ready";
  }, 40s)) << state << app.out() << app.err();
  std::set<std::string> listed(dialog.begin(), dialog.end());
  std::set<std::string> take_media_ids;
  for (const auto& [media_id, media] : take.medias) take_media_ids.insert(media_id);
  EXPECT_EQ(listed, take_media_ids);
  for (const auto& [media_id, media] : take.medias) {
    SCOPED_TRACE(media_id);
    EXPECT_GT(*media->duration, 0.2);
  }
  // The recorder's ready again on a new service.
  const auto now = children_running(app.pid(), "local_capture");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), service.front());
  // The recorder stays open, as the stop asked; once it is closed the main window is back.
  const std::string display = *XvfbEnvironment::display();
  const auto recorder_windows = main_windows(display);
  send({{"kind", "request.recorder.close"}, {"focus_window", true}});
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    const auto windows = main_windows(display);
    if (windows.size() == 1 && windows != recorder_windows) break;
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  if (HasFailure()) std::cerr << app.out() << app.err();
  close_main_window(app);
}

// Two starts in one tick: one take, recorded, ended and Ready; the other start is refused
// before it makes anything.
TEST_F(RecordingExeTest, TwoStartsAtOnceMakeOneTake) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_NO_FATAL_FAILURE(open_recorder(app));
  send({{"kind", "request.recorder.start_recording"}});
  send({{"kind", "request.recorder.start_recording"}});
  ASSERT_TRUE(recording_for_a_second(app)) << app.out() << app.err();
  stop();
  std::size_t takes = 0;
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    takes = page.store->root.projects.at(project_).scenes.at("scene-1").takes.size();
    return takes > 0 && takes_done(page, project_, "scene-1");
  }, 30s)) << takes << " takes\n" << app.out() << app.err();
  PageStore page = page_store(server_.messages());
  const auto& project = page.store->root.projects.at(project_);
  EXPECT_EQ(project.scenes.at("scene-1").takes.size(), 1u);
  EXPECT_EQ(project.medias.size(), 1u);
  // Refused while the first is on its way, or, under load, once the first records but before
  // the store has heard of it.
  const std::string output = app.out() + app.err();
  EXPECT_TRUE(output.find("Requested to start recording while another start is on its way") != std::string::npos ||
              output.find("Requested to start recording while a recording is in progress") != std::string::npos)
      << output;
  close_recorder_and_main_window(app);
}

// A countdown and a direct start at once: the direct start records, and once it is stopped
// the countdown records nothing of its own.
TEST_F(RecordingExeTest, ACountdownNeverRecordsBehindTheUsersBack) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_NO_FATAL_FAILURE(open_recorder(app));
  send({{"kind", "request.recorder.countdown.start"}});
  send({{"kind", "request.recorder.start_recording"}});
  ASSERT_TRUE(recording_for_a_second(app)) << app.out() << app.err();
  stop();
  // The countdown is over only once it has said so: it cannot start anything afterwards.
  EXPECT_TRUE(logged(app, "Countdown cancelled, skipping")) << app.out() << app.err();
  EXPECT_TRUE(watch(app, [&](const PageStore& page) { return takes_done(page, project_, "scene-1"); }, 30s))
      << app.out() << app.err();
  PageStore page = page_store(server_.messages());
  EXPECT_EQ(page.store->root.projects.at(project_).scenes.at("scene-1").takes.size(), 1u);
  EXPECT_EQ(page.store->root.recorder.countdown, std::nullopt);
  EXPECT_EQ(recorder_trace(server_.messages()).status.back(), "Ready");
  close_recorder_and_main_window(app);
}

// A start that its target refuses says why at once, whatever the recorder's state: without a
// recorder open before it, and with two project sources on the screen (nothing previewed: the
// recorder is not ready).
TEST_F(RecordingExeTest, AStartThatItsTargetRefusesSaysWhyAtOnce) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  send({{"kind", "request.recorder.start_recording"}});
  EXPECT_TRUE(logged(app, "Requested to start recording without an active target")) << app.out() << app.err();

  send({{"kind", "request.project.create"}});
  std::string project, screen, camera;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* shown = shown_project(page);
    if (shown == nullptr) return false;
    project = shown->id;
    for (const auto& [source_id, source] : shown->sources) {
      if (std::holds_alternative<tavmir_store::SourceKind::Screen>(source.kind.value) &&
          source.binded_source == std::optional<std::string>("screen")) {
        screen = source_id;
      }
      if (std::holds_alternative<tavmir_store::SourceKind::Camera>(source.kind.value)) camera = source_id;
    }
    return !screen.empty() && !camera.empty();
  })) << app.out() << app.err();
  create_scene(project, "scene-1");
  send({{"kind", "project.source.binding.update"}, {"source", "screen"}, {"configuration", nullptr}},
       {{"kind", "ProjectSource"}, {"project_id", project}, {"project_source_id", camera}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& shown = page.store->root.projects.at(project);
    return shown.scenes.contains("scene-1") &&
           shown.sources.at(camera).binded_source == std::optional<std::string>("screen");
  })) << app.out() << app.err();
  send({{"kind", "request.recorder.open"},
        {"start_countdown", false},
        {"target", {{"project_id", project}, {"scene_id", "scene-1"}, {"sources", {screen, camera}}}}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& target = page.store->root.recorder.active_target;
    return target && target->sources.size() == 2;
  })) << app.out() << app.err();
  send({{"kind", "request.recorder.start_recording"}});
  EXPECT_TRUE(logged(app, "Requested to start recording with two target sources bound to the source 'screen'"))
      << app.out() << app.err();
  EXPECT_EQ((app.out() + app.err()).find("Unable to wait for condition, timed out"), std::string::npos)
      << app.out() << app.err();
  EXPECT_TRUE(page_store(server_.messages()).store->root.projects.at(project).medias.empty());
  close_recorder_and_main_window(app);
}

// A start into a scene that was deleted is refused before anything is made; a scene being
// recorded into is deleted, its box answered OK, only once its take has ended Ready.
TEST_F(RecordingExeTest, ARecordingNeverGoesIntoADeletedScene) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_NO_FATAL_FAILURE(open_recorder(app));
  create_scene(project_, "scene-2", "scene-1");
  // A scene without takes goes without a box.
  send({{"kind", "request.project.scene.delete"}}, scene_scope(project_, "scene-2"));
  // The recorder is open already: the opening sets the target and goes no further.
  send(open_recorder_command(project_, "scene-2"));
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& target = page.store->root.recorder.active_target;
    return target && target->scene_id == "scene-2" && !page.store->root.projects.at(project_).scenes.contains("scene-2");
  })) << app.out() << app.err();
  send({{"kind", "request.recorder.start_recording"}});
  EXPECT_TRUE(logged(app, "Requested to start recording with an invalid scene target")) << app.out() << app.err();
  {
    PageStore page = page_store(server_.messages());
    EXPECT_TRUE(page.store->root.projects.at(project_).medias.empty());
    EXPECT_EQ(page.store->root.recorder.active_take, std::nullopt);
  }

  send(open_recorder_command(project_, "scene-1"));
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    return page.store->root.recorder.active_target->scene_id == "scene-1";
  })) << app.out() << app.err();
  send({{"kind", "request.recorder.start_recording"}});
  ASSERT_TRUE(recording_for_a_second(app)) << app.out() << app.err();
  // Its box answered OK, the deletion waits for the take's end, and says so.
  send({{"kind", "request.project.scene.delete"}}, scene_scope(project_, "scene-1"));
  ASSERT_TRUE(answer_box(app, "^Delete scene with recordings\\?$")) << app.out() << app.err();
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    for (const auto& [id, notice] : page.store->root.app.notifications) {
      if (notice.description == "A take is still recording into the scene: it is deleted when the take ends") return true;
    }
    return false;
  })) << app.out() << app.err();
  EXPECT_TRUE(page_store(server_.messages()).store->root.projects.at(project_).scenes.contains("scene-1"));
  stop();
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    return !page.store->root.projects.at(project_).scenes.contains("scene-1") &&
           kind_of(page.store->root.recorder.status) == "Ready";
  }, 30s)) << app.out() << app.err();
  PageStore page = page_store(server_.messages());
  // Its medium stays, Ready: only the contents' delete takes media away.
  ASSERT_EQ(page.store->root.projects.at(project_).medias.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<tavmir_store::MediaStatus::Ready>(
      page.store->root.projects.at(project_).medias.begin()->second.status.value));
  EXPECT_EQ((app.out() + app.err()).find("Can't delete a scene while a take"), std::string::npos);
  close_recorder_and_main_window(app);
}

// A take's delete answered Yes 1 000 ms and 350 ms before its stop, and 17 ms after it (its
// files still being finished, unless they were already): never refused in silence. The user
// is told that it goes at its end while it still records, and it goes then, from the scene
// and from the project's file.
TEST_F(RecordingExeTest, ALiveTakesDeleteAnsweredYesIsDoneOnceItHasEnded) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(open_recorder(app, kSine, recorder));
  const fs::path bundle = bundles(tmp_ / "home").at(0);
  const std::string display = *XvfbEnvironment::display();
  const std::string waits = "The take is still recording: it is deleted when it ends";
  const auto told = [&](const PageStore& page) {
    std::size_t count = 0;
    for (const auto& [id, notice] : page.store->root.app.notifications) count += notice.description == waits;
    return count;
  };
  std::vector<std::string> deleted;
  std::size_t notices = 0;
  for (const int offset : {-1000, -350, 17}) {
    SCOPED_TRACE("Yes " + std::to_string(offset) + " ms from the stop");
    std::string take;
    ASSERT_NO_FATAL_FAILURE(record_for(app, 1.0, take));
    send({{"kind", "request.take.delete"}},
         {{"kind", "Take"}, {"project_id", recorder.project_id}, {"scene_id", recorder.scene_id}, {"take_id", take}});
    const std::string box = shown_box(app, "^Delete take\\?$", 20ms);
    ASSERT_FALSE(box.empty()) << app.out() << app.err();
    // The key goes between these two.
    std::chrono::steady_clock::time_point yes_from;
    std::chrono::steady_clock::time_point yes_at;
    std::chrono::steady_clock::time_point stop_at;
    const auto yes = [&] {
      yes_from = std::chrono::steady_clock::now();
      tavmir_test_support::run({"xdotool", "windowactivate", "--sync", box, "key", "Return"}, {{"DISPLAY", display}});
      yes_at = std::chrono::steady_clock::now();
    };
    const auto stop_now = [&] {
      stop();
      stop_at = std::chrono::steady_clock::now();
    };
    if (offset < 0) {
      yes();
      std::this_thread::sleep_for(std::chrono::milliseconds(-offset));
      stop_now();
    } else {
      stop_now();
      std::this_thread::sleep_for(std::chrono::milliseconds(offset));
      yes();
    }
    const auto gone = [&](const PageStore& page) {
      return !page.store->root.projects.at(recorder.project_id).scenes.at(recorder.scene_id).takes.contains(take) &&
             kind_of(page.store->root.recorder.status) == "Ready";
    };
    const bool went = watch(app, gone, 30s);
    EXPECT_TRUE(went) << app.out() << app.err();
    const std::size_t now = told(page_store(server_.messages()));
    const auto ms = [&](std::chrono::steady_clock::time_point at) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - stop_at).count());
    };
    std::cerr << "Yes between " << ms(yes_from) << " and " << ms(yes_at) << " ms from the stop: "
              << (now > notices ? "told \"" + waits + "\"" : "told nothing") << ", the take "
              << (went ? "gone from the scene " : "still in the scene ") << ms(std::chrono::steady_clock::now())
              << " ms after the stop\n";
    // Before the stop, the take records: the user is told why it is still there.
    if (offset < 0) { EXPECT_EQ(now, notices + 1); }
    notices = now;
    deleted.push_back(take);
  }
  EXPECT_EQ((app.out() + app.err()).find("Failed to handle command: Can't delete a take"), std::string::npos)
      << app.out() << app.err();
  close_app(app);
  const auto stored = stored_takes(bundle);
  for (const auto& take : deleted) EXPECT_FALSE(stored.contains(take)) << take;
}

// A scene's delete, the delete of all the project's medias and takes and a scene's merge
// with the one before, each box answered Yes 1 000 ms and 350 ms before the stop of the take
// that it would take away: never refused in silence. The user is told that it goes once the
// take has ended, nothing goes before, and then it goes, from the page's store and from the
// project's file (the merged scene's and the deleted scene's media stay: only the contents'
// delete takes media away).
TEST_F(RecordingExeTest, EachBoxAnsweredYesBeforeTheStopIsDoneOnceTheTakeHasEnded) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_NO_FATAL_FAILURE(open_recorder(app));
  const fs::path bundle = bundles(tmp_ / "home").at(0);
  const std::string display = *XvfbEnvironment::display();
  enum class Ask { SceneDelete, ContentsDelete, Merge };
  struct Box {
    const char* name;
    Ask ask;
    const char* title;  // of the box, as xdotool looks for it
    const char* told;
  };
  const Box boxes[] = {
      {"scene delete", Ask::SceneDelete, "^Delete scene with recordings\\?$",
       "A take is still recording into the scene: it is deleted when the take ends"},
      {"contents delete", Ask::ContentsDelete, "^Delete ALL medias and takes\\?$",
       "A take is still recording into the project: the medias and takes are deleted when it ends"},
      {"merge", Ask::Merge, "^Delete scene with recordings\\?$",
       "A take is still recording into the scene: it is merged when the take ends"},
  };
  const auto told = [&](const PageStore& page, const std::string& text) {
    std::size_t count = 0;
    for (const auto& [id, notice] : page.store->root.app.notifications) count += notice.description == text;
    return count;
  };
  std::vector<std::string> recorded;
  int round = 0;
  for (const Box& b : boxes) {
    for (const int before : {1000, 350}) {
      SCOPED_TRACE(std::string(b.name) + ", Yes " + std::to_string(before) + " ms before the stop");
      // The scene deleted or merged away is one of its own, after "scene-1".
      const std::string scene = b.ask == Ask::ContentsDelete ? "scene-1" : "scene-x" + std::to_string(++round);
      if (scene != "scene-1") create_scene(project_, scene, "scene-1");
      send(open_recorder_command(project_, scene));
      ASSERT_TRUE(watch(app, [&](const PageStore& page) {
        const auto& recorder = page.store->root.recorder;
        return recorder.active_target && recorder.active_target->scene_id == scene &&
               kind_of(recorder.status) == "Ready";
      })) << app.out() << app.err();
      std::string take;
      ASSERT_NO_FATAL_FAILURE(record_for(app, 1.0, take));
      recorded.push_back(take);
      const std::size_t notices = told(page_store(server_.messages()), b.told);
      switch (b.ask) {
        case Ask::SceneDelete: send({{"kind", "request.project.scene.delete"}}, scene_scope(project_, scene)); break;
        case Ask::ContentsDelete:
          send({{"kind", "request.project.contents.delete"}, {"delete_medias", true}, {"delete_takes", true}},
               {{"kind", "Project"}, {"project_id", project_}});
          break;
        case Ask::Merge:
          send({{"kind", "request.project.scene.merge_with_previous"}}, scene_scope(project_, scene));
          break;
      }
      const std::string box = shown_box(app, b.title, 20ms);
      ASSERT_FALSE(box.empty()) << app.out() << app.err();
      const auto yes_from = std::chrono::steady_clock::now();
      tavmir_test_support::run({"xdotool", "windowactivate", "--sync", box, "key", "Return"}, {{"DISPLAY", display}});
      const auto yes_at = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(before));
      // Nothing has gone yet: the take still records into its scene.
      const PageStore held = page_store(server_.messages());
      const auto& scenes = held.store->root.projects.at(project_).scenes;
      EXPECT_TRUE(scenes.contains(scene) && scenes.at(scene).takes.contains(take));
      stop();
      const auto stop_at = std::chrono::steady_clock::now();
      const auto done = [&](const PageStore& page) {
        const auto& project = page.store->root.projects.at(project_);
        if (kind_of(page.store->root.recorder.status) != "Ready") return false;
        if (b.ask != Ask::ContentsDelete) return !project.scenes.contains(scene);
        return project.medias.empty() &&
               std::ranges::all_of(project.scenes, [](const auto& s) { return s.second.takes.empty(); });
      };
      const bool went = watch(app, done, 30s);
      EXPECT_TRUE(went) << app.out() << app.err();
      const PageStore after = page_store(server_.messages());
      const std::size_t now = told(after, b.told);
      const auto ms = [&](std::chrono::steady_clock::time_point at) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - stop_at).count());
      };
      std::cerr << b.name << ": Yes between " << ms(yes_from) << " and " << ms(yes_at) << " ms from the stop: "
                << (now > notices ? "told \"" + std::string(b.told) + "\"" : "told nothing") << "; "
                << (went ? "gone " : "still there ") << ms(std::chrono::steady_clock::now())
                << " ms after the stop; the project holds " << after.store->root.projects.at(project_).scenes.size()
                << " scenes, " << after.store->root.projects.at(project_).medias.size() << " medias\n";
      EXPECT_EQ(now, notices + 1);
    }
  }
  const std::string output = app.out() + app.err();
  EXPECT_EQ(output.find("while a take is being recorded into it"), std::string::npos) << output;
  close_recorder_and_main_window(app);
  const auto stored = stored_takes(bundle);
  for (const auto& take : recorded) EXPECT_FALSE(stored.contains(take)) << take;
}

void RecordingExeTest::open_recorder(tavmir_test_support::Child& app, const std::string& microphone_device,
                                     Recorder& recorder, const std::string& camera) {
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  send({{"kind", "request.project.create"}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    if (project != nullptr) recorder.project_id = project->id;
    return project != nullptr;
  })) << app.out() << app.err();
  const std::string& id = recorder.project_id;
  tavmir_store::Scene scene;
  scene.id = recorder.scene_id;
  scene.seq = tavmir_store_core::sequence::LSeq::first().after();
  json scene_json;
  tavmir_serde::to_value(scene, scene_json);
  send({{"kind", "project.scene.create"}, {"scene", scene_json}}, {{"kind", "Project"}, {"project_id", id}});
  std::string screen_source;
  std::string microphone_source;
  std::string camera_source;
  const PageStore created = page_store(server_.messages());
  for (const auto& [source_id, source] : created.store->root.projects.at(id).sources) {
    if (std::holds_alternative<tavmir_store::SourceKind::Screen>(source.kind.value)) screen_source = source_id;
    if (std::holds_alternative<tavmir_store::SourceKind::Microphone>(source.kind.value)) microphone_source = source_id;
    if (std::holds_alternative<tavmir_store::SourceKind::Camera>(source.kind.value)) camera_source = source_id;
  }
  ASSERT_FALSE(screen_source.empty());
  ASSERT_FALSE(microphone_source.empty());
  send({{"kind", "project.source.binding.update"}, {"source", microphone_device}, {"configuration", nullptr}},
       {{"kind", "ProjectSource"}, {"project_id", id}, {"project_source_id", microphone_source}});
  const json camera_configuration = {{"kind", "Camera"}, {"width", 1280}, {"height", 720}, {"framerate", 30.0}};
  if (!camera.empty()) {
    ASSERT_FALSE(camera_source.empty());
    send({{"kind", "project.source.binding.update"}, {"source", camera}, {"configuration", camera_configuration}},
         {{"kind", "ProjectSource"}, {"project_id", id}, {"project_source_id", camera_source}});
  }
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(id);
    return project.scenes.contains(recorder.scene_id) &&
           project.sources.at(microphone_source).binded_source == std::optional<std::string>(microphone_device) &&
           (camera.empty() || project.sources.at(camera_source).binded_source == std::optional<std::string>(camera));
  })) << app.out() << app.err();
  json previews = json::array({{{"source", "screen"}, {"configuration", nullptr}},
                               {{"source", microphone_device}, {"configuration", nullptr}}});
  json target_sources = json::array({screen_source, microphone_source});
  if (!camera.empty()) {
    previews.push_back({{"source", camera}, {"configuration", camera_configuration}});
    target_sources.push_back(camera_source);
  }
  send({{"kind", "request.sources.preview.register"}, {"sources", previews}, {"tag", "recorder"}});
  send({{"kind", "request.recorder.open"},
        {"start_countdown", false},
        {"target", {{"project_id", id}, {"scene_id", recorder.scene_id}, {"sources", target_sources}}}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) { return kind_of(page.store->root.recorder.status) == "Ready"; }))
      << app.out() << app.err();
}

void RecordingExeTest::record_for(tavmir_test_support::Child& app, double seconds, std::string& take) {
  ASSERT_TRUE(watch(app, [&](const PageStore& page) { return kind_of(page.store->root.recorder.status) == "Ready"; }))
      << app.out() << app.err();
  send({{"kind", "request.recorder.start_recording"}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& recorder = page.store->root.recorder;
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&recorder.status.value);
    if (recorder.active_take) take = *recorder.active_take;
    return recording != nullptr && recording->time >= seconds && !take.empty();
  })) << app.out() << app.err();
}

void RecordingExeTest::stop_take(tavmir_test_support::Child& app, const Recorder& recorder, const std::string& take) {
  send({{"kind", "request.recorder.stop_recording"}, {"close_recorder", false}, {"show_preview", false}});
  std::string state;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    state = medias_state(take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, take));
    return state == "Ready";
  })) << state << app.out() << app.err();
}

// The scopes of the shared-memory pools of the processes of a runtime folder, by their lock
// files (which a pool removes at its end).
std::set<std::string> pool_scopes(const fs::path& runtime) {
  std::set<std::string> scopes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime / "tavmir" / "locks", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tavmir-pool-") && name.ends_with(".lock")) {
      scopes.insert(name.substr(12, name.size() - 12 - 5));
    }
  }
  return scopes;
}

void RecordingExeTest::close_app(tavmir_test_support::Child& app) {
  // The capture service previews to the end: its pool lives until the quit.
  const std::set<std::string> scopes = pool_scopes(tmp_ / "run");
  send({{"kind", "request.recorder.close"}, {"focus_window", nullptr}});
  const std::string display = *XvfbEnvironment::display();
  // A window that went between its search and the close is no error of the test's.
  auto* const before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (auto until = std::chrono::steady_clock::now() + 60s; !ended(app.pid()) && std::chrono::steady_clock::now() < until;) {
    for (const auto& window : main_windows(display)) request_close(display, window);
    app.wait_until([](const std::string&, const std::string&) { return false; }, 5s);
  }
  XSetErrorHandler(before);
  ASSERT_TRUE(ended(app.pid())) << "still running after the close\n" << app.out() << app.err();
  auto result = app.wait();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // An ordinary quit: the services end as asked, their pools' objects with them, and none of
  // it is told as a failure.
  for (const auto& scope : scopes) {
    const auto left = tavmir_test_support::objects_of(scope);
    EXPECT_EQ(left.size(), 0u) << scope;
    for (const auto& name : left) ::shm_unlink(("/" + name).c_str());
  }
  EXPECT_EQ(pool_scopes(tmp_ / "run"), std::set<std::string>{});
  for (const std::string line : {"Error sending stop request to microphone session",
                                 "Failed to forward service message to local capture preview actor"}) {
    EXPECT_EQ((result.out + result.err).find(line), std::string::npos) << line;
  }
}

// A service stopped for nine seconds mid-take (SIGSTOP, then SIGCONT), as a suspended or
// overloaded machine stops it: the sound server keeps about six seconds of this microphone
// (stereo at 96 kHz, the null sink's monitor remapped into a source of its own) and drops
// the rest. The take's sound is written with silence where its stamps leave a gap, so that
// it ends with the picture and each medium is as long as the store says; the next take
// starts afresh.
TEST_F(RecordingExeTest, AStalledServiceKeepsTheSoundInLineWithThePictureForThatTakeAndTheNext) {
  pulse_->load_module("module-remap-source source_name=tavmir_fast master=" +
                      tavmir_test_support::PrivatePulse::monitor_source() + " channels=2 rate=96000");
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(open_recorder(app, "tavmir_fast", recorder));
  std::string stalled;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 1.5, stalled));
  const auto services = children_running(app.pid(), "local_capture");
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services.front(), SIGSTOP), 0);
  std::this_thread::sleep_for(9s);
  ASSERT_EQ(::kill(services.front(), SIGCONT), 0);
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
    return recording != nullptr && recording->time >= 12.0;
  })) << app.out() << app.err();
  ASSERT_NO_FATAL_FAILURE(stop_take(app, recorder, stalled));
  std::string next;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 2.0, next));
  // The next take is stopped while the service is held up, as a loaded machine holds it up:
  // the stop then finds the sound of the hold-up still on its way, from the sound server
  // through the capture lane, and a stop that did not wait for it would end the sound a
  // second before the picture. (The second only makes the fault show on any machine; what
  // is asserted does not depend on it.)
  ASSERT_EQ(::kill(services.front(), SIGSTOP), 0);
  send({{"kind", "request.recorder.stop_recording"}, {"close_recorder", false}, {"show_preview", false}});
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(services.front(), SIGCONT), 0);
  std::string state;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    state = medias_state(take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, next));
    return state == "Ready";
  })) << state << app.out() << app.err();

  const PageStore page = page_store(server_.messages());
  for (const std::string& take : {stalled, next}) {
    const auto media = take_media(page, recorder.project_id, recorder.scene_id, take);
    SCOPED_TRACE((take == stalled ? "stalled take: " : "next take: ") + describe(media));
    ASSERT_EQ(media.size(), 2u);
    const TakeMedium& picture = media.at("Video");
    const TakeMedium& sound = media.at("Audio");
    for (const TakeMedium* m : {&picture, &sound}) {
      EXPECT_NEAR(m->stored, m->file, m->kind == "Audio" ? 0.01 : std::max(0.05, 1.5 * m->frame_interval())) << m->kind;
      EXPECT_EQ(m->decode_errors, "") << m->kind;
    }
    // The sound comes as it is captured, in blocks of 20 ms, and the stop waits for what was
    // captured before it; the picture begins at its first frame and lasts to the stop, each
    // end within a frame interval of the sound's. The bound holds at any speed: it is made
    // of what this run measured (the mean interval of the pictures its file holds, as a slow
    // machine captures fewer), and 50 ms for the sound's last block (20 ms) and the last
    // picture's length in its file (a 120th of a second).
    EXPECT_NEAR(sound.file_end(), picture.file_end(), 0.05 + 2 * picture.frame_interval());
  }
  std::cerr << describe(take_media(page, recorder.project_id, recorder.scene_id, stalled)) << "\n"
            << describe(take_media(page, recorder.project_id, recorder.scene_id, next)) << "\n";
  if (HasFailure()) std::cerr << app.out() << app.err();
  // The stall was the service's own, not its sources': its watchdog blames no source, and no
  // error box asks whether to stop (one found is answered No, so that the close goes on).
  EXPECT_NE((app.out() + app.err()).find("Local capture handler was held up for "), std::string::npos);
  EXPECT_EQ((app.out() + app.err()).find("ReadySourcePacketTimeout"), std::string::npos);
  const std::string display = *XvfbEnvironment::display();
  const auto boxes =
      tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", "^Tavmir recording error$"}, {{"DISPLAY", display}});
  EXPECT_EQ(boxes.out, "") << "what asked:\n" << app.out() << app.err();
  std::istringstream ids(boxes.out);
  for (std::string window; ids >> window;) {
    tavmir_test_support::run({"xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+n"},
                             {{"DISPLAY", display}});
  }
  close_app(app);
}

// The last packet's time of a file's video stream, in seconds.
double last_picture_time(const fs::path& path) {
  const json probed =
      json::parse(tavmir_test_support::ffprobe(path, {"-select_streams", "v", "-show_entries", "packet=pts_time"}));
  double last = 0;
  for (const auto& packet : probed["packets"]) last = std::max(last, std::stod(packet["pts_time"].get<std::string>()));
  return last;
}

// A pause captures nothing: what was recorded before it reaches the files at once, so that
// a service killed during the pause leaves its take's video up to the pause, within a frame.
// (The recorder counts from the start of the take, the video from its first picture: a
// picture of the screen repainted every 40 ms comes within 40 ms and a frame. The pause
// moves the latest picture on from when it came, which a machine at full load delivers up
// to a few frames late; what went before the fault was the second or more since the last
// fragment.)
TEST_F(RecordingExeTest, AServiceKilledWhilePausedKeepsTheVideoRecordedBeforeThePause) {
  constexpr double kFrame = 0.040 + 1.0 / 60;
  constexpr double kLateDelivery = 0.25;
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(open_recorder(app, "tavmir_sine", recorder));
  std::string take;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 3.2, take));
  const double pause_sent = monotonic_seconds();
  send({{"kind", "request.recorder.pause_recording"}});
  double recorded = 0;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* paused = std::get_if<tavmir_store::RecorderStatus::Paused>(&page.store->root.recorder.status.value);
    if (paused != nullptr) recorded = paused->time;
    return paused != nullptr;
  })) << app.out() << app.err();
  // On the clock of the pictures' stamps, from the first picture (the service logs its
  // stamp): every picture taken before the pause was sent is before the pause. (The
  // recorder's own count starts before the first picture, by as long as a loaded machine
  // takes to deliver it.)
  const std::optional<double> first = first_picture_stamp(app.out() + app.err());
  ASSERT_TRUE(first.has_value()) << app.out() << app.err();
  const double kept_at_least = pause_sent - *first - kFrame - kLateDelivery;
  fs::path video;
  const PageStore paused_page = page_store(server_.messages());
  const TakeMedias paused_media = take_medias(paused_page.store->root.projects.at(recorder.project_id), recorder.scene_id, take);
  for (const auto& [media_id, media] : paused_media.medias) {
    if (media && media->location && kind_of(media->kind) == "Video") video = *media->location;
  }
  ASSERT_FALSE(video.empty());
  // The file reaches the pause (the flush is the service's, just after it paused); a file
  // that never does is killed all the same once the wait is up, and held to the bound below.
  double kept_before_kill = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    try {
      kept_before_kill = last_picture_time(video);
    } catch (const std::exception&) {
    }
    if (kept_before_kill >= kept_at_least + kLateDelivery) break;
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  const auto services = children_running(app.pid(), "local_capture");
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services.front(), SIGKILL), 0);

  std::string state;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    state = medias_state(take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, take));
    return state == "Ready" && kind_of(page.store->root.recorder.status) != "Paused";
  }, 60s)) << state << app.out() << app.err();
  const auto media = take_media(page_store(server_.messages()), recorder.project_id, recorder.scene_id, take);
  SCOPED_TRACE(describe(media) + "recorded " + std::to_string(recorded) + " s");
  const TakeMedium& picture = media.at("Video");
  EXPECT_EQ(picture.decode_errors, "");
  // Every picture up to the pause, the last of them at it.
  const double last = last_picture_time(video);
  EXPECT_GE(last, kept_at_least);
  // The service pauses when the pause reaches it, which a loaded machine delivers late too.
  EXPECT_LE(last, recorded + kLateDelivery);
  EXPECT_GE(picture.file, kept_at_least);
  EXPECT_GE(picture.stored, kept_at_least);
  std::cerr << "recorded " << recorded << " s, kept " << last << " s (" << describe(media) << ")\n";
  if (HasFailure()) std::cerr << app.out() << app.err();
  close_app(app);
}

// The occurrences of `text` in `output`.
std::size_t occurrences(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
  return n;
}

// While a take records, and right after its stop while its files are being finished, what
// opens its project again, moves the recorder or deletes the project's media leaves the
// take and its files alone: a second start of the program with the bundle and the page's
// open of its path only focus the project (nothing is recovered); the recorder opened on
// another scene is refused, and the stop ends the take in its own scene. Every file then
// holds as much as the store says. (The project's media deleted, the box answered OK, wait
// for the take's end: EachBoxAnsweredYesBeforeTheStopIsDoneOnceTheTakeHasEnded.)
TEST_F(RecordingExeTest, OpeningMovingAndDeletingDuringATakeLeaveItsFilesWhole) {
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Studio studio;
  make_studio(app, studio);
  if (HasFatalFailure()) return;
  create_scene(studio.id, "scene-2", studio.scene_id);
  auto target = [&](const std::string& scene) {
    return json{{"project_id", studio.id},
                {"scene_id", scene},
                {"sources", {studio.screen_source, studio.microphone_source}}};
  };
  send({{"kind", "request.recorder.open"}, {"start_countdown", false}, {"target", target(studio.scene_id)}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    return kind_of(page.store->root.recorder.status) == "Ready" &&
           page.store->root.projects.at(studio.id).scenes.contains("scene-2");
  })) << app.out() << app.err();
  std::string take_id;
  record_for(app, 0, take_id);
  if (HasFatalFailure()) return;
  record_until_written(app, studio, take_id);

  // The page opens the project's path, and a second start of the program is given its
  // bundle (what a double click on it does): each only focuses the open project.
  const std::string focused = "Requested to open project that is already open, focusing it instead";
  std::size_t opens = 0;
  auto open_again = [&]() {
    send({{"kind", "request.project.open"}, {"project_path", studio.bundle.string()}, {"create_if_not_exist", false}});
    const auto second = tavmir_test_support::run({TAVMIR_EXE, studio.bundle.string()}, display_env());
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    opens += 2;
    EXPECT_TRUE(watch(app, [&](const PageStore&) { return occurrences(app.out() + app.err(), focused) >= opens; }))
        << app.out() << app.err();
  };
  open_again();

  // The recorder opened on another scene: refused, the target stays.
  send({{"kind", "request.recorder.open"}, {"start_countdown", false}, {"target", target("scene-2")}});
  EXPECT_TRUE(logged(app, "Requested to open the recorder for another target while a take is being recorded"))
      << app.out() << app.err();

  // Recorded on for a second more: a file swapped or removed meanwhile falls short of it.
  std::optional<double> until;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
    if (recording == nullptr) return false;
    if (!until) until = recording->time + 1.0;
    return recording->time >= *until;
  })) << app.out() << app.err();

  // Stopped, and at once opened again while its files are being finished.
  stop();
  open_again();

  std::string state;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(studio.id);
    const auto& take = project.scenes.at(studio.scene_id).takes.at(take_id);
    state = medias_state(take_medias(project, studio.scene_id, take_id));
    return take.ended_at && state == "Ready" && kind_of(page.store->root.recorder.status) == "Ready";
  })) << state << app.out() << app.err();
  const PageStore page = page_store(server_.messages());
  EXPECT_EQ(page.store->root.recorder.active_target->scene_id, studio.scene_id);
  EXPECT_TRUE(page.store->root.projects.at(studio.id).scenes.at("scene-2").takes.empty());
  const TakeMedias medias = take_medias(page.store->root.projects.at(studio.id), studio.scene_id, take_id);
  ASSERT_EQ(medias.medias.size(), 2u);
  for (const auto& [media_id, media] : medias.medias) {
    ASSERT_TRUE(media && media->location) << media_id;
    ASSERT_TRUE(fs::is_regular_file(*media->location)) << *media->location << "\n" << app.out() << app.err();
  }
  const auto media = take_media(page, studio.id, studio.scene_id, take_id);
  SCOPED_TRACE(describe(media));
  for (const auto& [kind, m] : media) {
    EXPECT_NEAR(m.stored, m.file, kind == "Audio" ? 0.01 : std::max(0.05, 1.5 * m.frame_interval())) << kind;
    EXPECT_EQ(m.decode_errors, "") << kind;
  }
  std::cerr << describe(media) << "\n";
  const std::string output = app.out() + app.err();
  EXPECT_EQ(output.find("attempting recovery"), std::string::npos);
  EXPECT_EQ(output.find("kind=recover_media"), std::string::npos);
  if (HasFailure()) std::cerr << output;
  close_app(app);
}

// A take never goes outside its project, whatever comes as the project leaves: the hurried
// user's stop, close and record pressed again and again while the close waits for the
// take's files; a close between two starts; a quit between two starts.
// Each start is refused, or its take is stopped and saved with the project, ended, its
// media finished: `Ready` as long as their files (by ffprobe), or, for a take stopped before
// a picture came, an error. An open of the project's own path during a take leaves its
// files whole too, and nothing is repaired.
TEST_F(RecordingExeTest, AStartAsItsProjectClosesOrTheProgramQuitsStaysInTheProject) {
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Recorder recorder;
  open_recorder(app, kSine, recorder);
  if (HasFatalFailure()) return;
  const fs::path bundle = bundles(tmp_ / "home").at(0);
  const std::string& project_id = recorder.project_id;
  const json project_scope = {{"kind", "Project"}, {"project_id", project_id}};
  const json open = {{"kind", "request.project.open"}, {"project_path", bundle.string()}, {"create_if_not_exist", false}};
  const json start = {{"kind", "request.recorder.start_recording"}};
  // The takes recorded as takes are, each `Ready` in the end; the rest came of a start racing
  // the project's end.
  std::set<std::string> recorded;
  auto holds = [&](const PageStore& page) { return page.store->root.projects.contains(project_id); };
  // The project has left and the recorder records nothing.
  auto left = [&](const PageStore& page) {
    const auto& state = page.store->root.recorder;
    return !holds(page) && kind_of(state.status) == "Ready" && !state.active_take;
  };
  // Opened again: every take ended, its media finished, the `Ready` ones where their files are.
  auto settled = [&](const PageStore& page) {
    if (!holds(page)) return false;
    const auto& project = page.store->root.projects.at(project_id);
    for (const auto& [take_id, take] : project.scenes.at(recorder.scene_id).takes) {
      if (!take.ended_at) return false;
      for (const auto& [media_id, media] : take_medias(project, recorder.scene_id, take_id).medias) {
        const std::string status = media ? kind_of(media->status) : "missing";
        if (status == "Error" && !recorded.contains(take_id)) continue;
        if (status != "Ready" || !media->duration || !media->location) return false;
      }
    }
    return true;
  };
  auto expect_takes_whole = [&]() {
    const PageStore page = page_store(server_.messages());
    const auto& project = page.store->root.projects.at(project_id);
    for (const auto& [take_id, take] : project.scenes.at(recorder.scene_id).takes) {
      const TakeMedias medias = take_medias(project, recorder.scene_id, take_id);
      std::map<std::string, TakeMedium> media;
      for (const auto& [media_id, medium] : medias.medias) {
        if (kind_of(medium->status) != "Ready") continue;
        TakeMedium& read = media[kind_of(medium->kind)];
        read.kind = kind_of(medium->kind);
        read.stored = *medium->duration;
        read.offset = medias.offsets.at(media_id);
        read_file_of(read, *medium->location);
      }
      SCOPED_TRACE(take_id + ": " + describe(media));
      expect_whole(media);
    }
  };
  auto takes = [&](const PageStore& page) {
    return page.store->root.projects.at(project_id).scenes.at(recorder.scene_id).takes.size();
  };
  auto pause = [&](std::chrono::milliseconds period) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, period);
  };

  // Stopped, closed at once, and record pressed until the project has left.
  std::string take;
  record_for(app, 1.0, take);
  if (HasFatalFailure()) return;
  recorded.insert(take);
  stop();
  send({{"kind", "request.project.close"}}, project_scope);
  for (int i = 0; i < 600; ++i) {
    send(start);
    pause(50ms);
    const PageStore page = page_store(server_.messages());
    if (page.store && !holds(page)) break;
  }
  ASSERT_TRUE(watch(app, left)) << app.out() << app.err();
  send(open);
  ASSERT_TRUE(watch(app, settled)) << app.out() << app.err();
  EXPECT_EQ(takes(page_store(server_.messages())), 1u);
  expect_takes_whole();

  // A take during which the page opens the project's path: only focused.
  record_for(app, 1.0, take);
  if (HasFatalFailure()) return;
  recorded.insert(take);
  send(open);
  EXPECT_TRUE(logged(app, "Requested to open project that is already open, focusing it instead")) << app.out();
  stop_take(app, recorder, take);
  ASSERT_TRUE(watch(app, settled)) << app.out() << app.err();
  expect_takes_whole();

  // A close between two starts: the first one's take, if it is one, is stopped before its
  // service has told that it records.
  send(start);
  send({{"kind", "request.project.close"}}, project_scope);
  send(start);
  ASSERT_TRUE(watch(app, left)) << app.out() << app.err();
  send(open);
  ASSERT_TRUE(watch(app, settled)) << app.out() << app.err();
  expect_takes_whole();

  // A quit between two starts.
  send(start);
  send({{"kind", "request.exit"}});
  send(start);
  for (auto end = std::chrono::steady_clock::now() + 60s; !ended(app.pid()) && std::chrono::steady_clock::now() < end;) {
    pause(100ms);
  }
  ASSERT_TRUE(ended(app.pid())) << "still running after the quit\n" << app.out() << app.err();
  const auto result = app.wait();
  EXPECT_EQ(result.exit_code, 0);
  const auto stored = stored_takes(bundle);
  for (const auto& take_id : recorded) EXPECT_TRUE(stored.contains(take_id)) << take_id;
  for (const auto& [take_id, stored_take] : stored) {
    SCOPED_TRACE(take_id + ": " + describe(stored_take.media));
    EXPECT_TRUE(stored_take.ended);
    std::map<std::string, TakeMedium> whole;
    for (const auto& [kind, status] : stored_take.statuses) {
      if (status == "Error" && !recorded.contains(take_id)) continue;
      EXPECT_EQ(status, "Ready") << kind;
      whole[kind] = stored_take.media.at(kind);
    }
    expect_whole(whole);
  }
  const std::string output = result.out + result.err;
  EXPECT_EQ(output.find("attempting recovery"), std::string::npos);
  EXPECT_EQ(output.find("Requested to stop recording without an active take"), std::string::npos);
  if (HasFailure()) std::cerr << output;
}

// Waits for a capture service of `app` that is not among `before` and kills it; false when
// none came within 10 s.
bool kill_new_service(tavmir_test_support::Child& app, const std::vector<pid_t>& before) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    for (const pid_t pid : children_running(app.pid(), "local_capture")) {
      if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
      ::kill(pid, SIGKILL);
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// No medium of the project is `Recording`, no take is active and nothing records: every start
// has ended on its take.
bool nothing_left_recording(const PageStore& page, const std::string& project_id) {
  const auto& recorder = page.store->root.recorder;
  if (recorder.active_take || kind_of(recorder.status) == "Recording" || kind_of(recorder.status) == "Paused") {
    return false;
  }
  const auto project = page.store->root.projects.find(project_id);
  if (project == page.store->root.projects.end()) return true;
  for (const auto& [id, media] : project->second.medias) {
    if (kind_of(media.status) == "Recording") return false;
  }
  return true;
}

// A start waiting for a new capture service (the previews ran with other configurations)
// meets a stop, a close or a quit 0-100 ms after it, or the death of that service: the start
// ends on its take whatever comes, its media an error or finished, none left `Recording`, the
// recorder free for the next take; the close ends the project, and the quit ends the program
// with every edit saved, without a box. The times are printed; the bounds of the checks are
// generous, the figures are in the output. TAVMIR_START_RACE_ROUNDS repeats the stops.
TEST_F(RecordingExeTest, AStartWaitingForANewServiceEndsOnItsTakeWhateverComes) {
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  const json start = {{"kind", "request.recorder.start_recording"}};
  const json stop = {{"kind", "request.recorder.stop_recording"}, {"close_recorder", false}, {"show_preview", false}};
  auto pause = [](tavmir_test_support::Child& app, std::chrono::milliseconds period) {
    if (period > 0ms) app.wait_until([](const std::string&, const std::string&) { return false; }, period);
  };
  auto seconds_since = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  // The previews registered with another configuration of the screen than the recording's
  // (a region of it), as a page may: a start then ends the previewing service and waits for a
  // new one over the recording's sources. Then the recorder is ready on them.
  // Whether the capture session started last previews the screen so (the main process's log
  // is in order).
  auto previewing = [](tavmir_test_support::Child& app) {
    bool so = false;
    std::istringstream lines(app.out());
    for (std::string line; std::getline(lines, line);) {
      const auto previewed = line.find("previewed_sources: [");
      if (line.find("Starting new local capture session") == std::string::npos || previewed == std::string::npos) continue;
      const auto end = line.find("], status: ", previewed);
      const auto found = line.find("Some(Screen { region: Some(", previewed);
      so = found != std::string::npos && found < end;
    }
    return so;
  };
  const json region = {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}};
  auto prepare = [&](tavmir_test_support::Child& app) {
    send({{"kind", "request.sources.preview.register"},
          {"sources", json::array({{{"source", "screen"}, {"configuration", {{"kind", "Screen"}, {"region", region}}}},
                                   {{"source", kSine}, {"configuration", nullptr}}})},
          {"tag", "recorder"}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      return previewing(app) && kind_of(page.store->root.recorder.status) == "Ready";
    })) << app.out() << app.err();
  };
  // How many starts have ended without a recording: refused by the recording actor, or by
  // their effect before they made a take.
  auto not_started = [](tavmir_test_support::Child& app) {
    const std::string output = app.out() + app.err();
    return occurrences(output, "Recording did not start: ") +
           occurrences(output, "Failed to dispatch command: The recording was stopped before it started");
  };
  // Starts, and kills the service the start waits for or waits `delay`.
  auto start_then = [&](tavmir_test_support::Child& app, bool kill, std::chrono::milliseconds delay) {
    const auto before = children_running(app.pid(), "local_capture");
    send(start);
    if (kill) {
      EXPECT_TRUE(kill_new_service(app, before)) << "no new service for the start";
    } else {
      pause(app, delay);
    }
  };
  const char* rounds_env = std::getenv("TAVMIR_START_RACE_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 1;

  {
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    Recorder recorder;
    ASSERT_NO_FATAL_FAILURE(open_recorder(app, kSine, recorder));
    const fs::path bundle = bundles(tmp_ / "home").at(0);
    struct Stop {
      bool kill;
      std::chrono::milliseconds delay;
    };
    const std::vector<Stop> stops = {{false, 0ms}, {false, 40ms}, {false, 100ms}, {true, 0ms}};
    for (int round = 0; round < rounds; ++round) {
      for (const auto& s : stops) {
        SCOPED_TRACE(std::string(s.kill ? "service killed" : "stopped") + " " + std::to_string(s.delay.count()) + " ms");
        ASSERT_NO_FATAL_FAILURE(prepare(app));
        const std::size_t ended = not_started(app);
        const std::size_t takes =
            page_store(server_.messages()).store->root.projects.at(recorder.project_id).scenes.at(recorder.scene_id).takes.size();
        start_then(app, s.kill, s.delay);
        send(stop);
        const auto stopped = std::chrono::steady_clock::now();
        // Ended without a recording, or recorded and finished.
        EXPECT_TRUE(watch(app, [&](const PageStore& page) {
          const auto& scene = page.store->root.projects.at(recorder.project_id).scenes.at(recorder.scene_id);
          return (not_started(app) > ended || scene.takes.size() > takes) &&
                 nothing_left_recording(page, recorder.project_id);
        }, 30s)) << app.out() << app.err();
        std::cerr << (s.kill ? "killed" : "stopped") << " " << s.delay.count() << " ms after the start: settled "
                  << seconds_since(stopped) << " s after the stop\n";
      }
    }
    // The recorder is free: a take records and ends `Ready`.
    ASSERT_NO_FATAL_FAILURE(prepare(app));
    std::string take;
    ASSERT_NO_FATAL_FAILURE(record_for(app, 0.5, take));
    ASSERT_NO_FATAL_FAILURE(stop_take(app, recorder, take));

    // A close 5 ms after a start, then one right after its service is killed.
    for (const bool kill : {false, true}) {
      SCOPED_TRACE(kill ? "closed, the service killed" : "closed");
      if (kill) {
        // Opened again; the recorder's target still names it.
        send({{"kind", "request.project.open"}, {"project_path", bundle.string()}, {"create_if_not_exist", false}});
        ASSERT_TRUE(watch(app, [&](const PageStore& page) { return shown_project(page) != nullptr; }))
            << app.out() << app.err();
      }
      ASSERT_NO_FATAL_FAILURE(prepare(app));
      start_then(app, kill, 5ms);
      send({{"kind", "request.project.close"}}, {{"kind", "Project"}, {"project_id", recorder.project_id}});
      const auto closed = std::chrono::steady_clock::now();
      EXPECT_TRUE(watch(app, [&](const PageStore& page) {
        return !page.store->root.projects.contains(recorder.project_id) &&
               nothing_left_recording(page, recorder.project_id);
      }, 30s)) << app.out() << app.err();
      std::cerr << (kill ? "killed, closed" : "closed 5 ms after the start") << ": the project left "
                << seconds_since(closed) << " s after the close\n";
      for (const auto& medium : stored_medias(bundle / "project.tvproj")) {
        EXPECT_EQ(medium.find(":Recording:"), std::string::npos) << medium;
      }
    }
    EXPECT_EQ((app.out() + app.err()).find("Failed to close project"), std::string::npos);
    send({{"kind", "request.exit"}});
    for (auto end = std::chrono::steady_clock::now() + 30s; !ended(app.pid()) && std::chrono::steady_clock::now() < end;) {
      pause(app, 50ms);
    }
    ASSERT_TRUE(ended(app.pid())) << "still running after the quit\n" << app.out() << app.err();
    EXPECT_EQ(app.wait().exit_code, 0);
  }

  // The quit 20 ms after a start, an edit made just before; then right after its service is
  // killed.
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "quit, the service killed" : "quit");
    const auto earlier = bundles(tmp_ / "home");
    server_.forget();
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    Recorder recorder;
    ASSERT_NO_FATAL_FAILURE(open_recorder(app, kSine, recorder));
    fs::path bundle;
    for (const auto& made : bundles(tmp_ / "home")) {
      if (std::find(earlier.begin(), earlier.end(), made) == earlier.end()) bundle = made;
    }
    ASSERT_FALSE(bundle.empty());
    ASSERT_NO_FATAL_FAILURE(prepare(app));
    const std::string name = kill ? "Edited, then killed" : "Edited before the quit";
    send({{"kind", "project.name.update"}, {"name", name}}, {{"kind", "Project"}, {"project_id", recorder.project_id}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      return page.store->root.projects.at(recorder.project_id).name == name;
    })) << app.out() << app.err();
    start_then(app, kill, 20ms);
    send({{"kind", "request.exit"}});
    const auto quit = std::chrono::steady_clock::now();
    for (auto end = quit + 30s; !ended(app.pid()) && std::chrono::steady_clock::now() < end;) pause(app, 50ms);
    ASSERT_TRUE(ended(app.pid())) << "still running after the quit\n" << app.out() << app.err();
    std::cerr << (kill ? "killed, quit" : "quit 20 ms after the start") << ": ended " << seconds_since(quit)
              << " s after the quit\n";
    const auto result = app.wait();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(stored_names(bundle / "project.tvproj"), std::vector<std::string>{name});
    for (const auto& medium : stored_medias(bundle / "project.tvproj")) {
      EXPECT_EQ(medium.find(":Recording:"), std::string::npos) << medium;
    }
    const std::string output = result.out + result.err;
    EXPECT_EQ(output.find("Changes not saved"), std::string::npos);
    EXPECT_EQ(output.find("Failed to close project"), std::string::npos);
    if (HasFailure()) std::cerr << output;
  }
}

// The visible boxes whose title matches `title`, as xdotool finds them.
std::vector<std::string> boxes_shown(const std::string& title) {
  const std::string display = *XvfbEnvironment::display();
  const std::string out =
      tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", title}, {{"DISPLAY", display}}).out;
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

// A take's "Tavmir recording error" box is about that take: its microphone pulled, the box
// comes; the take stopped without an answer, the box goes with it. The next take, all its
// sources there again, records to its full length (TAVMIR_BOX_TAKE_SECONDS, 3 s unless
// given), whatever is answered meanwhile to a box still shown.
TEST_F(RecordingExeTest, AnErrorBoxOfOneTakeNeverStopsTheNext) {
  const char* length_env = std::getenv("TAVMIR_BOX_TAKE_SECONDS");
  const double length = length_env != nullptr ? std::max(1.0, std::atof(length_env)) : 3.0;
  const std::string pulled = "tavmir_pulled";
  const std::string module_arguments = "module-sine-source source_name=" + pulled + " rate=48000 frequency=660";
  int module = pulse_->load_module(module_arguments);
  ASSERT_GE(module, 0);
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(open_recorder(app, pulled, recorder));
  const std::string title = "^Tavmir recording error$";
  std::string first;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 0.5, first));
  pulse_->unload_module(module);
  bool asked = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !asked && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    asked = !boxes_shown(title).empty();
  }
  ASSERT_TRUE(asked) << "no box for the pulled microphone\n" << app.out() << app.err();
  stop();
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& take = page.store->root.projects.at(recorder.project_id).scenes.at(recorder.scene_id).takes.at(first);
    return take.ended_at && nothing_left_recording(page, recorder.project_id);
  })) << app.out() << app.err();
  bool closed = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !closed && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    closed = boxes_shown(title).empty();
  }
  EXPECT_TRUE(closed) << "the box outlived its take";

  // The microphone back, in a new capture session.
  module = pulse_->load_module(module_arguments);
  ASSERT_GE(module, 0);
  send({{"kind", "request.capture.restart"}});
  std::string second;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 0.5, second));
  ASSERT_NE(second, first);
  // Whatever box is still shown is answered Yes (its default): the take goes on.
  const std::string display = *XvfbEnvironment::display();
  for (const auto& box : boxes_shown(title)) {
    tavmir_test_support::run({"xdotool", "windowactivate", "--sync", box, "key", "Return"}, {{"DISPLAY", display}});
  }
  bool stopped_early = false;
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& state = page.store->root.recorder;
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&state.status.value);
    if (recording == nullptr || state.active_take != second) {
      stopped_early = true;
      return true;
    }
    return recording->time >= length;
  }, std::chrono::seconds(static_cast<int>(length) + 60)));
  EXPECT_FALSE(stopped_early) << "the next take was stopped\n" << app.out() << app.err();
  ASSERT_NO_FATAL_FAILURE(stop_take(app, recorder, second));
  const PageStore page = page_store(server_.messages());
  for (const auto& [id, media] : take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, second).medias) {
    EXPECT_GE(media->duration.value_or(0), length - 0.5) << id;
  }
  std::cerr << "the next take recorded " << length << " s and more; the box of the first "
            << (closed ? "closed with its take" : "stayed") << "\n";
  // A microphone pulled mid-take is told again as its session ends: no ordinary quit's checks.
  send({{"kind", "request.exit"}});
  for (auto end = std::chrono::steady_clock::now() + 30s; !ended(app.pid()) && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 50ms);
  }
  ASSERT_TRUE(ended(app.pid())) << "still running after the quit\n" << app.out() << app.err();
  EXPECT_EQ(app.wait().exit_code, 0);
}

// A take on a drive that fills part way ("~/Tavmir Projects" on a small file system of the
// application's own, mounted in a user namespace so that no privilege is needed): each
// source whose file can no longer be written is told as an error of that source, saying that
// the drive is full, while the service and the take go on until the box's Yes stops it; no
// medium is made an error. With room again the project's next save shows it and the media
// left `Recovering` are repaired in the session: every medium is `Ready` with the length its
// file holds (ffprobe against the store), the seconds recorded before the drive filled; and
// so once the project is closed and opened again. TAVMIR_FULL_DRIVE_IMAGE names an ext4 image
// to mount (as root, through a loop device) in place of the tmpfs.
TEST_F(RecordingExeTest, ATakeOnADriveThatFillsKeepsItsSecondsReady) {
  const fs::path projects = tmp_ / "home" / "Tavmir Projects";
  fs::create_directories(projects);
  std::string why;
  std::optional<std::vector<std::string>> command;
  if (const char* image = std::getenv("TAVMIR_FULL_DRIVE_IMAGE")) {
    command = {"unshare", "-m", "sh", "-c", "mount -o loop \"$2\" \"$0\" && exec \"$1\" main --ui dev",
               projects.string(), TAVMIR_EXE, image};
  } else {
    command = on_own_drive(projects, "64m", why);
  }
  if (!command) GTEST_SKIP() << why;
  RootPainter painter(*XvfbEnvironment::display());
  tavmir_test_support::Child app(*command, display_env());
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(open_recorder(app, kSine, recorder));
  // A path as the application sees it, on its own file system.
  const fs::path root = fs::path("/proc/" + std::to_string(app.pid()) + "/root");
  auto seen = [&root](const std::string& path) { return root / fs::path(path).relative_path(); };
  std::string take;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 0, take));
  // Until the picture's file holds a fragment and the sound's some blocks.
  std::map<std::string, std::string> locations;  // media id -> its file
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    locations.clear();
    bool written = true;
    const auto& project = page.store->root.projects.at(recorder.project_id);
    for (const auto& [id, media] : take_medias(project, recorder.scene_id, take).medias) {
      if (!media || !media->location) return false;
      locations[id] = *media->location;
      std::ifstream file(seen(*media->location), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const bool video = kind_of(media->kind) == "Video";
      written = written && (video ? bytes.find("moof") != std::string::npos : bytes.size() > 65536);
    }
    return locations.size() == 2 && written;
  }, 30s)) << app.out() << app.err();
  const auto services = children_running(app.pid(), "local_capture");
  ASSERT_EQ(services.size(), 1u);

  // The drive fills.
  const fs::path filler = seen(projects.string()) / "filler";
  {
    std::FILE* file = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string block(65536, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    std::fclose(file);
  }
  const std::string full = "The file of the recording could not be written: the drive is full";
  std::map<std::string, std::string> diagnosed;
  double failed_at = 0;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    diagnosed.clear();
    for (const auto& [source, diagnostics] : page.store->root.capture.diagnostics) {
      if (diagnostics.error) diagnosed[source] = *diagnostics.error;
    }
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
    if (recording != nullptr) failed_at = recording->time;
    // A source's last error is what it shows: on a slow machine the screen may tell first
    // that its encoder is behind.
    return diagnosed.size() == 2 && std::all_of(diagnosed.begin(), diagnosed.end(),
                                                [&](const auto& entry) { return entry.second == full; });
  }, 30s)) << ::testing::PrintToString(diagnosed) << app.out() << app.err();
  for (const auto& [source, error] : diagnosed) EXPECT_EQ(error, full) << source;
  // The take goes on, on the same service, until the box's Yes stops it.
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
    return recording != nullptr && recording->time >= failed_at + 1.0;
  }, 30s)) << app.out() << app.err();
  EXPECT_EQ(children_running(app.pid(), "local_capture"), services);
  ASSERT_TRUE(answer_box(app, "^Tavmir recording error$")) << app.out() << app.err();
  std::string state;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(recorder.project_id);
    const TakeMedias medias = take_medias(project, recorder.scene_id, take);
    state.clear();
    for (const auto& [id, media] : medias.medias) state += kind_of(media->status) + " ";
    const bool settled = state.find("Recording") == std::string::npos;
    return project.scenes.at(recorder.scene_id).takes.at(take).ended_at && settled &&
           kind_of(page.store->root.recorder.status) == "Ready";
  }, 60s)) << state << app.out() << app.err();
  EXPECT_EQ(state.find("Error"), std::string::npos) << state << app.out() << app.err();
  // A repair needs room for its copy: the files that could not be finished are left as they
  // are, `Recovering`, to be repaired later.
  const std::size_t repaired_later = occurrences(state, "Recovering");
  EXPECT_GE(repaired_later, 1u) << state;
  const std::string later = "it is tried again once the drive has room";
  EXPECT_TRUE(watch(app, [&](const PageStore&) { return occurrences(app.out() + app.err(), later) >= repaired_later; },
                    60s))
      << app.out() << app.err();

  TakeMedias medias;
  // A project opened again finds its medias' files after it shows their state.
  auto located = [](const TakeMedias& found) {
    return std::all_of(found.medias.begin(), found.medias.end(),
                       [](const auto& entry) { return entry.second && entry.second->location; });
  };
  auto check_lengths = [&](const char* when) {
    ASSERT_EQ(medias.medias.size(), 2u);
    for (const auto& [id, media] : medias.medias) {
      SCOPED_TRACE(kind_of(media->kind) + " " + when);
      ASSERT_TRUE(media->location);
      const double file = std::stod(
          tavmir_test_support::ffprobe(seen(*media->location), {"-show_entries", "format=duration", "-of", "csv=p=0"}));
      EXPECT_NEAR(*media->duration, file, 0.005);
      // What was written before the drive filled: a fragment of the picture, 64 KiB of sound.
      EXPECT_GT(file, kind_of(media->kind) == "Video" ? 0.5 : 0.15);
      EXPECT_LT(file, failed_at + 1.0);
      EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(seen(*media->location)), "");
      std::cerr << when << ", " << kind_of(media->kind) << ": " << file << " s in the file, " << *media->duration
                << " s stored; the drive filled " << failed_at << " s in\n";
    }
  };
  // Room again: the next save of the project (its changes were not saved) shows it, and the
  // repairs run again in the session.
  fs::remove(filler);
  const auto room_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    medias = take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, take);
    state = medias_state(medias);
    return state == "Ready" && located(medias);
  }, 60s)) << state << app.out() << app.err();
  std::cerr << "Ready in the session "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - room_at).count()
            << " s after the room came back\n";
  check_lengths("in the session");

  // Closed and opened again: the same.
  const fs::path bundle = fs::path(locations.begin()->second).parent_path().parent_path();
  send({{"kind", "request.project.close"}}, {{"kind", "Project"}, {"project_id", recorder.project_id}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) { return page.store->root.projects.empty(); }, 60s))
      << app.out() << app.err();
  send({{"kind", "request.project.open"}, {"project_path", bundle.string()}, {"create_if_not_exist", false}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    if (!page.store->root.projects.contains(recorder.project_id)) return false;
    medias = take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, take);
    state = medias_state(medias);
    return state == "Ready" && located(medias);
  }, 60s)) << state << app.out() << app.err();
  check_lengths("opened again");
  if (HasFailure()) std::cerr << app.out() << app.err();
  close_main_window(app);
}

// A take of the screen and the microphone whose bundle folder is renamed part way (a user
// tidying, a file manager, a sync client) and renamed back after the stop: the recording goes
// on through its open files; at the stop its media are `Recovering` with their lengths, not
// errors, and a notification says that the folder moved; back, they are `Ready` and the
// notification says so. Closed and opened again, each is `Ready` with the length its file
// holds (ffprobe, within half a second). A medium that an earlier version left `Error` for
// want of its file ("No media file found for media: <id>") is repaired at the next open, its
// file being there. TAVMIR_MOVED_TAKE_SECONDS sets the take's length (3 s; 10 s in the report),
// the folder moved at 40 % of it.
TEST_F(RecordingExeTest, ATakeWhoseFolderMovedWhileItRecordedIsReadyOnceItIsBack) {
  double seconds = 3.0;
  if (const char* length = std::getenv("TAVMIR_MOVED_TAKE_SECONDS")) seconds = std::max(1.0, std::atof(length));
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(open_recorder(app, kSine, recorder));
  const fs::path bundle = bundles(tmp_ / "home").at(0);
  const fs::path moved = bundle.parent_path() / "Tidied away";
  std::string take;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 0.4 * seconds, take));
  fs::rename(bundle, moved);
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
    return recording != nullptr && recording->time >= seconds;
  })) << app.out() << app.err();
  stop();
  auto titles = [](const PageStore& page) {
    std::set<std::string> out;
    for (const auto& [id, notice] : page.store->root.app.notifications) out.insert(notice.title);
    return out;
  };
  // Ended: each medium `Recovering` with its length (an error here is the fault), and told.
  std::string state;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(recorder.project_id);
    state.clear();
    bool ended = kind_of(page.store->root.recorder.status) == "Ready";
    for (const auto& [id, media] : take_medias(project, recorder.scene_id, take).medias) {
      state += kind_of(media->status) + (media->duration ? " with duration; " : " without duration; ");
      ended = ended && kind_of(media->status) != "Recording";
    }
    return ended;
  })) << state << app.out() << app.err();
  EXPECT_EQ(state, "Recovering with duration; Recovering with duration; ");
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    return titles(page).contains("Project folder moved during a recording");
  })) << app.out() << app.err();

  fs::rename(moved, bundle);
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    state = medias_state(take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, take));
    return state == "Ready" && titles(page).contains("Project folder is back");
  })) << state << app.out() << app.err();

  const json project_scope = {{"kind", "Project"}, {"project_id", recorder.project_id}};
  const json open = {{"kind", "request.project.open"}, {"project_path", bundle.string()}, {"create_if_not_exist", false}};
  auto close = [&]() {
    send({{"kind", "request.project.close"}}, project_scope);
    ASSERT_TRUE(watch(app, [&](const PageStore& page) { return page.store->root.projects.empty(); }))
        << app.out() << app.err();
  };
  // Opened again: every medium `Ready` with the length its file holds.
  auto open_ready = [&]() {
    send(open);
    TakeMedias medias;
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      if (!page.store->root.projects.contains(recorder.project_id)) return false;
      medias = take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, take);
      state = medias_state(medias);
      // Each file's place comes with the open's search for it, after the project is up.
      for (const auto& [id, media] : medias.medias) {
        if (media && !media->location) state = id + " without its file's place";
      }
      return state == "Ready";
    })) << state << app.out() << app.err();
    ASSERT_EQ(medias.medias.size(), 2u);
    for (const auto& [id, media] : medias.medias) {
      const double file = std::stod(
          tavmir_test_support::ffprobe(*media->location, {"-show_entries", "format=duration", "-of", "csv=p=0"}));
      EXPECT_NEAR(*media->duration, file, 0.5) << kind_of(media->kind);
      EXPECT_GT(file, 0.8 * seconds) << kind_of(media->kind);
      EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(*media->location), "") << kind_of(media->kind);
      std::cerr << kind_of(media->kind) << ": " << *media->duration << " s stored, " << file << " s in its file\n";
    }
  };
  ASSERT_NO_FATAL_FAILURE(close());
  ASSERT_NO_FATAL_FAILURE(open_ready());
  EXPECT_EQ((app.out() + app.err()).find("attempting recovery"), std::string::npos);

  // As an earlier version saved the take: errors without lengths.
  ASSERT_NO_FATAL_FAILURE(close());
  ASSERT_TRUE(execute_sql(bundle / "project.tvproj",
                          "UPDATE medias SET duration = NULL, status = json_object('kind', 'Error', 'error', "
                          "'No media file found for media: ' || id)"));
  ASSERT_NO_FATAL_FAILURE(open_ready());
  EXPECT_NE((app.out() + app.err()).find("Found 2 corrupted medias, attempting recovery..."), std::string::npos);
  if (HasFailure()) std::cerr << app.out() << app.err();
  close_app(app);
}

// The loudest value of a float WAV's samples (0 for no file, or silence).
float peak_of(const std::string& wav) {
  std::string bytes;
  try {
    bytes = tavmir_test_support::read_file(wav);
  } catch (const std::exception&) {
    return 0;
  }
  const auto data = bytes.find("data");
  if (data == std::string::npos) return 0;
  float peak = 0;
  for (std::size_t at = data + 8; at + 4 <= bytes.size(); at += 4) {
    float v;
    std::memcpy(&v, bytes.data() + at, 4);
    peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

// A microphone pulled during a take and plugged back (its source unloaded from the test's
// sound server and loaded again under its name): the next take records its sound, in the same
// capture session, with no restart asked, started as soon as the page lists it again. (Pulled
// between takes, the session follows it the same way: the service's tests.)
TEST_F(RecordingExeTest, AMicrophonePluggedBackIsRecordedByTheNextTakes) {
  const std::string plugged = "tavmir_plugged";
  const std::string module_arguments = "module-sine-source source_name=" + plugged + " rate=48000 frequency=440";
  int module = pulse_->load_module(module_arguments);
  ASSERT_GE(module, 0);
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(open_recorder(app, plugged, recorder));
  const auto service = children_running(app.pid(), "local_capture");
  ASSERT_EQ(service.size(), 1u);
  auto listed = [&](bool connected) {
    return watch(app, [&](const PageStore& page) {
      const auto source = page.store->root.app.sources.find(plugged);
      return source != page.store->root.app.sources.end() &&
             (source->second.status == tavmir_store::SourceStatus::Connected) == connected;
    });
  };
  std::string first;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 0.5, first));
  pulse_->unload_module(module);
  ASSERT_TRUE(listed(false)) << app.out() << app.err();
  stop();
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& take = page.store->root.projects.at(recorder.project_id).scenes.at(recorder.scene_id).takes.at(first);
    return take.ended_at && nothing_left_recording(page, recorder.project_id);
  })) << app.out() << app.err();
  module = pulse_->load_module(module_arguments);
  ASSERT_GE(module, 0);
  ASSERT_TRUE(listed(true)) << app.out() << app.err();
  std::string second;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 1.5, second));
  ASSERT_NO_FATAL_FAILURE(stop_take(app, recorder, second));
  const PageStore page = page_store(server_.messages());
  std::size_t sounds = 0;
  for (const auto& [id, media] :
       take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, second).medias) {
    if (kind_of(media->kind) != "Audio") continue;
    ++sounds;
    EXPECT_GT(media->duration.value_or(0), 1.0) << id;
    EXPECT_GT(peak_of(media->location.value_or("")), 0.1) << id << " holds no sound";
  }
  EXPECT_EQ(sounds, 1u);
  EXPECT_EQ(children_running(app.pid(), "local_capture"), service);
  EXPECT_EQ(occurrences(app.out() + app.err(), "Recording without source " + plugged), 0u);
  if (HasFailure()) std::cerr << app.out() << app.err();
  close_app(app);
}

// The desktop of a container: a window manager, and no sound server to reach.
class RecordingWithoutASoundServer : public project_exe::ProjectExeTest {
 protected:
  void SetUp() override {
    ProjectExeTest::SetUp();
    if (IsSkipped()) return;
    env_.set("DISPLAY", *XvfbEnvironment::display());
    env_.set("PULSE_SERVER", "unix:" + (tmp_ / "no-sound-server").string());
    wm_.emplace();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
  }
  void TearDown() override {
    wm_.reset();
    ProjectExeTest::TearDown();
  }
  void send(json kind, json scope = nullptr) {
    json command = {{"kind", std::move(kind)}};
    if (!scope.is_null()) command["scope"] = std::move(scope);
    server_.queue(std::move(command));
  }

  EnvGuard env_;
  std::optional<tavmir_test_support::WindowManager> wm_;
};

// The page's preview of the screen (a screen without a region) and the recorder opened on
// the screen and the project's microphone, which nothing can be bound to: the recorder gets
// ready in the preview's capture session, the take records the screen `Ready`, and one
// notification says that there is no microphone and why; each process says once that its
// check finds no sound server.
TEST_F(RecordingWithoutASoundServer, ATakeRecordsTheScreenAndOneNotificationSaysWhyThereIsNoSound) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  send({{"kind", "request.project.create"}});
  std::string project, screen, microphone;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* shown = shown_project(page);
    if (shown == nullptr) return false;
    project = shown->id;
    for (const auto& [id, source] : shown->sources) {
      if (std::holds_alternative<tavmir_store::SourceKind::Screen>(source.kind.value) &&
          source.binded_source == std::optional<std::string>("screen")) {
        screen = id;
      }
      if (std::holds_alternative<tavmir_store::SourceKind::Microphone>(source.kind.value)) microphone = id;
    }
    return !screen.empty() && !microphone.empty();
  })) << app.out() << app.err();
  tavmir_store::Scene scene;
  scene.id = "scene-1";
  scene.seq = tavmir_store_core::sequence::LSeq::first().after();
  json scene_json;
  tavmir_serde::to_value(scene, scene_json);
  send({{"kind", "project.scene.create"}, {"scene", scene_json}}, {{"kind", "Project"}, {"project_id", project}});
  send({{"kind", "request.sources.preview.register"},
        {"sources", json::array({{{"source", "screen"}, {"configuration", {{"kind", "Screen"}, {"region", nullptr}}}}})},
        {"tag", "recorder"}});
  std::vector<pid_t> previewing;
  for (auto end = std::chrono::steady_clock::now() + 30s; previewing.empty() && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    previewing = children_running(app.pid(), "local_capture");
  }
  ASSERT_EQ(previewing.size(), 1u) << app.out() << app.err();
  send({{"kind", "request.recorder.open"},
        {"start_countdown", false},
        {"target", {{"project_id", project}, {"scene_id", "scene-1"}, {"sources", {screen, microphone}}}}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& recorder = page.store->root.recorder;
    return page.store->root.projects.at(project).scenes.contains("scene-1") && recorder.active_target &&
           kind_of(recorder.status) == "Ready";
  })) << app.out() << app.err();
  EXPECT_EQ(children_running(app.pid(), "local_capture"), previewing);
  send({{"kind", "request.recorder.start_recording"}});
  std::string take;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& recorder = page.store->root.recorder;
    const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&recorder.status.value);
    if (recorder.active_take) take = *recorder.active_take;
    return recording != nullptr && recording->time >= 1.0 && !take.empty();
  })) << app.out() << app.err();
  send({{"kind", "request.recorder.stop_recording"}, {"close_recorder", false}, {"show_preview", false}});
  std::string state;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    state = medias_state(take_medias(page.store->root.projects.at(project), "scene-1", take));
    return state == "Ready";
  })) << state << app.out() << app.err();
  const PageStore page = page_store(server_.messages());
  const auto medias = take_medias(page.store->root.projects.at(project), "scene-1", take).medias;
  ASSERT_EQ(medias.size(), 1u);
  EXPECT_EQ(medias.begin()->second->source, "screen");
  std::vector<std::string> told;
  for (const auto& [id, notice] : page.store->root.app.notifications) {
    told.push_back(notice.title + ": " + notice.description.value_or(""));
  }
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  EXPECT_TRUE(told[0].starts_with("No microphone: There is no microphone: no sound server answers (")) << told[0];
  std::cerr << "told: " << told[0] << "\n";
  // Each process says it once, however many checks it makes.
  const std::string output = app.out() + app.err();
  std::map<std::string, int> said;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("] Microphone permission not granted with status: ");
    if (at == std::string::npos) continue;
    const auto process = line.rfind(" [", at);
    ++said[line.substr(process, at - process)];
  }
  EXPECT_FALSE(said.empty());
  for (const auto& [process, count] : said) EXPECT_EQ(count, 1) << process;
  for (const std::string line : {"Failed to dispatch command", "Unable to wait for condition, timed out"}) {
    EXPECT_EQ(output.find(line), std::string::npos) << line;
  }
  if (HasFailure()) std::cerr << output;
  const std::string display = *XvfbEnvironment::display();
  const auto recorder_windows = main_windows(display);
  send({{"kind", "request.recorder.close"}, {"focus_window", true}});
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    const auto shown = main_windows(display);
    if (shown.size() == 1 && shown != recorder_windows) break;
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  close_main_window(app);
}

// A memory control group of the test's own, below this process's own (cgroup v1's, or
// v2's where its memory controller is on), limited to `limit` bytes with no swap: what the
// program is given when started in a systemd slice with MemoryMax= or a container's
// --memory. Whatever still runs in it is killed before it is removed.
class MemoryGroup {
 public:
  // None, and why, where the machine lets none be made.
  static std::unique_ptr<MemoryGroup> make(std::uint64_t limit, std::string& why) {
    const auto own = tavmir_machine::memory_group_folder();
    if (!own) {
      why = "no memory controller of cgroup v1 or v2 is mounted here";
      return nullptr;
    }
    auto group = std::unique_ptr<MemoryGroup>(new MemoryGroup(*own / ("tavmir-test-" + std::to_string(::getpid()))));
    std::error_code ec;
    if (!fs::create_directory(group->folder_, ec)) {
      why = "no group can be made in " + own->string() + ": " + ec.message();
      group->folder_.clear();
      return nullptr;
    }
    group->v2_ = fs::exists(group->folder_ / "memory.max");
    std::ofstream out(group->folder_ / (group->v2_ ? "memory.max" : "memory.limit_in_bytes"));
    out << limit << std::endl;
    if (group->v2_) std::ofstream(group->folder_ / "memory.swap.max") << 0 << std::endl;
    if (!out) {
      why = "the group's limit cannot be set";
      return nullptr;
    }
    return group;
  }
  ~MemoryGroup() {
    if (folder_.empty()) return;
    for (int i = 0; i < 100; ++i) {
      std::ifstream procs(folder_ / "cgroup.procs");
      bool any = false;
      for (pid_t pid = 0; procs >> pid;) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      std::error_code ec;
      if (!any && fs::remove(folder_, ec)) return;
      std::this_thread::sleep_for(100ms);
    }
  }
  // What joins the group: the file its processes are written to.
  fs::path procs() const { return folder_ / "cgroup.procs"; }
  // The processes the kernel killed in it for memory, and its peak.
  std::optional<std::uint64_t> kills() const {
    return number(v2_ ? "memory.events" : "memory.oom_control", "oom_kill");
  }
  std::optional<std::uint64_t> peak() const { return number(v2_ ? "memory.peak" : "memory.max_usage_in_bytes", ""); }
  std::optional<std::uint64_t> usage() const {
    return number(v2_ ? "memory.current" : "memory.usage_in_bytes", "");
  }
  bool limit(std::uint64_t bytes) const {
    std::ofstream out(folder_ / (v2_ ? "memory.max" : "memory.limit_in_bytes"));
    out << bytes << std::endl;
    return static_cast<bool>(out);
  }

 private:
  explicit MemoryGroup(fs::path folder) : folder_(std::move(folder)) {}
  std::optional<std::uint64_t> number(const std::string& file, const std::string& key) const {
    std::ifstream in(folder_ / file);
    for (std::string word; in >> word;) {
      if (key.empty()) return std::stoull(word);
      if (word == key && in >> word) return std::stoull(word);
    }
    return std::nullopt;
  }
  fs::path folder_;
  bool v2_ = false;
};

// The length of a take on the machine given: `short_one` by default (what shows the fault:
// a kill for memory came within a second, and a take whose frames do not fit never starts),
// and 45 s or 30 s, say, when TAVMIR_MEMORY_TAKE_SECONDS gives it.
double memory_take_seconds(double short_one) {
  const char* given = std::getenv("TAVMIR_MEMORY_TAKE_SECONDS");
  return given != nullptr && std::atof(given) > 0 ? std::atof(given) : short_one;
}

// A /dev/videoN that the machine lacks, for the stand-in camera; empty when none is free.
std::string free_camera_node() {
  for (int n = 63; n >= 32; --n) {
    std::error_code ec;
    const std::string node = "/dev/video" + std::to_string(n);
    if (!fs::exists(fs::symlink_status(node, ec))) return node;
  }
  return "";
}

// The stand-in camera pulled out during a take (its TAVMIR_FAKE_CAMERA_UNPLUGGED file made)
// and plugged back on its node (the file removed): the take's box comes; once the page lists
// the camera `Connected` again, the next take records its pictures, `Ready`, in the same
// capture session with no restart asked; pulled and plugged back between takes, the take
// after that the same.
TEST_F(RecordingExeTest, ACameraPluggedBackIsRecordedByTheNextTakes) {
  const std::string node = free_camera_node();
  if (node.empty()) GTEST_SKIP() << "no free /dev/videoN for the stand-in camera";
  const fs::path unplugged = tmp_ / "camera-unplugged";
  RootPainter painter(*XvfbEnvironment::display(), 40ms);
  tavmir_test_support::EnvChanges changes = display_env();
  changes["LD_PRELOAD"] = std::string(TAVMIR_FAKE_CAMERA);
  changes["TAVMIR_FAKE_CAMERA_NODE"] = node;
  changes["TAVMIR_FAKE_CAMERA_UNPLUGGED"] = unplugged.string();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, changes);
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(open_recorder(app, kSine, recorder, node));
  const auto service = children_running(app.pid(), "local_capture");
  ASSERT_EQ(service.size(), 1u);
  auto listed = [&](bool connected) {
    return watch(app, [&](const PageStore& page) {
      const auto source = page.store->root.app.sources.find(node);
      return source != page.store->root.app.sources.end() &&
             (source->second.status == tavmir_store::SourceStatus::Connected) == connected;
    });
  };
  // The service has seen the camera go `times` times.
  auto ended_times = [&](std::size_t times) {
    return watch(app, [&](const PageStore&) {
      return occurrences(app.out() + app.err(), "The capture of source " + node + " has ended") >= times;
    });
  };
  auto pull = [&] { tavmir_test_support::write_file(unplugged, ""); };
  auto plug_back = [&] { fs::remove(unplugged); };
  // A take of 1.5 s whose camera is `Ready` with about its 30 pictures a second.
  auto take_with_pictures = [&](const char* which) {
    SCOPED_TRACE(which);
    std::string take;
    ASSERT_NO_FATAL_FAILURE(record_for(app, 1.5, take));
    ASSERT_NO_FATAL_FAILURE(stop_take(app, recorder, take));
    const PageStore page = page_store(server_.messages());
    std::size_t cameras = 0;
    for (const auto& [id, media] : take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, take).medias) {
      TakeMedium medium;
      read_file_of(medium, *media->location);
      const std::string width = tavmir_test_support::ffprobe(
          *media->location, {"-select_streams", "0", "-show_entries", "stream=width", "-of", "csv=p=0"});
      if (!width.starts_with("1280")) continue;
      ++cameras;
      EXPECT_GE(medium.packets, 15) << id;
      EXPECT_EQ(medium.decode_errors, "") << id;
      std::cerr << which << ": the camera's medium " << id << " Ready, " << medium.packets << " pictures in "
                << medium.file << " s\n";
    }
    EXPECT_EQ(cameras, 1u);
  };

  std::string first;
  ASSERT_NO_FATAL_FAILURE(record_for(app, 0.5, first));
  pull();
  bool asked = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !asked && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    asked = !boxes_shown("^Tavmir recording error$").empty();
  }
  EXPECT_TRUE(asked) << "no box for the pulled camera";
  ASSERT_TRUE(listed(false)) << app.out() << app.err();
  plug_back();
  ASSERT_TRUE(listed(true)) << app.out() << app.err();
  stop();
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& take = page.store->root.projects.at(recorder.project_id).scenes.at(recorder.scene_id).takes.at(first);
    return take.ended_at && nothing_left_recording(page, recorder.project_id);
  })) << app.out() << app.err();
  ASSERT_NO_FATAL_FAILURE(take_with_pictures("plugged back during a take"));

  // Between takes.
  pull();
  ASSERT_TRUE(ended_times(2)) << app.out() << app.err();
  ASSERT_TRUE(listed(false)) << app.out() << app.err();
  plug_back();
  ASSERT_TRUE(listed(true)) << app.out() << app.err();
  ASSERT_NO_FATAL_FAILURE(take_with_pictures("plugged back between takes"));

  EXPECT_EQ(children_running(app.pid(), "local_capture"), service);
  EXPECT_EQ(occurrences(app.out() + app.err(), "Recording without source " + node), 0u);
  if (HasFailure()) std::cerr << app.out() << app.err();
  close_app(app);
}

// Takes on the machine the program is given, driven from outside: the program started in a
// memory group of the test's own or in a private mount namespace whose /dev/shm is a tmpfs of
// 64 MiB, on a desktop of its own of the screen's size (with openbox), recording that screen
// (repainted all along), the stand-in camera (tavmir-fake-camera, 1280x720 at 30 a second)
// and the sine source.
class RecordingOnTheMachineGiven : public RecordingExeTest {
 protected:

  // A take of `seconds`: every medium `Ready`, its file's length what the store holds and
  // decoding to its end; the camera keeps most of its 30 pictures a second, the screen some
  // each second; no service crashes. `memory` gets what the page was told of memory.
  void record(const std::string& screen, MemoryGroup* group, bool small_shm, double seconds,
              std::vector<std::string>& memory) {
    const std::string node = free_camera_node();
    if (node.empty()) GTEST_SKIP() << "no free /dev/videoN for the stand-in camera";
    tavmir_test_support::Xvfb xvfb(screen);
    ASSERT_TRUE(xvfb.display()) << xvfb.reason();
    env_.set("DISPLAY", *xvfb.display());
    tavmir_test_support::WindowManager wm;
    ASSERT_TRUE(wm.running()) << wm.reason();
    const std::string shm = "mount -t tmpfs -o size=64m tmpfs /dev/shm";
    if (small_shm) {
      const auto probe = tavmir_test_support::run({"unshare", "-rm", "sh", "-c", shm});
      if (probe.exit_code != 0) GTEST_SKIP() << "no /dev/shm of the test's own can be mounted here: " << probe.err;
    }
    std::vector<std::string> command;
    if (small_shm) {
      command = {"unshare", "-rm", "sh", "-c", shm + " && exec \"$0\" main --ui dev", TAVMIR_EXE};
    } else {
      command = {"sh", "-c", "echo $$ > \"$0\" && exec \"$1\" main --ui dev", group->procs().string(), TAVMIR_EXE};
    }
    tavmir_test_support::Child app(command, env({{"DISPLAY", *xvfb.display()},
                                                 {"NO_AT_BRIDGE", "1"},
                                                 {"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=8:thread_local_quarantine_size_kb=64"},
                                                 {"LD_PRELOAD", std::string(TAVMIR_FAKE_CAMERA)},
                                                 {"TAVMIR_FAKE_CAMERA_NODE", node}}));
    RootPainter painter(*xvfb.display());
    Recorder recorder;
#ifdef TAVMIR_ADDRESS_SANITIZER
    if (group != nullptr) {
      // The sanitizers' own memory (shadow, quarantine, the checked allocator) holds about
      // 0.5 GiB of the group before the take that the plain program does not, and more in the
      // service as it records.
      ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
      const auto held = group->usage();
      ASSERT_TRUE(held);
      ASSERT_TRUE(group->limit(*held + (std::uint64_t{2355} << 20)));
    }
#endif
    ASSERT_NO_FATAL_FAILURE(open_recorder(app, kSine, recorder, node));
    std::string take;
    ASSERT_NO_FATAL_FAILURE(record_for(app, seconds, take));
    ASSERT_NO_FATAL_FAILURE(stop_take(app, recorder, take));
    const PageStore page = page_store(server_.messages());
    const auto medias = take_medias(page.store->root.projects.at(recorder.project_id), recorder.scene_id, take).medias;
    ASSERT_EQ(medias.size(), 3u);
    for (const auto& [id, media] : medias) {
      TakeMedium medium;
      medium.kind = kind_of(media->kind);
      medium.stored = media->duration.value_or(NAN);
      read_file_of(medium, *media->location);
      const bool video = medium.kind == "Video";
      EXPECT_NEAR(medium.stored, medium.file, video ? std::max(0.05, 1.5 * medium.frame_interval()) : 0.01) << id;
      EXPECT_EQ(medium.decode_errors, "") << id;
      const std::string width = tavmir_test_support::ffprobe(
          *media->location, {"-select_streams", "0", "-show_entries", "stream=width", "-of", "csv=p=0"});
      std::cerr << screen << ": " << medium.kind << " " << width << " " << id << ": " << medium.packets << " packets in "
                << medium.file << " s\n";
      // The camera keeps most of its 30 pictures a second; the screen some all along, however
      // slow x264 is on the machine's processors (under the sanitizers, whose checked copies
      // of an 8K picture take their time beside it, a few).
#ifdef TAVMIR_ADDRESS_SANITIZER
      const double screen_least = 2;
#else
      const double screen_least = 0.25 * seconds;
#endif
      if (video) {
        EXPECT_GE(static_cast<double>(medium.packets), width.starts_with("1280") ? 10.0 * seconds : screen_least) << id;
      }
    }
    for (const auto& [id, notification] : page.store->root.app.notifications) {
      if (notification.title == "Not enough memory to record") memory.push_back(notification.description.value_or(""));
    }
    std::cerr << "told of memory: " << ::testing::PrintToString(memory) << "\n";
    const std::string output = app.out() + app.err();
    EXPECT_EQ(output.find("Local capture preview service crashed"), std::string::npos);
    EXPECT_EQ(output.find("Local capture service crashed while recording"), std::string::npos);
    const auto given = output.find("The machine given: ");
    if (given != std::string::npos) std::cerr << output.substr(given, output.find('\n', given) - given) << "\n";
    app.kill(SIGTERM);
    const auto ended = app.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.signal;
    if (HasFailure()) std::cerr << output;
  }
};

// An 8K screen and a camera in a memory group of 1.5 GiB without swap: the kernel kills
// nothing, the take ends `Ready` with every source's file whole, and nothing of memory needs
// telling. Before, the frames' budget came from the machine's 23 GiB and x264 kept its
// frame threads: the service was killed within a second. Under the sanitizers the group
// gives the take 2.3 GiB above what the program holds once it is up: their checked
// allocator's own room in the service is not in the plan's counts of x264's memory.
TEST_F(RecordingOnTheMachineGiven, AnEightKTakeInAGroupOfOneAndAHalfGiBIsNotKilled) {
  std::string why;
  auto group = MemoryGroup::make(std::uint64_t{1536} << 20, why);
  if (!group) GTEST_SKIP() << why;
  std::vector<std::string> memory;
  ASSERT_NO_FATAL_FAILURE(record("7680x4320x24", group.get(), false, memory_take_seconds(6), memory));
  EXPECT_EQ(group->kills(), 0u);
  EXPECT_EQ(memory, std::vector<std::string>{});
  std::cerr << "the group's peak: " << group->peak().value_or(0) / 1000000 << " MB\n";
}

// A 4K and a 1080p screen with a camera, the program's /dev/shm a tmpfs of 64 MiB (Docker's):
// every source records (its frames are memfd objects, not /dev/shm's), nothing crashes, and
// what of memory is told, if anything, each text once. Before, no picture of the 4K take
// was kept (its frames did not fit a quarter of /dev/shm), and the 1080p take's screen and
// camera ended in errors with nothing recorded.
TEST_F(RecordingOnTheMachineGiven, A4KTakeWithASixtyFourMiBDevShmRecordsEverySource) {
  std::vector<std::string> memory;
  ASSERT_NO_FATAL_FAILURE(record("3840x2160x24", nullptr, true, memory_take_seconds(5), memory));
  EXPECT_EQ(std::set<std::string>(memory.begin(), memory.end()).size(), memory.size());
}

TEST_F(RecordingOnTheMachineGiven, A1080pTakeWithASixtyFourMiBDevShmRecordsEverySource) {
  std::vector<std::string> memory;
  ASSERT_NO_FATAL_FAILURE(record("1920x1080x24", nullptr, true, memory_take_seconds(5), memory));
  EXPECT_EQ(std::set<std::string>(memory.begin(), memory.end()).size(), memory.size());
}

}  // namespace recording_exe_test
