// Projects on disk through the real executable: a page of the "dev" front end, served here
// on the loopback interface, creates a project, renames it and watches it being saved;
// started again with the bundle's path (or its database's), the application opens the
// same project; a recording whose repair was cut short by its worker's death is repaired at
// the next open; a bundle's microphone media is transcribed with the tests' speech model; a
// flood of idle second instances leaves it its descriptors; an unknown scene is never made
// the shown one; times that no recording can have reach neither its timeline nor its file;
// a full disk is told and its changes saved once there is room; a project whose drive is
// gone closes, asking first only when something is unsaved; a close sent twice asks nothing;
// SIGTERM ends the program while a close asks; and a quit during an export leaves nothing of
// it in the chosen folder.

#include <linux/sockios.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "project_exe.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_store_core/sequence.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/file_gate.hpp"
#include "tavmir_test_support/media.hpp"

namespace project_exe_test {

using namespace project_exe;

TEST_F(ProjectExeTest, ACreatedProjectIsSavedAndOpensAgainFromItsBundleOrItsDatabase) {
  const fs::path home = tmp_ / "home";
  std::string id;
  fs::path bundle;
  {
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << "no snapshot reached the page\n"
                                                                    << app.out() << app.err();
    server_.queue({{"kind", {{"kind", "request.project.create"}}}});
    const tavmir_store::Project* project = nullptr;
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      project = shown_project(page);
      if (project != nullptr) id = project->id;
      return project != nullptr;
    })) << app.out() << app.err();

    // A bundle named after the local time, with its media folder and its database.
    auto made = bundles(home);
    ASSERT_EQ(made.size(), 1u);
    bundle = made.front();
    EXPECT_TRUE(std::regex_match(bundle.filename().string(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.tvprojbundle)")))
        << bundle;
    EXPECT_TRUE(fs::is_directory(bundle / "medias"));
    EXPECT_EQ(stored_names(bundle / "project.tvproj"), std::vector<std::string>{"Untitled"});

    // A rename is marked dirty and saved within the auto-save period.
    server_.queue({{"kind", {{"kind", "project.name.update"}, {"name", "Interview"}}},
                   {"scope", {{"kind", "Project"}, {"project_id", id}}}});
    std::vector<std::string> statuses;
    EXPECT_TRUE(watch(app, [&](const PageStore& page) {
      statuses = page.statuses.at(id);
      const auto& status = statuses;
      auto dirty = std::find(status.begin(), status.end(), "Dirty");
      auto saving = std::find(dirty, status.end(), "Saving");
      return page.store->root.projects.at(id).name == "Interview" && std::find(saving, status.end(), "Saved") != status.end();
    }, 30s)) << ::testing::PrintToString(statuses) << app.out() << app.err();
    EXPECT_EQ(stored_names(bundle / "project.tvproj"), std::vector<std::string>{"Interview"});
    close_main_window(app);
  }

  // Started with the bundle, then with its database: the same project, no new bundle.
  for (const fs::path& target : {bundle, bundle / "project.tvproj"}) {
    SCOPED_TRACE(target.string());
    server_.forget();
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", target.string()}, display_env());
    EXPECT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* project = shown_project(page);
      return project != nullptr && project->id == id && project->name == "Interview";
    })) << app.out() << app.err();
    EXPECT_EQ(bundles(home), std::vector<fs::path>{bundle});
    close_main_window(app);
  }
}

// An opened bundle's medias are found on disk: files give locations, a media without a file
// or with an id that is no file name gets `Error`, and an interrupted recording is repaired
// by its task in a worker process and ends `Ready` with its duration.
TEST_F(ProjectExeTest, AnOpenedBundlesMediasAreFoundAndAnInterruptedRecordingIsRepaired) {
  std::string id;
  fs::path bundle;
  create_project(id);
  if (HasFatalFailure()) return;
  auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  bundle = made.front();
  const fs::path medias = bundle / "medias";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.5", (medias / "video.mp4").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "sine=r=8000", "-t", "0.5", (medias / "sound.wav").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "2", "-c:v", "libx264", "-g", "5",
                               "-movflags", "frag_keyframe+empty_moov", (medias / "rec.mp4").string()});
  fs::resize_file(medias / "rec.mp4", fs::file_size(medias / "rec.mp4") - 100);
  std::string rows;
  for (const auto& [media, kind, status] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"video", "Video", "Ready"}, {"sound", "Audio", "Ready"}, {"nofile", "Video", "Ready"},
           {"../x", "Video", "Ready"}, {"rec", "Video", "Recording"}}) {
    rows += "INSERT INTO medias VALUES ('" + media + "', '" + id + "', '{\"kind\":\"" + kind + "\"}', '{\"kind\":\"" +
            status + "\"}', 'src', 'ps', NULL, NULL, NULL);";
  }
  ASSERT_TRUE(execute_sql(bundle / "project.tvproj", rows));

  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, display_env());
  std::string seen;
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    if (project == nullptr || project->medias.size() != 5) return false;
    seen.clear();
    for (const auto& [media_id, media] : project->medias) {
      seen += media_id + ":" + kind_of(media.status) + ":" +
              (media.location ? fs::path(*media.location).filename().string() : "-") + ":" +
              (media.duration ? std::to_string(*media.duration > 1.0) : "-") + " ";
    }
    return seen == "../x:Error:-:- nofile:Error:-:- rec:Ready:rec.mp4:1 sound:Ready:sound.wav:- video:Ready:video.mp4:- ";
  })) << seen << app.out() << app.err();

  // The page's own fetches through the resource mode: a thumbnail made by its task in a
  // worker, then the same one again from the task cache on disk without a second run.
  const std::string thumbnail = "tavmir://resource/thumbnail/" + id + "/video/0.2";
  auto count_runs = [&app] {
    const std::string all = app.out() + app.err();
    std::size_t n = 0;
    for (auto at = all.find("kind=compute_thumbnail"); at != std::string::npos; at = all.find("kind=compute_thumbnail", at + 1)) ++n;
    return n;
  };
  json first = page_fetch(app, thumbnail);
  EXPECT_EQ(first["status"], 200) << first.dump() << app.out() << app.err();
  EXPECT_EQ(first["type"], "image/jpeg") << first.dump();
  EXPECT_EQ(first["head"], json::array({0xFF, 0xD8, 0xFF})) << first.dump();
  const std::size_t runs = count_runs();
  EXPECT_GE(runs, 1u) << app.out() << app.err();
  const fs::path cache = tmp_ / "home" / ".cache" / "tavmir";
  std::size_t cached = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cache, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    cached += it->is_regular_file() && it->path().parent_path().filename() == "tasks";
  EXPECT_GE(cached, 1u) << "no task cache entry under " << cache;
  json second = page_fetch(app, thumbnail);
  EXPECT_EQ(second["status"], 200) << second.dump();
  EXPECT_EQ(second["size"], first["size"]);
  EXPECT_EQ(count_runs(), runs) << app.out() << app.err();

  // Error answers carry no origin header, so the page of another origin cannot read them:
  // its fetch fails, and the back end logs the clear cause.
  for (const auto& [url, cause] : std::vector<std::pair<std::string, std::string>>{
           {"tavmir://resource/thumbnail/" + id + "/nofile", "resource manager error: NotFound(\"Media location not found\")"},
           {"tavmir://resource/thumbnail/" + id, "resource manager error: BadRequest(\"Missing 'id' parameter\")"},
           {"tavmir://resource/thumbnail/" + id + "/sound", "resource manager error: Other(other no video sample found)"}}) {
    json failed = page_fetch(app, url);
    EXPECT_EQ(failed["status"], 0) << url << " " << failed.dump();
    EXPECT_NE((app.out() + app.err()).find(cause), std::string::npos) << url << app.out() << app.err();
  }
  close_main_window(app);
}

