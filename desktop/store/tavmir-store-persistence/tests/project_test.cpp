/*
 * Checks how project files are opened, migrated, saved and loaded by going round the library: one
 * half of a trip uses direct SQL on the file, the other goes through open_project, save_project
 * and load_project. The expected strings pin exact JSON, column order and error messages, so a
 * change in the stored format shows up as a failing comparison. Random projects come from fixed
 * seeds, which makes a failure repeatable. The crash test at the end starts this same binary as a
 * child; the two share only a path in an environment variable, a printed word and projects built
 * from equal seeds.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <thread>

#include "support.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/media_times.hpp"
#include "tavmir_store_persistence/project.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/child.hpp"

namespace project_test {

using namespace persistence_test;
namespace st = tavmir_store;
namespace project = tavmir_store_persistence::project;
using tavmir_test_support::TempDir;

TEST(ProjectDatabase, ANewFileGetsTwelveMigrationsAndSevenTables) {
  TempDir dir;
  auto path = dir / "project.tvproj";
  auto db = open_project(path);
  EXPECT_EQ(db.path, path);
  // Migration ids start at 0, so twelve statements end at id 11. The query result is plain text,
  // with a newline after each row and, further down, a bar between columns.
  EXPECT_EQ(query(path, "SELECT group_concat(id) FROM _tavmir_migrations"), "0,1,2,3,4,5,6,7,8,9,10,11\n");
  // Eight names are expected: the seven project tables and the table that records the migrations.
  // It sorts first because an underscore comes before the lower-case letters.
  EXPECT_EQ(query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "_tavmir_migrations\nclips\nmedias\nproject_sources\nprojects\nscene_timeline_segments\nscenes\ntakes\n");
  // The order of the columns matters as well as their names: tests below insert rows by position,
  // without a column list, so a moved column would put their values in the wrong place.
  EXPECT_EQ(query(path, "SELECT group_concat(name) FROM pragma_table_info('project_sources')"),
            "id,project_id,name,kind,seq,enabled,preferred_source_affinities,preferred_source_configuration\n");
  EXPECT_EQ(query(path, "SELECT group_concat(name) FROM pragma_table_info('medias')"),
            "id,project_id,kind,status,source,project_source,duration,transcription_status,hidden_cursor\n");
}

// Opening reads before it writes: a file that is not a project database is refused and
// left byte for byte as it was, whatever made it.
TEST(ProjectDatabase, FilesThatAreNoProjectDatabaseAreRefusedUntouched) {
  TempDir dir;
  // This database lives in the outer directory, so it outlasts the directory made for each case
  // and can be the target of the symbolic link case.
  const auto bookmarks = dir / "places.sqlite";
  query(bookmarks, "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, title TEXT); "
                   "INSERT INTO moz_bookmarks (title) VALUES ('home');");
  struct Case {
    const char* name;
    // Called with a path where nothing exists yet; it must leave a file or link there.
    std::function<void(const std::filesystem::path&)> make;
    // The tail of the expected message, after the path. It differs by how far the checks got:
    // SQLite takes a file of zero bytes for a database without tables, while 4096 letters fail as
    // no database at all.
    std::string why;
  };
  const std::vector<Case> cases = {
      {"empty file", [](const auto& p) { tavmir_test_support::write_file(p, ""); }, "it holds no tables"},
      {"text", [](const auto& p) { tavmir_test_support::write_file(p, std::string(4096, 'x')); },
       "file is not a database"},
      {"another program's database", [](const auto& p) { query(p, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"); },
       "it has no migrations table"},
      {"a link to another program's database", [&](const auto& p) { std::filesystem::create_symlink(bookmarks, p); },
       "it has no migrations table"},
      {"a project database with a table of another program",
       [](const auto& p) {
         open_project(p);
         query(p, "CREATE TABLE moz_places (id INTEGER PRIMARY KEY)");
       },
       "its table \"moz_places\" is made by none of its migrations"},
      {"a project database short of a column",
       [](const auto& p) {
         open_project(p);
         // Dropping the column leaves the rows of the migrations table as they were, so the
         // recorded list still looks complete and only a comparison of the real columns can notice
         // the difference.
         query(p, "ALTER TABLE medias DROP COLUMN hidden_cursor");
       },
       "the columns of its table \"medias\" are not those its migrations make"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    const auto path = case_dir / "project.tvproj";
    c.make(path);
    const auto before = tavmir_test_support::read_file(path);
    // Read in every case, though it matters most for the link: a write through the link would
    // change this file.
    const auto bookmarks_before = tavmir_test_support::read_file(bookmarks);
    // Leave to create covers a missing file only. It must not turn a foreign file that exists into
    // an acceptable one, so both values have to give the same refusal.
    for (bool create : {false, true}) {
      try {
        run(project::open_database(path, create));
        // Reached only if the open did not throw. ADD_FAILURE records the failure and goes on, so
        // the byte comparisons after the loop still run.
        ADD_FAILURE() << "opened";
      } catch (const tavmir::Error& e) {
        EXPECT_EQ(e.alternate_form(), "Not a project database: " + path.string() + ": " + c.why);
      }
    }
    EXPECT_EQ(tavmir_test_support::read_file(path), before);
    EXPECT_EQ(tavmir_test_support::read_file(bookmarks), bookmarks_before);
    // A leftover rollback journal would show that a write transaction had been started beside the
    // refused file.
    EXPECT_EQ(std::filesystem::exists(case_dir / "project.tvproj-journal"), false);
  }
  // Without leave to create, a missing file is an error and stays missing.
  EXPECT_NE(error_of([&] { run(project::open_database(dir / "missing.tvproj", false)); }), "no error");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.tvproj"));
}

// A file of the version whose list ended at statement 6, made by the sqlite3 command.
TEST(ProjectDatabase, AnOlderFileIsUpgradedInPlace) {
  TempDir dir;
  auto path = dir / "project.tvproj";
  // The old file is built from the current list, so its first seven statements, 0 to 6, must stay
  // as they are for files already made with them to match.
  const auto list = project::migrations();
  std::string script = "CREATE TABLE _tavmir_migrations (id INTEGER PRIMARY KEY, sql TEXT NOT NULL);\n";
  for (int k = 0; k <= 6; ++k) {
    script += list[static_cast<std::size_t>(k)] + ";\n";
    std::string quoted;
    // Doubles each single quote, as an SQL string literal needs: a statement holding 'x' is stored
    // through ''x''. The table then records exactly the text that was run.
    for (char c : list[static_cast<std::size_t>(k)]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    script += "INSERT INTO _tavmir_migrations (id, sql) VALUES (" + std::to_string(k) + ", '" + quoted + "');\n";
  }
  // These rows fit the old shape of the tables: project_sources takes seven values here and medias
  // seven, against eight and nine columns after the upgrade. The value 'old-device' sits in a
  // column that the upgraded table no longer has.
  script +=
      "INSERT INTO projects VALUES ('p', 'Old');\n"
      "INSERT INTO project_sources VALUES ('ps', 'p', 'Cam', '{\"kind\":\"Camera\"}', 'O', 'old-device', 1);\n"
      "INSERT INTO medias VALUES ('m', 'p', '{\"kind\":\"Video\"}', '{\"kind\":\"Ready\"}', 'src', 'ps', 2.5);\n";
  query(path, script);

  auto db = open_project(path);
  // Seven rows were there before, so the open ran and recorded the five that were missing, ids 7
  // to 11.
  EXPECT_EQ(query(path, "SELECT count(*) FROM _tavmir_migrations"), "12\n");
  EXPECT_EQ(query(path, "SELECT group_concat(name) FROM pragma_table_info('project_sources')"),
            "id,project_id,name,kind,seq,enabled,preferred_source_affinities,preferred_source_configuration\n");
  // Columns added by the upgrade hold NULL in rows that existed before it; quote() makes that
  // visible, as the plain output of NULL would be empty.
  EXPECT_EQ(query(path, "SELECT quote(transcription_status), quote(hidden_cursor) FROM medias"), "NULL|NULL\n");
  auto loaded = load_project(db);
  EXPECT_EQ(loaded.name, "Old");
  const auto& source = loaded.sources.at("ps");
  EXPECT_TRUE(source.preferred_source_affinities.empty());
  EXPECT_FALSE(source.preferred_source_configuration);
  // The 1 given as the last old value must still be found under enabled, although the column
  // before it went away.
  EXPECT_TRUE(source.enabled);
  EXPECT_EQ(loaded.medias.at("m").duration, 2.5);
  EXPECT_FALSE(loaded.medias.at("m").hidden_cursor);
}

TEST(ProjectDatabase, RandomProjectsRoundTripLosslessly) {
  TempDir dir;
  auto db = open_project(dir / "project.tvproj");
  std::mt19937 rng(20261217);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // The second argument runs through 1, 2, 3, 4 and starts again, so a larger project is
    // followed by a smaller one in the same file. Rows left over from the larger save would then
    // show up in the next load.
    const auto p = random_project(rng, 1 + round % 4, 8);
    save_project(db, p);
    const auto loaded = load_project(db);
    // The text comparison comes first because it prints both projects when they differ; the
    // equality check after it also covers what the text might not show.
    EXPECT_EQ(tavmir_serde::to_text(loaded), tavmir_serde::to_text(p));
    EXPECT_TRUE(loaded == p);
  }
  // The last save replaced every earlier one.
  EXPECT_EQ(query(dir / "project.tvproj", "SELECT count(*) FROM projects"), "1\n");
}

TEST(ProjectDatabase, TheSaveWritesTheColumnsAsTheFormatSays) {
  TempDir dir;
  auto path = dir / "project.tvproj";
  auto db = open_project(path);
  // Rows of an unrelated project are planted first. The save has to remove them too, since a file
  // holds one project: the query after it finds only p and s.
  query(path, "INSERT INTO projects VALUES ('other', 'x'); INSERT INTO scenes VALUES ('gone', 'other', 'O', NULL, NULL);");
  st::Project p{};
  p.id = "p";
  p.name = "Name";
  st::Scene scene{};
  scene.id = "s";
  scene.seq.value = "O";
  st::SceneTimelineSegment layout{};
  layout.id = "l";
  layout.kind = st::SceneTimelineSegmentKind::Layout{
      st::LayoutKind::ScreenWithCameraCorner{st::LayoutSource{st::VideoContentKind::Screen, 1}, std::nullopt}};
  layout.edited = true;
  scene.timeline.segments.emplace("l", layout);
  st::SceneTimelineSegment zoom{};
  zoom.id = "z";
  zoom.kind = st::SceneTimelineSegmentKind::ScreenZoom{st::ScreenZoom{2.0, st::ScreenZoomFocusPoint::Cursor{}}};
  scene.timeline.segments.emplace("z", zoom);
  // The map key differs from the id on purpose. The row is expected under "s", so the id comes
  // from the scene itself and not from its key.
  p.scenes.emplace("key-differs-from-id", scene);
  st::ProjectSource source{};
  source.id = "ps";
  source.kind = st::SourceKind::Screen{true};
  // A configuration that is present but has no region must be stored as an object with a null
  // region, not as a NULL column, or the two states could not be told apart on loading.
  source.preferred_source_configuration = st::SourceConfiguration::Screen{std::nullopt};
  p.sources.emplace("ps", source);
  st::Media media{};
  media.id = "m";
  media.status = st::MediaStatus::Recovering{0.5};
  media.transcription_status = st::TranscriptionStatus::Pending{std::nullopt};
  media.hidden_cursor = false;
  p.medias.emplace("m", media);
  save_project(db, p);

  EXPECT_EQ(query(path, "SELECT id FROM projects; SELECT id, quote(name), quote(script) FROM scenes"), "p\ns|NULL|NULL\n");
  // The stored layout carries more keys than the state sets here, such as screen_position and
  // camera_radius, and they are written as null. Leaving them out would change the stored format.
  EXPECT_EQ(query(path, "SELECT kind, edited, quote(segment_group) FROM scene_timeline_segments WHERE id = 'l'"),
            "{\"kind\":\"Layout\",\"layout_kind\":{\"kind\":\"ScreenWithCameraCorner\",\"screen_source\":"
            "{\"content_kind\":{\"kind\":\"Screen\"},\"layer_index\":1},\"camera_source\":null,\"screen_position\":null,"
            "\"screen_size\":null,\"screen_radius\":null,\"camera_corner\":null,\"camera_position\":null,"
            "\"camera_size\":null,\"camera_radius\":null}}|1|NULL\n");
  EXPECT_EQ(query(path, "SELECT kind FROM scene_timeline_segments WHERE id = 'z'"),
            "{\"kind\":\"ScreenZoom\",\"screen_zoom\":{\"kind\":\"PersistedScreenZoom\",\"zoom_factor\":2.0,"
            "\"focus_point\":{\"kind\":\"Cursor\"}}}\n");
  EXPECT_EQ(query(path, "SELECT kind, enabled, preferred_source_affinities, preferred_source_configuration FROM project_sources"),
            "{\"kind\":\"Screen\",\"is_window\":true}|0|[]|{\"kind\":\"Screen\",\"region\":null}\n");
  EXPECT_EQ(query(path, "SELECT kind, status, quote(duration), transcription_status, hidden_cursor FROM medias"),
            "{\"kind\":\"Video\"}|{\"kind\":\"Recovering\",\"progress\":0.5}|NULL|{\"kind\":\"Pending\",\"progress\":null}|0\n");
}

TEST(ProjectDatabase, NullColumnsReadAsTheFormatSays) {
  TempDir dir;
  auto path = dir / "project.tvproj";
  auto db = open_project(path);
  // Most optional columns are NULL, and a few hold unusual but accepted values: the take 'orphan'
  // names a scene that does not exist, hidden_cursor is 2, and a source kind is written as an
  // array instead of an object.
  query(path,
        "INSERT INTO projects VALUES ('p', NULL);"
        "INSERT INTO scenes VALUES ('s', 'p', NULL, NULL, NULL);"
        "INSERT INTO takes VALUES ('t', 's', NULL, NULL, NULL);"
        "INSERT INTO takes VALUES ('orphan', 'nowhere', NULL, 1.0, NULL);"
        "INSERT INTO clips VALUES ('c', 't', NULL, NULL, NULL, NULL);"
        "INSERT INTO scene_timeline_segments VALUES ('g', 's', NULL, NULL, NULL, NULL,"
        " '{\"kind\":\"Layout\",\"layout_kind\":{\"kind\":\"CameraFullscreen\",\"camera_source\":{\"layer_index\":4},"
        " \"camera_position\":{\"anchor\":{\"kind\":\"TopLeft\"},\"x\":1,\"y\":2},\"camera_size\":{\"width\":3,\"height\":4},"
        " \"camera_radius\":9}}', NULL, NULL);"
        "INSERT INTO medias VALUES ('m', 'p', '{\"kind\":\"Audio\"}', '{\"kind\":\"Ready\"}', NULL, NULL, NULL, NULL, 2);"
        "INSERT INTO project_sources VALUES ('ps', 'p', NULL, '[\"Screen\", false]', NULL, NULL, NULL, NULL);");
  const auto p = load_project(db);
  EXPECT_EQ(p.name, "");
  const auto& scene = p.scenes.at("s");
  EXPECT_EQ(scene.seq.value, "");
  EXPECT_FALSE(scene.name);
  EXPECT_FALSE(scene.script);
  // Only 't' arrives; the orphan take is left out and does not fail the load.
  ASSERT_EQ(scene.takes.size(), 1u);
  const auto& take = scene.takes.at("t");
  // NULL reads in two ways: a field that must have a value gets zero or empty text, as started_at
  // does, while an optional one such as ended_at stays unset.
  EXPECT_EQ(take.started_at, 0.0);
  EXPECT_FALSE(take.ended_at);
  const auto& clip = take.clips.at("c");
  EXPECT_EQ(clip.media, "");
  EXPECT_EQ(clip.start_offset, 0.0);
  EXPECT_FALSE(clip.duration);
  const auto& segment = scene.timeline.segments.at("g");
  EXPECT_EQ(segment.start, 0.0);
  EXPECT_FALSE(segment.edited);
  EXPECT_EQ(segment.order, 0);
  // Only the sources of a stored layout reach the state.
  EXPECT_EQ(tavmir_serde::to_text(segment.kind),
            "{\"kind\":\"Layout\",\"layout_kind\":{\"kind\":\"CameraFullscreen\",\"camera_source\":{\"content_kind\":null,"
            "\"layer_index\":4}}}");
  const auto& media = p.medias.at("m");
  // Any stored number but 0 should count as true, which the 2 in the row stands for; NULL, by
  // contrast, leaves the field unset, as the upgrade test shows.
  EXPECT_EQ(media.hidden_cursor, true);
  EXPECT_FALSE(media.transcription_status);
  EXPECT_FALSE(media.duration);
  const auto& source = p.sources.at("ps");
  EXPECT_FALSE(source.enabled);
  EXPECT_TRUE(source.preferred_source_affinities.empty());
  // The array form puts the variant name first and its fields after it in order, so ["Screen",
  // false] loads as a Screen whose is_window is false.
  EXPECT_EQ(tavmir_serde::to_text(source.kind), "{\"kind\":\"Screen\",\"is_window\":false}");
}

// A file of an earlier version, or edited by hand, may hold durations, offsets and places
// that no recording can have: it opens without them, such a media as an error that says
// why, and every repair is logged.
TEST(ProjectDatabase, TimesThatNoRecordingCanHaveOpenRepaired) {
  TempDir dir;
  auto path = dir / "project.tvproj";
  auto db = open_project(path);
  const std::string video = "'{\"kind\":\"Video\"}', '{\"kind\":\"Ready\"}', 'src', 'ps'";
  const std::string layout = "'{\"kind\":\"Layout\",\"layout_kind\":null}'";
  // The values lie on both sides of the limits: -5 and 1e300 are finite but out of range, 1e999
  // overflows to infinity when SQLite reads it, and 0, 0.25 and 12.5 are valid and must come
  // through unchanged.
  query(path,
        "INSERT INTO projects VALUES ('p', 'n');"
        "INSERT INTO scenes VALUES ('s', 'p', 'a', NULL, NULL);"
        "INSERT INTO takes VALUES ('t', 's', NULL, 1.0, 2.0);"
        "INSERT INTO clips VALUES ('early', 't', 'm1', 'src', -3600, NULL);"
        "INSERT INTO clips VALUES ('far', 't', 'm2', 'src', 1e300, -1e300);"
        "INSERT INTO clips VALUES ('fine', 't', 'm4', 'src', 0.25, 12.5);"
        "INSERT INTO medias VALUES ('m1', 'p', " + video + ", -5, NULL, NULL);"
        "INSERT INTO medias VALUES ('m2', 'p', " + video + ", 1e300, NULL, NULL);"
        "INSERT INTO medias VALUES ('m3', 'p', " + video + ", 1e999, NULL, NULL);"
        "INSERT INTO medias VALUES ('m4', 'p', " + video + ", 0, NULL, NULL);"
        "INSERT INTO scene_timeline_segments VALUES ('g1', 's', 0, -5, 0, NULL, " + layout + ", 0, 1);"
        "INSERT INTO scene_timeline_segments VALUES ('g2', 's', 1e300, 1e999, 0, NULL, " + layout + ", 0, 1);"
        "INSERT INTO scene_timeline_segments VALUES ('g3', 's', -2, 3, 0, NULL, " + layout + ", 0, 1);");
  // Must exist before the load, as the repairs are logged while the project is being read.
  tavmir_test_log::Capture capture;
  const auto p = load_project(db);

  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [id, duration] : std::vector<std::pair<std::string, double>>{{"m1", -5}, {"m2", 1e300}, {"m3", inf}}) {
    const auto& media = p.medias.at(id);
    // The stored status was Ready, so it is replaced, not kept beside the error. The message names
    // the media and the refused value, which is why the table above repeats each duration.
    EXPECT_EQ(media.status, st::MediaStatus{st::MediaStatus::Error{st::impossible_media_time("duration of media " + id, duration)}});
    EXPECT_FALSE(media.duration) << id;
  }
  EXPECT_EQ(tavmir_serde::to_text(p.medias.at("m1").status),
            "{\"kind\":\"Error\",\"error\":\"The duration of media m1 is -5 s, which no recording can have (0 to 604800 s)\"}");
  EXPECT_EQ(p.medias.at("m4").status, st::MediaStatus{st::MediaStatus::Ready{}});
  // Zero is the lower end of the allowed range and is no reason for a repair.
  EXPECT_EQ(p.medias.at("m4").duration, 0.0);
  const auto& clips = p.scenes.at("s").takes.at("t").clips;
  EXPECT_EQ(clips.at("early").start_offset, 0.0);
  EXPECT_EQ(clips.at("far").start_offset, 0.0);
  EXPECT_FALSE(clips.at("far").duration);
  EXPECT_EQ(clips.at("fine").start_offset, 0.25);
  EXPECT_EQ(clips.at("fine").duration, 12.5);
  const auto& segments = p.scenes.at("s").timeline.segments;
  EXPECT_EQ(segments.at("g1").duration, 0.0);
  EXPECT_EQ(segments.at("g2").start, 0.0);
  EXPECT_EQ(segments.at("g2").duration, 0.0);
  // A segment may start before zero, unlike a clip offset: -2 stays, while the infinite duration
  // and the start of 1e300 in g2 became 0.
  EXPECT_EQ(segments.at("g3").start, -2.0);
  EXPECT_EQ(segments.at("g3").duration, 3.0);
  std::size_t repairs = 0;
  for (const auto& line : capture.records()) {
    if (line.level == tavmir_log::Level::Warn && line.message.starts_with("Repaired project p: The ")) ++repairs;
  }
  // One warning per repaired value, not per row: three media durations, the offset of 'early',
  // offset and duration of 'far', the duration of g1, and start and duration of g2 make 3 + 1 + 2
  // + 1 + 2 = 9.
  EXPECT_EQ(repairs, 9u);
}

// Project files come from other people: every bad column fails the whole load with the
// reader's message.
TEST(ProjectDatabase, BadColumnsFailTheLoad) {
  struct Case {
    const char* name;
    std::string sql;
    std::string error;
  };
  // The 20000 levels are never closed. The reader has to stop at its recursion limit on the way
  // down; one without a limit could exhaust the stack before it met the missing end.
  std::string deep = "{\"selection\":null,\"content\":[";
  for (int i = 0; i < 20000; ++i) deep += "{\"type\":\"quote\",\"content\":[";
  // Gives the column in the expected message: 8 characters for the opening bracket and "Video",
  // 200000 times 2 for the elements and 1 for the closing bracket make 400009. The error counts
  // the 200000 elements after the variant name.
  std::string huge = "[\"Video\"";
  for (int i = 0; i < 200000; ++i) huge += ",1";
  huge += "]";
  const std::vector<Case> cases = {
      {"no project", "DELETE FROM projects", "The project database holds no project"},
      {"no project id", "UPDATE projects SET id = NULL", "The project database holds a project without an id"},
      {"empty project id", "UPDATE projects SET id = ''", "The project database holds a project without an id"},
      {"script not json", "UPDATE scenes SET script = 'not json'", "expected ident at line 1 column 2"},
      {"numeric top-level tag", "UPDATE scene_timeline_segments SET kind = '{\"kind\":2}'",
       "invalid type: integer `2`, expected variant identifier at line 1 column 9"},
      {"trailing text", "UPDATE medias SET kind = '{\"kind\":\"Video\"} x'", "trailing characters at line 1 column 18"},
      {"deep nesting", "UPDATE scenes SET script = '" + deep + "'", "recursion limit exceeded"},
      {"huge array", "UPDATE medias SET kind = '" + huge + "'",
       "invalid length 200000, expected 0 elements in sequence at line 1 column 400009"},
      {"empty required json", "UPDATE medias SET status = NULL", "EOF while parsing a value at line 1 column 0"},
      {"not utf-8", "UPDATE projects SET name = CAST(x'ff' AS TEXT)",
       "error occurred while decoding column \"name\": invalid utf-8 sequence"},
      {"text in a REAL column", "UPDATE takes SET started_at = 'soon'",
       "error occurred while decoding column \"started_at\": mismatched types; f64 is not compatible with SQL type TEXT"},
      {"fraction in an INTEGER column", "UPDATE scene_timeline_segments SET segment_order = 1.5",
       "error occurred while decoding column \"segment_order\": mismatched types; i32 is not compatible with SQL type REAL"},
      {"unknown variant", "UPDATE project_sources SET kind = '{\"kind\":\"Webcam\"}'",
       "unknown variant `Webcam`, expected one of `Camera`, `Microphone`, `Screen` at line 1 column 16"},
  };
  std::mt19937 rng(7);
  auto p = random_project(rng, 1, 4);
  // An UPDATE that matches no row changes nothing and the load would succeed, so a take is added
  // by hand for the started_at case.
  st::Take take{};
  take.id = "t";
  p.scenes.begin()->second.takes.emplace("t", take);
  p.scenes.begin()->second.script = tavmir_rich_text::RichText{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case keeps the damage of one edit from reaching the next.
    TempDir dir;
    auto path = dir / "project.tvproj";
    auto db = open_project(path);
    save_project(db, p);
    tavmir_test_support::write_file(dir / "edit.sql", c.sql + ";\n");
    // The statement is fed through standard input because the huge array is over 400000 characters
    // long, more than Linux accepts as a single command argument.
    auto r = tavmir_test_support::run({"sh", "-c", "sqlite3 '" + path.string() + "' < '" + (dir / "edit.sql").string() + "'"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto error = error_of([&] { load_project(db); });
    // Only the start of the message is compared, since some expected texts leave out the rest,
    // such as the position after "recursion limit exceeded". A message shorter than expected still
    // fails.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
}

TEST(ProjectDatabase, AFailedSaveLeavesTheFileAsItWas) {
  TempDir dir;
  auto path = dir / "project.tvproj";
  auto db = open_project(path);
  std::mt19937 rng(11);
  const auto before = random_project(rng, 2, 3);
  save_project(db, before);
  const auto bytes = tavmir_test_support::read_file(path);

  struct Case {
    const char* name;
    std::function<void(st::Project&)> change;
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"a take id in two scenes",
       [](st::Project& p) {
         st::Take take{};
         take.id = "twice";
         // The same id goes into both scenes. Each scene's map accepts it, so the clash appears
         // only in the database, where take ids are unique across the whole table.
         for (auto& [id, scene] : p.scenes) scene.takes.emplace("twice", take);
       },
       "error returned from database: (code: 1555) UNIQUE constraint failed: takes.id"},
      {"a NaN start",
       [&](st::Project& p) {
         st::Take take{};
         take.id = "t";
         // SQLite stores a NaN as NULL, and a NULL start loads as 0, so without a check the save
         // would succeed and change the value silently.
         take.started_at = nan;
         p.scenes.begin()->second.takes.emplace("t", take);
       },
       "Take t: started_at is not a finite number (nan)"},
      {"an infinite clip start",
       [&](st::Project& p) {
         st::SceneTimelineSegment segment{};
         segment.id = "g";
         // This number is stored inside the JSON of the kind column, where neither infinity nor
         // NaN can be written, so values within JSON need the same check as plain columns.
         segment.kind = st::SceneTimelineSegmentKind::VideoClip{"s", "t", "c", inf, std::nullopt, std::nullopt};
         p.scenes.begin()->second.timeline.segments.emplace("g", segment);
       },
       "SceneTimelineSegment g: kind.clip_start is not a finite number (inf)"},
      {"a NaN progress at the last media",
       [&](st::Project& p) {
         st::Media media{};
         media.id = "zzz";
         media.status = st::MediaStatus::Recovering{nan};
         p.medias.emplace("zzz", media);
       },
       "Media zzz: status.progress is not a finite number (nan)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so errors do not add up and the message belongs to one
    // change.
    auto changed = before;
    c.change(changed);
    EXPECT_EQ(error_of([&] { save_project(db, changed); }), c.error);
    // Compares the bytes and not just the loaded project, so a partial write that happens to load
    // alike is caught too.
    EXPECT_EQ(tavmir_test_support::read_file(path), bytes);
  }
  // Loads through the handle that has just failed four saves, which also shows that it is still
  // usable and not stuck in an open transaction.
  EXPECT_TRUE(load_project(db) == before);
}

// ---------------------------------------------------------------------------------------
// Crash safety: a child saves two large projects in turn until it is killed; the file
// always opens with one of them. More rounds with TAVMIR_CRASH_ROUNDS.

st::Project crash_project(int which) {
  // The seed depends only on the argument, so parent and child build equal projects without
  // passing them on. The two differ in seed and size but share one id, so each save replaces the
  // other project.
  std::mt19937 rng(static_cast<unsigned>(100 + which));
  auto p = random_project(rng, 40 + which * 10, 12);
  p.id = "crash";
  return p;
}

// Disabled: run only as the child of the crash test (--gtest_also_run_disabled_tests).
TEST(CrashChild, DISABLED_SavesUntilKilled) {
  const char* path = std::getenv("TAVMIR_CRASH_CHILD_DB");
  // Without the variable there is no database to write and no parent to end the loop, so a plain
  // run that includes disabled tests skips here.
  if (path == nullptr) GTEST_SKIP() << "run by the crash test";
  auto db = open_project(path);
  const st::Project projects[] = {crash_project(0), crash_project(1)};
  for (int n = 0;; ++n) {
    save_project(db, projects[n % 2]);
    // std::endl flushes, which matters because output to a pipe is otherwise buffered and the
    // parent would wait for a word that had not been sent.
    std::cout << "saved" << std::endl;
  }
}

TEST(ProjectDatabase, AKilledSaveLeavesTheOldOrTheNewProject) {
  TempDir dir;
  auto path = dir / "project.tvproj";
  const std::string a = tavmir_serde::to_text(crash_project(0));
  const std::string b = tavmir_serde::to_text(crash_project(1));
  int rounds = 4;
  // std::atoi gives 0 for text that is no number, and the lower bound turns that or a negative
  // value into one round, so the test never passes without a kill.
  if (const char* env = std::getenv("TAVMIR_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  std::mt19937 rng(3);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    {
      // /proc/self/exe is the running test binary, so the child has the same code and the same
      // crash_project. The disabled flag is needed for the filter to select a runnable test.
      tavmir_test_support::Child child({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=CrashChild.DISABLED_SavesUntilKilled"},
                                       {{"TAVMIR_CRASH_CHILD_DB", path.string()}});
      // Waits for one complete save. Killed earlier in the first round, the child could leave a
      // file without any project, and the load below would fail for that reason alone.
      ASSERT_TRUE(child.wait_for_out("saved", std::chrono::seconds(60))) << child.err();
      // A delay of 0 to 149 ms lets the kills land at different points of the saves. SIGKILL
      // cannot be caught, so the child gets no chance to clean up.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
      child.kill(SIGKILL);
      // Proves that the signal ended the child; one that had stopped by itself would not have
      // tested an interrupted save.
      EXPECT_EQ(child.wait().signal, SIGKILL);
    }
    // The child has been waited for by now, so nothing else writes to the file. A journal left by
    // the killed save is rolled back by SQLite when the file is next read, and the next round
    // carries on with the same file.
    auto db = open_project(path);
    const auto text = tavmir_serde::to_text(load_project(db));
    // Either project is right, as the kill may fall before or after a commit; a mixture of the two
    // would match neither text.
    EXPECT_TRUE(text == a || text == b);
  }
}

}  // namespace project_test