// The clip offsets, media durations and segment durations of a file, as text.
std::string stored_times(const fs::path& database) {
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    for (const char* sql : {"SELECT id, start_offset FROM clips ORDER BY id", "SELECT id, duration FROM medias ORDER BY id",
                            "SELECT id, duration FROM scene_timeline_segments ORDER BY id"}) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) continue;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "=" +
               (sqlite3_column_type(statement, 1) == SQLITE_NULL ? std::string("-")
                                                                 : fmt::format("{}", sqlite3_column_double(statement, 1))) +
               " ";
      }
      sqlite3_finalize(statement);
    }
  }
  sqlite3_close(db);
  return out;
}

// Durations and offsets that no recording can have, as an earlier version saved them from a
// service that reported them: the project opens with such media as errors that say why and
// without segments of such lengths, and what is saved holds none of them. A page cannot send
// such reports: the program's own commands are refused from a page, and change nothing.
TEST_F(ProjectExeTest, TimesThatNoRecordingCanHaveReachNeitherTheTimelineNorTheFile) {
  std::string id;
  create_project(id);
  if (HasFatalFailure()) return;
  auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  std::string rows = "INSERT INTO scenes VALUES ('s', '" + id + "', 'a', NULL, NULL);"
                     "INSERT INTO takes VALUES ('t', 's', NULL, 1.0, 2.0);";
  const std::vector<std::tuple<std::string, std::string, std::string>> recorded = {
      // clip offset, media duration, segment duration
      {"-3600", "-5", "-5"}, {"1e300", "0", "1e300"}, {"-1e300", "1e300", "0"}, {"0.5", "10", "9.5"}};
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const auto& [offset, duration, length] = recorded[i];
    rows += "INSERT INTO clips VALUES ('c" + n + "', 't', 'm" + n + "', 'src', " + offset + ", NULL);"
            "INSERT INTO medias VALUES ('m" + n + "', '" + id + "', '{\"kind\":\"Video\"}', '{\"kind\":\"Ready\"}', "
            "'src', 'ps', " + duration + ", NULL, NULL);"
            "INSERT INTO scene_timeline_segments VALUES ('g" + n + "', 's', 0, " + length + ", 0, NULL, "
            "'{\"kind\":\"VideoClip\",\"scene_id\":\"s\",\"take_id\":\"t\",\"clip_id\":\"c" + n +
            "\",\"clip_start\":0,\"collapse_group_id\":null,\"content_kind\":{\"kind\":\"Camera\"}}', 0, 1);";
  }
  ASSERT_TRUE(execute_sql(bundle / "project.tvproj", rows));
  // Every media has its file: what the open finds on disk changes no status.
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.5",
                               (bundle / "medias" / "m1.mp4").string()});
  for (const char* copy : {"m2.mp4", "m3.mp4", "m4.mp4"}) fs::copy_file(bundle / "medias" / "m1.mp4", bundle / "medias" / copy);

  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, display_env());
  auto times = [](const tavmir_store::Project& project) {
    std::string out;
    for (const auto& [clip_id, clip] : project.scenes.at("s").takes.at("t").clips) {
      out += clip_id + "=" + fmt::format("{}", clip.start_offset) + " ";
    }
    for (const auto& [media_id, media] : project.medias) {
      out += media_id + "=" + kind_of(media.status) + ":" + (media.duration ? fmt::format("{}", *media.duration) : "-") + " ";
    }
    for (const auto& [segment_id, segment] : project.scenes.at("s").timeline.segments) {
      out += segment_id + "=" + fmt::format("{}", segment.duration) + " ";
    }
    return out;
  };
  std::string seen;
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    if (project == nullptr || !project->scenes.contains("s")) return false;
    seen = times(*project);
    return seen == "c1=0 c2=0 c3=0 c4=0.5 m1=Error:- m2=Ready:0 m3=Error:- m4=Ready:10 g1=0 g2=0 g3=0 g4=9.5 ";
  })) << seen << app.out() << app.err();
  const PageStore page = page_store(server_.messages());
  const auto* opened = shown_project(page);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(std::get<tavmir_store::MediaStatus::Error>(opened->medias.at("m1").status.value).error,
            "The duration of media m1 is -5 s, which no recording can have (0 to 604800 s)");

  // From the page, the program's own reports (the offset and the duration beyond every
  // recording, a media turned Error) are refused as unreadable, and a command of the page's
  // after them shows that they were handled.
  const json project_scope = {{"kind", "Project"}, {"project_id", id}};
  server_.queue({{"kind", {{"kind", "clip.start_offset.update_all_for_media"}, {"start_offset", 1e300}, {"media_id", "m4"}}},
                 {"scope", project_scope}});
  server_.queue({{"kind", {{"kind", "media.duration.update"}, {"duration", 1e300}}},
                 {"scope", {{"kind", "Media"}, {"project_id", id}, {"media_id", "m2"}}}});
  server_.queue({{"kind", {{"kind", "media.status.update"}, {"status", {{"kind", "Error"}, {"error", "set by a page"}}}}},
                 {"scope", {{"kind", "Media"}, {"project_id", id}, {"media_id", "m4"}}}});
  server_.queue({{"kind", {{"kind", "take.name.update"}, {"name", "named"}}},
                 {"scope", {{"kind", "Take"}, {"project_id", id}, {"scene_id", "s"}, {"take_id", "t"}}}});
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    return project != nullptr && project->scenes.at("s").takes.at("t").name == std::optional<std::string>("named");
  })) << app.out() << app.err();
  {
    const PageStore now = page_store(server_.messages());
    EXPECT_EQ(times(*shown_project(now)),
              "c1=0 c2=0 c3=0 c4=0.5 m1=Error:- m2=Ready:0 m3=Error:- m4=Ready:10 g1=0 g2=0 g3=0 g4=9.5 ");
  }
  for (const char* wire : {"clip.start_offset.update_all_for_media", "media.duration.update", "media.status.update"}) {
    EXPECT_NE((app.out() + app.err())
                  .find(std::string("Failed to parse IPC message: ") + wire + " is the program's own command, not a page's"),
              std::string::npos)
        << wire << "\n" << app.out() << app.err();
  }
  close_main_window(app);
  EXPECT_EQ(stored_times(bundle / "project.tvproj"),
            "c1=0 c2=0 c3=0 c4=0.5 m1=- m2=0 m3=- m4=10 g1=0 g2=0 g3=0 g4=9.5 ");
  EXPECT_EQ(stored_medias(bundle / "project.tvproj"),
            (std::vector<std::string>{"m1:Error:-", "m2:Ready:0.000000", "m3:Error:-", "m4:Ready:10.000000"}));
}

// The page's form of a store command.
json page_command(tavmir_store::CommandKind kind, tavmir_store::Scope scope) {
  tavmir_store::GenericCommand command;
  command.kind = std::move(kind);
  command.scope = std::move(scope);
  json out;
  tavmir_serde::to_value(command, out);
  return out;
}

}  // namespace project_exe_test

std::string project_exe::ProjectExeTest::unsaved_on_a_gone_drive(tavmir_test_support::Child& app, const fs::path& projects) {
  if (!watch(app, [](const PageStore&) { return true; })) {
    ADD_FAILURE() << "no page\n" << app.out() << app.err();
    return "";
  }
  const std::string id = created_project(app);
  if (id.empty()) return "";
  const auto scope = tavmir_store::Scope::Project{tavmir_store::ProjectScope{id}};
  server_.queue(project_exe_test::page_command(tavmir_store::CommandKind::ProjectNameUpdate{std::string("Saved")}, scope));
  if (!watch(app, [&](const PageStore& page) {
        const auto& seen = page.statuses.count(id) ? page.statuses.at(id) : std::vector<std::string>{};
        return std::find(seen.begin(), seen.end(), "Dirty") != seen.end() && seen.back() == "Saved";
      })) {
    ADD_FAILURE() << "not saved\n" << app.out() << app.err();
    return "";
  }
  const auto ejected = tavmir_test_support::run({"nsenter", "-t", std::to_string(app.pid()), "-U", "-m",
                                                 "--preserve-credentials", "umount", "-l", projects.string()});
  if (ejected.exit_code != 0) {
    ADD_FAILURE() << "the drive stayed: " << ejected.err;
    return "";
  }
  server_.queue(project_exe_test::page_command(tavmir_store::CommandKind::ProjectNameUpdate{std::string("Changed")}, scope));
  if (!watch(app, [&](const PageStore& page) { return page.store->root.projects.at(id).name == "Changed"; })) {
    ADD_FAILURE() << "not changed\n" << app.out() << app.err();
    return "";
  }
  return id;
}

namespace project_exe_test {

// "~/Tavmir Projects" on a small file system of its own, the application started in a mount
// namespace where it is mounted (a user namespace too, so that no privilege is needed where
// those are allowed): once the test has filled it, the take's end cannot be saved. The page
// is told once, however many saves fail; once there is room again the next save writes the
// change (a scene's new name), and the notification says so.
TEST_F(ProjectExeTest, AFullDiskIsToldOnceAndTheChangeIsSavedOnceThereIsRoom) {
  const fs::path projects = tmp_ / "home" / "Tavmir Projects";
  fs::create_directories(projects);
  std::string why;
  const auto command = on_own_drive(projects, "4m", why);
  if (!command) GTEST_SKIP() << why;

  tavmir_test_support::Child app(*command, display_env());
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  const std::string id = created_project(app);
  ASSERT_FALSE(id.empty());
  // The folder as the application sees it, on its own file system.
  const fs::path seen = fs::path("/proc/" + std::to_string(app.pid()) + "/root") / projects.relative_path();
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(seen)) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u);
  const fs::path database = made.front() / "project.tvproj";

  tavmir_store::CommandKind::ProjectSceneCreate scene{};
  scene.scene.id = "s";
  server_.queue(page_command(std::move(scene), tavmir_store::Scope::Project{tavmir_store::ProjectScope{id}}));
  server_.queue(page_command(tavmir_store::CommandKind::ProjectSceneNameUpdate{std::string("before")},
                             tavmir_store::Scope::Scene{tavmir_store::SceneScope{id, "s"}}));
  // Read from a copy: SQLite resolves the link of /proc/<pid>/root, which leads out of the
  // application's mount namespace. A save is one transaction, so a copy holds one save or
  // the next (or fails to read, and the watch tries again).
  const fs::path copy = tmp_ / "copy.tvproj";
  auto stored_name = [&database, &copy] {
    std::string name = "none";
    std::error_code ec;
    fs::copy_file(database, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return name;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT name FROM scenes WHERE id = 's'", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
        name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return name;
  };
  ASSERT_TRUE(watch(app, [&](const PageStore&) { return stored_name() == "before"; })) << app.out() << app.err();

  // The disk fills up, then the scene is renamed.
  {
    std::FILE* filler = std::fopen((seen / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(65536, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  server_.queue(page_command(tavmir_store::CommandKind::ProjectSceneNameUpdate{std::string("after")},
                             tavmir_store::Scope::Scene{tavmir_store::SceneScope{id, "s"}}));
  auto notices = [](const PageStore& page) {
    std::vector<std::string> out;
    for (const auto& [notice_id, notice] : page.store->root.app.notifications) out.push_back(notice.title);
    return out;
  };
  std::vector<std::string> told;
  std::vector<std::string> statuses;
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    told = notices(page);
    statuses = page.statuses.count(id) ? page.statuses.at(id) : std::vector<std::string>{};
    return std::count(statuses.begin(), statuses.end(), "Error") >= 2;
  })) << ::testing::PrintToString(statuses) << app.out() << app.err();
  EXPECT_EQ(told, std::vector<std::string>{"Project could not be saved"});
  EXPECT_EQ(stored_name(), "before");

  fs::remove(seen / "filler");
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    told = notices(page);
    return told == std::vector<std::string>{"Project saved"} && stored_name() == "after";
  })) << ::testing::PrintToString(told) << stored_name() << app.out() << app.err();
  close_main_window(app);
}

// The media "rec" of project `id` in `bundle`, an interrupted recording: a few megabytes that
// hardly compress (many reads for a repair's copy), cut short, `Recording` in the database.
bool add_interrupted_recording(const fs::path& bundle, const std::string& id) {
  const fs::path rec = bundle / "medias" / "rec.mp4";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-vf", "noise=alls=60:allf=t",
                               "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "10",
                               "-movflags", "frag_keyframe+empty_moov", rec.string()});
  fs::resize_file(rec, fs::file_size(rec) - 100);
  return execute_sql(bundle / "project.tvproj",
                     "INSERT INTO medias VALUES ('rec', '" + id +
                         "', '{\"kind\":\"Video\"}', '{\"kind\":\"Recording\"}', 'src', 'ps', NULL, NULL, NULL);");
}

// An interrupted recording opened on a drive too full for the repair's copy, with room for
// the project's saves: it waits, `Recovering`; once the user makes room, and no save comes
// after, its drive is looked at again and the media is `Ready` within seconds.
TEST_F(ProjectExeTest, ARepairThatFoundNoRoomIsReadySecondsAfterTheRoomComes) {
  std::string id;
  create_project(id);
  if (HasFatalFailure()) return;
  auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  ASSERT_TRUE(add_interrupted_recording(bundle, id));
  ASSERT_GT(fs::file_size(bundle / "medias" / "rec.mp4"), 3u << 20);
  // The bundle on a drive of its own, filled but for 1 MiB (less than the copy), in a
  // namespace of the application's; room for a copy and the margin once the filler goes.
  const fs::path drive = tmp_ / "drive";
  fs::create_directories(drive);
  const std::string prepare = "mount -t tmpfs -o size=200m tmpfs \"$0\" && cp -a \"$2\" \"$0\"/ && "
                              "(dd if=/dev/zero of=\"$0/filler\" bs=1M 2>/dev/null; true) && "
                              "truncate -s -1M \"$0/filler\" && exec \"$1\" main --ui dev \"$0/$3\"";
  const auto probe =
      tavmir_test_support::run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs \"$0\"", drive.string()});
  if (probe.exit_code != 0) GTEST_SKIP() << "no file system of the test's own can be mounted here: " << probe.err;
  server_.forget();
  tavmir_test_support::Child app({"unshare", "-rm", "sh", "-c", prepare, drive.string(), TAVMIR_EXE, bundle.string(),
                                  bundle.filename().string()},
                                 display_env());
  auto status_of = [](const PageStore& page) -> std::string {
    const auto* project = shown_project(page);
    if (project == nullptr || !project->medias.contains("rec")) return "none";
    return kind_of(project->medias.at("rec").status);
  };
  // The repair found no room, and the save that follows found room enough for itself: after
  // it nothing is left to save.
  std::string shown;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    shown = status_of(page);
    const std::string log = app.out() + app.err();
    return shown == "Recovering" && log.find("it is tried again once the drive has room") != std::string::npos &&
           log.find("Project saved.") != std::string::npos;
  })) << shown << app.out() << app.err();
  const fs::path seen = fs::path("/proc/" + std::to_string(app.pid()) + "/root") / drive.relative_path();
  ASSERT_TRUE(fs::remove(seen / "filler"));
  const auto room = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch(app, [&](const PageStore& page) { return (shown = status_of(page)) == "Ready"; }, 30s))
      << shown << app.out() << app.err();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - room).count();
  std::printf("From the room to Ready: %.1f s\n", seconds);
  close_main_window(app);
}

// The processes of the tree under `root`, itself included.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');  // after the command, which may hold anything
    if (end == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

// The files that the processes under `root` hold open on the file system `device`.
std::vector<std::string> held_on(pid_t root, dev_t device) {
  std::vector<std::string> held;
  for (pid_t pid : process_tree(root)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      struct ::stat st {};
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == device) {
        held.push_back(std::to_string(pid) + ": " + fs::read_symlink(entry.path(), ec).string());
      }
    }
  }
  return held;
}

// "~/Tavmir Projects" on a drive of its own (a small file system mounted in a namespace of the
// application's, as in the full-disk test), two projects saved there, then the drive unmounted
// lazily, as an eject while files are open does: what the program wrote can no longer be
// written, and only the files it holds still reach the drive. The project with nothing unsaved
// closes at once and without a word; the one changed since asks "Changes not saved", and
// answered Yes (its first button) closes without the change. Nothing of the program holds a
// file of that drive after.
TEST_F(DesktopProjectExeTest, AProjectWhoseDriveIsGoneClosesWhenNothingIsUnsavedAndAsksOtherwise) {
  const fs::path projects = tmp_ / "home" / "Tavmir Projects";
  fs::create_directories(projects);
  std::string why;
  const auto command = on_own_drive(projects, "16m", why);
  if (!command) GTEST_SKIP() << why;
  tavmir_test_support::Child app(*command, display_env());
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  std::vector<std::string> ids;
  for (std::size_t made = 1; made <= 2; ++made) {
    server_.queue({{"kind", {{"kind", "request.project.create"}}}});
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      for (const auto& [id, project] : page.store->root.projects) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end() && ids.size() < made) ids.push_back(id);
      }
      return ids.size() == made;
    })) << app.out() << app.err();
  }
  auto scope = [](const std::string& id) { return tavmir_store::Scope::Project{tavmir_store::ProjectScope{id}}; };
  for (const auto& id : ids) {
    server_.queue(page_command(tavmir_store::CommandKind::ProjectNameUpdate{"Saved " + id}, scope(id)));
  }
  // Both saved since their change.
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    for (const auto& id : ids) {
      const auto& seen = page.statuses.count(id) ? page.statuses.at(id) : std::vector<std::string>{};
      if (std::find(seen.begin(), seen.end(), "Dirty") == seen.end() || seen.back() != "Saved") return false;
    }
    return true;
  })) << app.out() << app.err();
  const fs::path seen = fs::path("/proc/" + std::to_string(app.pid()) + "/root") / projects.relative_path();
  struct ::stat drive {};
  ASSERT_EQ(::stat(seen.c_str(), &drive), 0);
  ASSERT_FALSE(held_on(app.pid(), drive.st_dev).empty());  // the projects' databases

  const auto ejected = tavmir_test_support::run({"nsenter", "-t", std::to_string(app.pid()), "-U", "-m",
                                                 "--preserve-credentials", "umount", "-l", projects.string()});
  ASSERT_EQ(ejected.exit_code, 0) << ejected.err;
  const std::string& clean = ids[0];
  const std::string& changed = ids[1];
  server_.queue(page_command(tavmir_store::CommandKind::ProjectNameUpdate{std::string("Changed")}, scope(changed)));
  ASSERT_TRUE(watch(app, [&](const PageStore& page) { return page.store->root.projects.at(changed).name == "Changed"; }))
      << app.out() << app.err();

  server_.queue({{"kind", {{"kind", "request.project.close"}}}, {"scope", {{"kind", "Project"}, {"project_id", clean}}}});
  EXPECT_TRUE(watch(app, [&](const PageStore& page) { return !page.store->root.projects.contains(clean); }, 30s))
      << app.out() << app.err();
  server_.queue({{"kind", {{"kind", "request.project.close"}}}, {"scope", {{"kind", "Project"}, {"project_id", changed}}}});
  EXPECT_TRUE(answer_box(app, "^Changes not saved$")) << app.out() << app.err();
  EXPECT_TRUE(watch(app, [&](const PageStore& page) { return page.store->root.projects.empty(); }, 30s))
      << app.out() << app.err();
  std::vector<std::string> told;
  const PageStore page = page_store(server_.messages());
  for (const auto& [id, notice] : page.store->root.app.notifications) told.push_back(notice.title);
  EXPECT_EQ(std::count(told.begin(), told.end(), "Project was not closed"), 0) << ::testing::PrintToString(told);
  // The files of the drive are let go once the closes have ended.
  std::vector<std::string> held;
  EXPECT_TRUE(watch(app, [&](const PageStore&) { return (held = held_on(app.pid(), drive.st_dev)).empty(); }, 30s))
      << ::testing::PrintToString(held);
  EXPECT_NE((app.out() + app.err()).find("Project closed without the changes since its last save (" + changed + ")"),
            std::string::npos);
  if (HasFailure()) std::cerr << app.out() << app.err();
  close_main_window(app);
}

// Whether a box titled `title` shows on the test's display.
bool box_shows(const std::string& title) {
  const auto found = tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                                              {{"DISPLAY", *XvfbEnvironment::display()}});
  return found.out.find_first_not_of(" \n") != std::string::npos;
}

// A close sent twice, 0 to 50 ms apart, of a project with nothing unsaved: the first ends in a
// few ms, and the second asks nothing ("Changes not saved" about a project gone) and closes
// nothing of the project opened again after it. The last one opened again is edited, and the
// quit right behind the edit ends, with the edit saved.
TEST_F(ProjectExeTest, ACloseSentTwiceAsksNothingAndTheQuitBehindItEnds) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  const std::string id = created_project(app);
  ASSERT_FALSE(id.empty());
  const auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  const json close = {{"kind", {{"kind", "request.project.close"}}}, {"scope", {{"kind", "Project"}, {"project_id", id}}}};
  const json open = {
      {"kind", {{"kind", "request.project.open"}, {"project_path", bundle.string()}, {"create_if_not_exist", false}}}};
  for (const int apart : {0, 5, 20, 50}) {
    SCOPED_TRACE(std::to_string(apart) + " ms apart");
    server_.queue(close);
    server_.queue({{"pause_ms", apart}});
    server_.queue(close);
    ASSERT_TRUE(watch(app, [&](const PageStore& page) { return !page.store->root.projects.contains(id); }))
        << app.out() << app.err();
    server_.queue(open);
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* shown = shown_project(page);
      return shown != nullptr && shown->id == id;
    })) << app.out() << app.err();
  }
  server_.queue(page_command(tavmir_store::CommandKind::ProjectNameUpdate{std::string("Edited")},
                             tavmir_store::Scope::Project{tavmir_store::ProjectScope{id}}));
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    return page.store->root.projects.contains(id) && page.store->root.projects.at(id).name == "Edited";
  })) << app.out() << app.err();
  EXPECT_FALSE(box_shows("Changes not saved"));
  close_main_window(app);
  EXPECT_EQ(stored_names(bundle / "project.tvproj"), std::vector<std::string>{"Edited"});
  const std::string log = app.out() + app.err();
  EXPECT_EQ(log.find("Failed to close project"), std::string::npos) << log;
  EXPECT_NE(log.find("The project is not open: nothing to close (" + id + ")"), std::string::npos) << log;
}

// SIGTERM (a logout) while a close asks "Changes not saved" (the project's drive gone, as in
// the test above): nobody is left to answer, so the box goes, the quit's own box about what
// was not saved answers at once, and the program ends as a quit does.
TEST_F(ProjectExeTest, SigtermEndsTheProgramWhileACloseAsksAboutUnsavedChanges) {
  const fs::path projects = tmp_ / "home" / "Tavmir Projects";
  fs::create_directories(projects);
  std::string why;
  const auto command = on_own_drive(projects, "16m", why);
  if (!command) GTEST_SKIP() << why;
  tavmir_test_support::Child app(*command, display_env());
  const std::string id = unsaved_on_a_gone_drive(app, projects);
  ASSERT_FALSE(id.empty());
  server_.queue({{"kind", {{"kind", "request.project.close"}}}, {"scope", {{"kind", "Project"}, {"project_id", id}}}});
  bool asked = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !asked && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    asked = box_shows("Changes not saved");
  }
  ASSERT_TRUE(asked) << app.out() << app.err();
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  for (auto end = std::chrono::steady_clock::now() + 30s; !ended(app.pid()) && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_TRUE(ended(app.pid())) << "still running after SIGTERM\n" << app.out() << app.err();
  const auto result = app.wait();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string log = result.out + result.err;
  EXPECT_NE(log.find("Received SIGTERM, quitting the application"), std::string::npos) << log;
  EXPECT_FALSE(box_shows("Changes not saved"));
}

// Quit pressed twice while the quit's "Changes not saved" box stands (the project's drive gone,
// as above; under a window manager, which the box's answer needs): the second quit joins the
// first, so one box shows, and its answer ends the program.
TEST_F(DesktopProjectExeTest, AQuitPressedAgainWhileItsBoxStandsShowsNoSecondBox) {
  const fs::path projects = tmp_ / "home" / "Tavmir Projects";
  fs::create_directories(projects);
  std::string why;
  const auto command = on_own_drive(projects, "16m", why);
  if (!command) GTEST_SKIP() << why;
  tavmir_test_support::Child app(*command, display_env());
  const std::string id = unsaved_on_a_gone_drive(app, projects);
  ASSERT_FALSE(id.empty());
  const std::string display = *XvfbEnvironment::display();
  const auto boxes = [&] {
    const auto found = tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", "^Changes not saved$"},
                                                {{"DISPLAY", display}});
    std::vector<std::string> out;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  };
  const json quit = {{"kind", {{"kind", "request.exit"}}}};
  server_.queue(quit);
  for (auto end = std::chrono::steady_clock::now() + 30s; boxes().empty() && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_EQ(boxes().size(), 1u) << app.out() << app.err();
  server_.queue(quit);
  EXPECT_TRUE(app.wait_until(
      [](const std::string& out, const std::string& err) {
        return (out + err).find("A quit is under way already: this one joins it") != std::string::npos;
      },
      30s))
      << app.out() << app.err();
  const auto shown = boxes();
  std::cerr << "quit pressed twice: " << shown.size() << " box(es) \"Changes not saved\"\n";
  EXPECT_EQ(shown.size(), 1u);
  tavmir_test_support::run({"xdotool", "windowactivate", "--sync", shown.at(0), "key", "Return"}, {{"DISPLAY", display}});
  const auto answered = std::chrono::steady_clock::now();
  for (auto end = answered + 30s; !ended(app.pid()) && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_TRUE(ended(app.pid())) << "still running after the answer\n" << app.out() << app.err();
  std::cerr << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered).count()
            << " ms after the answer\n";
  const auto result = app.wait();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// The hidden files of partial writes (".<name>.<16 hex digits>.part") in `folder`.
std::vector<std::string> partial_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(\..*\.[0-9a-f]{16}\.part)"))) out.push_back(name);
  }
  return out;
}

// A quit while a video is exported (its 30 s being rendered into the folder chosen in the save
// dialog, ~/Videos): the quit ends the export's worker, and the hidden file that the export
// was writing there does not stay behind.
TEST_F(DesktopProjectExeTest, AQuitDuringAVideoExportLeavesNoHiddenFileInItsFolder) {
  std::string id;
  create_project(id);
  if (HasFatalFailure()) return;
  const auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  ASSERT_TRUE(execute_sql(
      bundle / "project.tvproj",
      "INSERT INTO scenes VALUES ('s', '" + id + "', 'a', NULL, NULL);"
      "INSERT INTO takes VALUES ('t', 's', NULL, 1.0, 31.0);"
      "INSERT INTO clips VALUES ('c', 't', 'm', 'src', 0, NULL);"
      "INSERT INTO medias VALUES ('m', '" + id + "', '{\"kind\":\"Video\"}', '{\"kind\":\"Ready\"}', 'src', 'ps', 30, NULL, NULL);"
      "INSERT INTO scene_timeline_segments VALUES ('g', 's', 0, 30, 0, NULL, '{\"kind\":\"VideoClip\",\"scene_id\":\"s\","
      "\"take_id\":\"t\",\"clip_id\":\"c\",\"clip_start\":0,\"collapse_group_id\":null,\"content_kind\":{\"kind\":\"Camera\"}}', 0, 1);"));
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "30", (bundle / "medias" / "m.mp4").string()});
  const fs::path videos = tmp_ / "home" / "Videos";
  fs::create_directories(videos);
  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, display_env());
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* shown = shown_project(page);
    return shown != nullptr && shown->id == id && shown->scenes.contains("s");
  })) << app.out() << app.err();
  server_.queue({{"kind", {{"kind", "request.project.export_video"}}}, {"scope", {{"kind", "Project"}, {"project_id", id}}}});
  // Saved under the name the dialog proposes.
  ASSERT_TRUE(answer_box(app, "^Export Video$")) << app.out() << app.err();
  std::vector<std::string> writing;
  ASSERT_TRUE(watch(app, [&](const PageStore&) { return !(writing = partial_files(videos)).empty(); }))
      << app.out() << app.err();
  close_main_window(app);
  EXPECT_EQ(partial_files(videos), std::vector<std::string>{}) << "writing: " << ::testing::PrintToString(writing);
  const std::string log = app.out() + app.err();
  EXPECT_NE(log.find("Ending the exports under way: 1"), std::string::npos) << log;
}

// A recovery whose worker is killed (SIGKILL) while it writes the repaired copy, at its 20th
// read of the damaged file once its copy was made, the reads held by a gate on the medias
// folder: the media stays `Recovering` in the page and in the database, the damaged file stays
// as it was and nothing is left beside it; opened again, the application repairs it and it
// ends `Ready`.
TEST_F(ProjectExeTest, ARecoveryWhoseWorkerIsKilledIsTriedAgainAtTheNextOpen) {
  std::string id;
  create_project(id);
  if (HasFatalFailure()) return;
  auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  const fs::path medias = bundle / "medias";
  const fs::path rec = medias / "rec.mp4";
  ASSERT_TRUE(add_interrupted_recording(bundle, id));
  const std::string damaged = tavmir_test_support::read_file(rec);
  // From here on every open and read in the folder waits for the gate's answer.
  std::optional<tavmir_test_support::FileGate> gate(std::in_place, medias);
  if (!gate->available()) GTEST_SKIP() << gate->reason();
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(medias)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto rec_of = [](const PageStore& page) -> const tavmir_store::Media* {
    const auto* project = shown_project(page);
    if (project == nullptr) return nullptr;
    auto media = project->medias.find("rec");
    return media == project->medias.end() ? nullptr : &media->second;
  };

  {
    server_.forget();
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, display_env());
    pid_t worker = 0;
    int reads = 0;
    std::size_t copied = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         gate && std::chrono::steady_clock::now() < until && !ended(app.pid());) {
      app.wait_until([](const std::string&, const std::string&) { return false; }, 1ms);
      gate->pass(1ms, [&](pid_t pid, const fs::path& path, bool open) {
        const std::string name = path.filename().string();
        // The worker makes the repair's copy: unnamed at first ("#<inode> (deleted)"), then
        // under its hidden name.
        if (worker == 0 && open && (name.rfind(".recovery-rec.mp4.", 0) == 0 || name.rfind('#', 0) == 0)) worker = pid;
        if (pid == worker && !open && name == "rec.mp4" && ++reads == 20) {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(medias, ec)) {
            if (entry.path().filename().string().rfind(".recovery-rec.mp4.", 0) == 0) copied = entry.file_size(ec);
          }
          ::kill(pid, SIGKILL);
        }
      });
      if (reads >= 20) gate.reset();
    }
    ASSERT_FALSE(gate) << "the recovery's worker never read its file 20 times\n" << app.out() << app.err();
    EXPECT_GT(copied, 0u);
    std::string shown = "none";
    EXPECT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* media = rec_of(page);
      shown = media ? kind_of(media->status) : "none";
      return media != nullptr && kind_of(media->status) == "Recovering" &&
             (app.out() + app.err()).find("Recovery did not finish for media_id: rec") != std::string::npos &&
             listing() == std::vector<std::string>{"rec.mp4"};
    })) << shown << ::testing::PrintToString(listing()) << app.out() << app.err();
    EXPECT_NE(app.err().find("signal: 9 (SIGKILL)"), std::string::npos);
    EXPECT_TRUE(tavmir_test_support::read_file(rec) == damaged);
    close_main_window(app);
  }
  EXPECT_EQ(stored_medias(bundle / "project.tvproj"), std::vector<std::string>{"rec:Recovering:-"});

  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, display_env());
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* media = rec_of(page);
    return media != nullptr && kind_of(media->status) == "Ready" && media->duration && *media->duration > 0.5;
  })) << app.out() << app.err();
  close_main_window(app);
  EXPECT_EQ(listing(), std::vector<std::string>{"rec.mp4"});
  EXPECT_GT(std::stod(tavmir_test_support::ffprobe(rec, {"-show_entries", "format=duration", "-of", "csv=p=0"})), 0.5);
  const auto rows = stored_medias(bundle / "project.tvproj");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().rfind("rec:Ready:", 0), 0u) << rows.front();
}

// A bundle whose scene has a microphone clip of espeak-ng speech between silences: asked to
// transcribe its pending medias, the application takes the speech model from the module
// actor (this build's table from the environment, the tests' generated model already in the
// modules folder and checked against its digest), runs "transcribe_media" in a worker with
// the bundled whisper.cpp and Silero model, and the page's store ends with `Success` and
// every word inside the speech.
TEST_F(ProjectExeTest, AMicrophoneMediaIsTranscribedWithTheModuleActorsModel) {
  if (!TAVMIR_MODULES_FROM_ENVIRONMENT) GTEST_SKIP() << "the module settings come from the environment in test builds only";
  std::string id;
  create_project(id);
  if (HasFatalFailure()) return;
  auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();

  // 2 s of silence, the speech, 1 s of silence.
  const fs::path spoken = tmp_ / "spoken.wav";
  auto r = tavmir_test_support::run({"espeak-ng", "-w", spoken.string(), "Open the project and transcribe the microphone"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const double speech_end = 2.0 + std::stod(tavmir_test_support::ffprobe(spoken, {"-show_entries", "format=duration", "-of", "csv=p=0"}));
  tavmir_test_support::ffmpeg({"-i", spoken.string(), "-af", "adelay=2000,apad=pad_dur=1", (bundle / "medias" / "speech.wav").string()});
  const std::string segment_kind =
      R"({"kind":"AudioClip","scene_id":"s1","take_id":"t1","clip_id":"c1","clip_start":0.0,"volume_filter":null,)"
      R"("noise_cancelling_filter":null,"noise_cancelling_mode":null,"collapse_group_id":null,)"
      R"("content_kind":{"kind":"Microphone"}})";
  ASSERT_TRUE(execute_sql(bundle / "project.tvproj",
      "INSERT INTO medias VALUES ('speech', '" + id + "', '{\"kind\":\"Audio\"}', '{\"kind\":\"Ready\"}', 'mic', 'ps', NULL, NULL, NULL);"
      "INSERT INTO scenes VALUES ('s1', '" + id + "', 'z', 'Scene', NULL);"
      "INSERT INTO takes VALUES ('t1', 's1', 'Take', 0.0, 6.0);"
      "INSERT INTO clips VALUES ('c1', 't1', 'speech', 'mic', 0.0, NULL);"
      "INSERT INTO scene_timeline_segments VALUES ('g1', 's1', 0.0, 6.0, 0, NULL, '" + segment_kind + "', 0, 0.0);"));

  // The module as this build's settings describe it, already in the modules folder.
  const fs::path modules = tmp_ / "home" / ".local" / "share" / "tavmir" / "modules";
  fs::create_directories(modules);
  fs::copy_file(TAVMIR_TEST_WHISPER_MODEL, modules / "whisper-model-ggml-small-q5_1.bin");
  auto digest = tavmir_test_support::run({"sha256sum", TAVMIR_TEST_WHISPER_MODEL});
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  auto env = display_env();
  // Never fetched: the file in place matches.
  env["TAVMIR_MODULE_WHISPER_SMALL_URL"] = "http://127.0.0.1:9/whisper-model-ggml-small-q5_1.bin";
  env["TAVMIR_MODULE_WHISPER_SMALL_SHA256"] = digest.out.substr(0, 64);
  env["TAVMIR_MODULE_WHISPER_SMALL_SIZE"] = std::to_string(fs::file_size(TAVMIR_TEST_WHISPER_MODEL));

  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, env);
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    return project != nullptr && project->medias.contains("speech") && project->medias.at("speech").location;
  })) << app.out() << app.err();
  server_.queue({{"kind", {{"kind", "request.project.transcribe_pending_medias"}}},
                 {"scope", {{"kind", "Project"}, {"project_id", id}}}});
  std::vector<std::string> statuses;
  EXPECT_TRUE(watch(app, [&](const PageStore&) {
    statuses.clear();
    // Every status the media went through, from the patches in order.
    dev_ui::replay(server_.messages(), [&](const tavmir_store::store::Store& store, bool) {
      auto project = store.root.projects.find(id);
      if (project == store.root.projects.end() || !project->second.medias.contains("speech")) return;
      const auto& status = project->second.medias.at("speech").transcription_status;
      std::string kind = status ? kind_of(*status) : "-";
      if (statuses.empty() || statuses.back() != kind) statuses.push_back(kind);
    });
    return !statuses.empty() && statuses.back() != "-" && statuses.back() != "Pending";
  }, 120s)) << ::testing::PrintToString(statuses) << app.out() << app.err();
  PageStore last = page_store(server_.messages());
  ASSERT_TRUE(last.store);
  const auto& status = last.store->root.projects.at(id).medias.at("speech").transcription_status;
  ASSERT_TRUE(status);
  // Xlib's `Success` macro hides the alternative's name here.
  const tavmir_store::Transcription* transcription = std::visit(
      [](const auto& s) -> const tavmir_store::Transcription* {
        if constexpr (requires { s.transcription; }) {
          return &s.transcription;
        } else {
          return nullptr;
        }
      },
      status->value);
  ASSERT_NE(transcription, nullptr) << ::testing::PrintToString(statuses) << app.out() << app.err();
  EXPECT_EQ(statuses.front(), "-");
  EXPECT_EQ(statuses.at(1), "Pending");
  std::size_t tokens = 0;
  for (const auto& segment : transcription->segments) {
    for (const auto& token : segment.tokens) {
      ++tokens;
      EXPECT_GE(token.start, 2.0 - 0.25) << token.text;
      EXPECT_LE(token.end, speech_end + 0.25) << token.text;
    }
  }
  EXPECT_GT(tokens, 0u);
  close_main_window(app);
}

// A connection to the main socket that registers as a second instance and then says
// nothing; -1 while the listener's queue is full, -2 on any other failure.
int idle_second_instance(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EAGAIN ? -1 : -2;
  }
  const std::string hello = std::string("\0\0\0\x0e", 4) + R"({"Register":0})";
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    ::close(fd);
    return -2;
  }
  return fd;
}

// Whether the application has read all that was sent on the connection.
bool read_by_peer(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

// Of the connections, those the application has closed (their end, or a reset).
int closed_by_peer(const std::vector<int>& fds) {
  int closed = 0;
  for (int fd : fds) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
  }
  return closed;
}

// 2 000 second instances that register and stay silent, against the application held to
// the usual 1 024 descriptors: it keeps only a few of them, and a task worker still makes a
// thumbnail and a project is still created.
TEST_F(ProjectExeTest, IdleSecondInstancesLeaveTheApplicationItsDescriptors) {
  constexpr int kIdle = 2000;
  constexpr rlim_t kOwnDescriptors = kIdle + 512;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kOwnDescriptors) {
    limit.rlim_cur = kOwnDescriptors;
    if (limit.rlim_max < kOwnDescriptors) limit.rlim_max = kOwnDescriptors;  // root may raise the hard limit too
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to " << kOwnDescriptors;
  }
  std::string id;
  create_project(id);
  if (HasFatalFailure()) return;
  const fs::path home = tmp_ / "home";
  auto made = bundles(home);
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.5",
                               (bundle / "medias" / "video.mp4").string()});
  ASSERT_TRUE(execute_sql(bundle / "project.tvproj", "INSERT INTO medias VALUES ('video', '" + id +
                                                         "', '{\"kind\":\"Video\"}', '{\"kind\":\"Ready\"}', "
                                                         "'src', 'ps', NULL, NULL, NULL);"));

  server_.forget();
  tavmir_test_support::Child app({"prlimit", "--nofile=1024", TAVMIR_EXE, "main", "--ui", "dev", bundle.string()},
                                 display_env());
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    return project != nullptr && project->medias.contains("video") && project->medias.at("video").location;
  })) << app.out() << app.err();

  // One after another, each read by the application before the next comes, as separate
  // processes would; once one stays unread for seconds (the application no longer accepts),
  // the rest come without waiting.
  const fs::path socket = tmp_ / "run" / "tavmir" / "ipc" / "prod-tavmir_main.sock";
  auto idle_output = [&app](std::chrono::milliseconds d) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, d);
  };
  std::vector<int> idle;
  bool paced = true;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       static_cast<int>(idle.size()) < kIdle && std::chrono::steady_clock::now() < end;) {
    int fd = idle_second_instance(socket);
    if (fd == -2) break;
    if (fd == -1) {
      idle_output(1ms);  // its queue is full
      continue;
    }
    idle.push_back(fd);
    for (auto unread_until = std::chrono::steady_clock::now() + 5s; paced && !read_by_peer(fd);) {
      paced = std::chrono::steady_clock::now() < unread_until;
      std::this_thread::sleep_for(50us);
    }
    if (idle.size() % 64 == 0) idle_output(0ms);
  }
  ASSERT_EQ(static_cast<int>(idle.size()), kIdle) << std::strerror(errno) << app.out() << app.err();

  // A thumbnail by a task worker (nothing is cached yet), and a project created.
  json thumbnail = page_fetch(app, "tavmir://resource/thumbnail/" + id + "/video/0.2");
  EXPECT_EQ(thumbnail["status"], 200) << thumbnail.dump() << app.out() << app.err();
  EXPECT_NE((app.out() + app.err()).find("kind=compute_thumbnail"), std::string::npos) << app.out() << app.err();
  server_.queue({{"kind", {{"kind", "request.project.create"}}}});
  EXPECT_TRUE(watch(app, [](const PageStore& page) { return page.store->root.projects.size() == 2; }))
      << app.out() << app.err();
  made = bundles(home);
  ASSERT_EQ(made.size(), 2u);
  for (const auto& folder : made) EXPECT_TRUE(fs::is_regular_file(folder / "project.tvproj")) << folder;

  // It holds a few dozen of them at most, and never ran out of descriptors.
  bool bounded = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !bounded && std::chrono::steady_clock::now() < end;) {
    bounded = closed_by_peer(idle) >= kIdle - 96;
    if (!bounded) app.wait_until([](const std::string&, const std::string&) { return false; }, 10ms);
  }
  EXPECT_TRUE(bounded) << closed_by_peer(idle) << " of " << kIdle << " closed";
  EXPECT_EQ((app.out() + app.err()).find("Too many open files"), std::string::npos) << app.out() << app.err();
  for (int fd : idle) ::close(fd);
  close_main_window(app);
}

// The page asks to show a scene that the project does not hold: the shown scene stays.
TEST_F(ProjectExeTest, AnActiveSceneUpdateOfAnUnknownSceneChangesNothing) {
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  const std::string id = created_project(app);
  ASSERT_FALSE(id.empty());
  const json project_scope = {{"kind", "Project"}, {"project_id", id}};
  auto create = [&](const std::string& scene_id, json extra) {
    tavmir_store::Scene scene;
    scene.id = scene_id;
    scene.seq = tavmir_store_core::sequence::LSeq::first().after();
    json kind = {{"kind", "project.scene.create"}};
    tavmir_serde::to_value(scene, kind["scene"]);
    kind.update(extra);
    server_.queue({{"kind", std::move(kind)}, {"scope", project_scope}});
  };
  create("scene-1", json::object());
  server_.queue({{"kind", {{"kind", "project.active_scene.update"}}},
                 {"scope", {{"kind", "Scene"}, {"project_id", id}, {"scene_id", "no-such-scene"}}}});
  // Applied after the update: once it is there, the update has been handled.
  create("scene-2", {{"after", "scene-1"}, {"prevent_focus", true}});
  std::optional<std::string> active;
  EXPECT_TRUE(watch(app, [&](const PageStore& page) {
    const auto& project = page.store->root.projects.at(id);
    active = project.active_scene;
    return project.scenes.contains("scene-2");
  })) << app.out() << app.err();
  EXPECT_EQ(active, std::optional<std::string>("scene-1"));
  EXPECT_NE((app.out() + app.err()).find("Received active scene update, but scene was not found no-such-scene"),
            std::string::npos)
      << app.out() << app.err();
  close_main_window(app);
}

}  // namespace project_exe_test
