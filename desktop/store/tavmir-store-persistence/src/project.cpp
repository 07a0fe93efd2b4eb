#include "tavmir_store_persistence/project.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "json_column.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/convert.hpp"
#include "tavmir_store_persistence/persisted.hpp"

namespace tavmir_store_persistence::project {

namespace {

namespace st = tavmir_store;
using tavmir_sqlite_manager::params;
using tavmir_sqlite_manager::Row;
using detail::decode;
using detail::encode;

constexpr const char* kSelectProject = "SELECT id, name FROM projects";
constexpr const char* kSelectScenes = "SELECT id, seq, name, script FROM scenes WHERE project_id = ?";
// The children are read whole, table by table, and sorted to their parents in memory: a
// query per parent would scan the table once per scene (there is no index but the key).
constexpr const char* kSelectTakes = "SELECT id, scene_id, name, started_at, ended_at FROM takes";
constexpr const char* kSelectClips = "SELECT id, take_id, media, source, start_offset, duration FROM clips";
constexpr const char* kSelectSegments =
    "SELECT id, scene_id, start, duration, edited, segment_group, kind, segment_order, created_at FROM "
    "scene_timeline_segments";
constexpr const char* kSelectMedias =
    "SELECT id, kind, status, source, project_source, duration, transcription_status, hidden_cursor FROM medias "
    "WHERE project_id = ?";
constexpr const char* kSelectSources =
    "SELECT id, name, kind, seq, enabled, preferred_source_affinities, preferred_source_configuration FROM "
    "project_sources WHERE project_id = ?";

constexpr std::array<const char*, 7> kDeletes = {
    "DELETE FROM projects",      "DELETE FROM scenes", "DELETE FROM takes",          "DELETE FROM clips",
    "DELETE FROM scene_timeline_segments", "DELETE FROM medias", "DELETE FROM project_sources",
};
constexpr const char* kInsertProject = "INSERT INTO projects (id, name) VALUES (?, ?)";
constexpr const char* kInsertScene = "INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertTake =
    "INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertClip =
    "INSERT INTO clips (id, take_id, media, source, start_offset, duration) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertSegment =
    "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, segment_group, kind, segment_order, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertSource =
    "INSERT INTO project_sources (id, project_id, name, kind, seq, enabled, preferred_source_affinities, "
    "preferred_source_configuration) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertMedia =
    "INSERT INTO medias (id, project_id, kind, status, source, project_source, duration, transcription_status, "
    "hidden_cursor) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Entries replace one already present under the same id: of two rows with one id, the
// later wins.
template <class Map, class V>
void put(Map& map, V&& value) {
  std::string id = value.id;
  map.insert_or_assign(std::move(id), std::forward<V>(value));
}

// ---------------------------------------------------------------------------------------
// Rows to records

st::Scene scene_of(const Row& row) {
  st::Scene scene{};
  scene.id = row.text("id");
  scene.seq.value = row.text("seq");
  scene.name = row.optional_text("name");
  if (auto script = row.optional_text("script")) scene.script = decode<tavmir_rich_text::RichText>(*script);
  return scene;
}

st::Take take_of(const Row& row) {
  st::Take take{};
  take.id = row.text("id");
  take.name = row.optional_text("name");
  take.started_at = row.f64("started_at");
  take.ended_at = row.optional_f64("ended_at");
  return take;
}

st::Clip clip_of(const Row& row) {
  st::Clip clip{};
  clip.id = row.text("id");
  clip.media = row.text("media");
  clip.source = row.text("source");
  clip.start_offset = row.f64("start_offset");
  clip.duration = row.optional_f64("duration");
  return clip;
}

st::SceneTimelineSegment segment_of(const Row& row) {
  st::SceneTimelineSegment segment{};
  segment.id = row.text("id");
  segment.start = row.f64("start");
  segment.duration = row.f64("duration");
  segment.edited = row.boolean("edited");
  segment.group = row.optional_text("segment_group");
  const std::string kind = row.text("kind");
  segment.order = row.i32("segment_order");
  segment.created_at = row.f64("created_at");
  segment.kind = into_state(decode<PersistedSceneTimelineSegmentKind>(kind));
  return segment;
}

st::Media media_of(const Row& row) {
  st::Media media{};
  media.id = row.text("id");
  const std::string kind = row.text("kind");
  const std::string status = row.text("status");
  media.source = row.text("source");
  media.project_source = row.text("project_source");
  media.duration = row.optional_f64("duration");
  const auto transcription = row.optional_text("transcription_status");
  if (auto hidden = row.optional_i32("hidden_cursor")) media.hidden_cursor = *hidden != 0;
  media.kind = into_state(decode<PersistedMediaKind>(kind));
  media.status = into_state(decode<PersistedMediaStatus>(status));
  if (transcription) media.transcription_status = into_state(decode<PersistedTranscriptionStatus>(*transcription));
  return media;
}

st::ProjectSource source_of(const Row& row) {
  st::ProjectSource source{};
  source.id = row.text("id");
  source.name = row.text("name");
  const std::string kind = row.text("kind");
  source.seq.value = row.text("seq");
  source.enabled = row.boolean("enabled");
  source.kind = into_state(decode<PersistedSourceKind>(kind));
  if (auto affinities = row.optional_text("preferred_source_affinities")) {
    source.preferred_source_affinities = decode<std::vector<std::string>>(*affinities);
  }
  if (auto configuration = row.optional_text("preferred_source_configuration")) {
    source.preferred_source_configuration = into_state(decode<PersistedSourceConfiguration>(*configuration));
  }
  return source;
}

// ---------------------------------------------------------------------------------------
// Numbers a save refuses: a required number that is not finite has no JSON form and would
// come back from a REAL column as 0.0 or not at all, so the save fails instead of
// reporting success for a file that cannot hold the project.

void finite(double v, std::string_view record, const std::string& id, std::string_view field) {
  if (!std::isfinite(v)) {
    throw tavmir::Error(fmt::format("{} {}: {} is not a finite number ({})", record, id, field, v));
  }
}

void check(const st::SceneTimelineSegment& s) {
  finite(s.start, "SceneTimelineSegment", s.id, "start");
  finite(s.duration, "SceneTimelineSegment", s.id, "duration");
  finite(s.created_at, "SceneTimelineSegment", s.id, "created_at");
  if (const auto* v = std::get_if<st::SceneTimelineSegmentKind::VideoClip>(&s.kind.value)) {
    finite(v->clip_start, "SceneTimelineSegment", s.id, "kind.clip_start");
  } else if (const auto* a = std::get_if<st::SceneTimelineSegmentKind::AudioClip>(&s.kind.value)) {
    finite(a->clip_start, "SceneTimelineSegment", s.id, "kind.clip_start");
  } else if (const auto* z = std::get_if<st::SceneTimelineSegmentKind::ScreenZoom>(&s.kind.value)) {
    if (z->screen_zoom && z->screen_zoom->focus_point) {
      if (const auto* p = std::get_if<st::ScreenZoomFocusPoint::Position>(&z->screen_zoom->focus_point->value)) {
        finite(p->x_ratio, "SceneTimelineSegment", s.id, "kind.screen_zoom.focus_point.x_ratio");
        finite(p->y_ratio, "SceneTimelineSegment", s.id, "kind.screen_zoom.focus_point.y_ratio");
      }
    }
  }
}

void check(const st::Media& m) {
  if (const auto* r = std::get_if<st::MediaStatus::Recovering>(&m.status.value)) {
    finite(r->progress, "Media", m.id, "status.progress");
  }
  if (m.transcription_status) {
    if (const auto* s = std::get_if<st::TranscriptionStatus::Success>(&m.transcription_status->value)) {
      for (const auto& segment : s->transcription.segments) {
        for (const auto& token : segment.tokens) {
          finite(token.start, "Media", m.id, "transcription_status.transcription.segments.tokens.start");
          finite(token.end, "Media", m.id, "transcription_status.transcription.segments.tokens.end");
        }
      }
    }
  }
}

void check(const st::ProjectSource& s) {
  if (s.preferred_source_configuration) {
    if (const auto* c = std::get_if<st::SourceConfiguration::Camera>(&s.preferred_source_configuration->value)) {
      finite(c->framerate, "ProjectSource", s.id, "preferred_source_configuration.framerate");
    }
  }
}

}  // namespace

std::vector<std::string> migrations() {
  return {
      "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)",
      "CREATE TABLE scenes (id TEXT PRIMARY KEY, project_id TEXT, seq TEXT, name TEXT, script TEXT)",
      "CREATE TABLE takes (id TEXT PRIMARY KEY, scene_id TEXT, name TEXT, started_at REAL, ended_at REAL)",
      "CREATE TABLE clips (id TEXT PRIMARY KEY, take_id TEXT, media TEXT, source TEXT, start_offset REAL, duration REAL)",
      "CREATE TABLE medias (id TEXT PRIMARY KEY, project_id TEXT, kind TEXT, status TEXT, source TEXT, project_source "
      "TEXT, duration REAL)",
      "CREATE TABLE project_sources (id TEXT PRIMARY KEY, project_id TEXT, name TEXT, kind TEXT, seq TEXT, "
      "preferred_source TEXT, enabled INTEGER)",
      "CREATE TABLE scene_timeline_segments (id TEXT PRIMARY KEY, scene_id TEXT, start REAL, duration REAL, edited "
      "INTEGER, segment_group TEXT, kind TEXT, segment_order INTEGER, created_at REAL)",
      "ALTER TABLE medias ADD COLUMN transcription_status TEXT",
      "ALTER TABLE project_sources DROP COLUMN preferred_source",
      "ALTER TABLE project_sources ADD COLUMN preferred_source_affinities TEXT",
      "ALTER TABLE project_sources ADD COLUMN preferred_source_configuration TEXT",
      "ALTER TABLE medias ADD COLUMN hidden_cursor INTEGER",
  };
}

tavmir_async::Task<ProjectDatabase> open_database(std::filesystem::path path, bool create) {
  tavmir_sqlite_manager::OpenOptions options;
  options.create = create;
  options.only_ours = true;
  std::optional<tavmir_sqlite_manager::SqliteManager> manager;
  std::exception_ptr foreign;
  try {
    manager.emplace(co_await tavmir_sqlite_manager::SqliteManager::open(path, migrations(), options));
  } catch (const tavmir_sqlite_manager::ForeignDatabase&) {
    foreign = std::current_exception();
  }
  if (foreign) throw tavmir::Error::context_over(foreign, "Not a project database: " + path.string());
  ProjectDatabase database{std::move(path), std::move(*manager)};
  co_return database;
}

tavmir_async::Task<st::Project> load(tavmir_sqlite_manager::SqliteConnection& connection) {
  const auto project_row = co_await connection.fetch_optional(std::string(kSelectProject));
  if (!project_row) throw tavmir::Error("The project database holds no project");
  st::Project project{};
  // The id is the project's key everywhere: a row without one is no project to open.
  const auto id = project_row->optional_text("id");
  if (!id || id->empty()) throw tavmir::Error("The project database holds a project without an id");
  project.id = *id;
  project.name = project_row->text("name");

  // Children by the id of their parent, in the order the tables hold them.
  std::unordered_map<std::string, std::vector<st::Clip>> clips;
  const auto clip_rows = co_await connection.fetch_all(std::string(kSelectClips));
  for (const auto& row : clip_rows) {
    clips[row.text("take_id")].push_back(clip_of(row));
  }
  std::unordered_map<std::string, std::vector<st::Take>> takes;
  const auto take_rows = co_await connection.fetch_all(std::string(kSelectTakes));
  for (const auto& row : take_rows) {
    auto take = take_of(row);
    if (auto found = clips.find(take.id); found != clips.end()) {
      for (auto& clip : found->second) put(take.clips, std::move(clip));
      clips.erase(found);
    }
    takes[row.text("scene_id")].push_back(std::move(take));
  }
  std::unordered_map<std::string, std::vector<st::SceneTimelineSegment>> segments;
  const auto segment_rows = co_await connection.fetch_all(std::string(kSelectSegments));
  for (const auto& row : segment_rows) {
    segments[row.text("scene_id")].push_back(segment_of(row));
  }

  const auto scene_rows = co_await connection.fetch_all(std::string(kSelectScenes), params(project.id));
  for (const auto& scene_row : scene_rows) {
    auto scene = scene_of(scene_row);
    if (auto found = takes.find(scene.id); found != takes.end()) {
      for (auto& take : found->second) put(scene.takes, std::move(take));
      takes.erase(found);
    }
    if (auto found = segments.find(scene.id); found != segments.end()) {
      for (auto& segment : found->second) put(scene.timeline.segments, std::move(segment));
      segments.erase(found);
    }
    put(project.scenes, std::move(scene));
  }

  const auto media_rows = co_await connection.fetch_all(std::string(kSelectMedias), params(project.id));
  for (const auto& media_row : media_rows) put(project.medias, media_of(media_row));

  const auto source_rows = co_await connection.fetch_all(std::string(kSelectSources), params(project.id));
  for (const auto& source_row : source_rows) put(project.sources, source_of(source_row));
  co_return project;
}

tavmir_async::Task<void> save(const ProjectDatabase& database, const st::Project& project) {
  auto tx = co_await database.manager.begin();
  for (const char* sql : kDeletes) co_await tx.execute(std::string(sql));
  co_await tx.execute(std::string(kInsertProject), params(project.id, project.name));

  for (const auto& [scene_key, scene] : project.scenes) {
    std::optional<std::string> script;
    if (scene.script) script = encode(*scene.script);
    co_await tx.execute(std::string(kInsertScene), params(scene.id, project.id, scene.seq.value, scene.name, script));
    for (const auto& [take_key, take] : scene.takes) {
      finite(take.started_at, "Take", take.id, "started_at");
      co_await tx.execute(std::string(kInsertTake), params(take.id, scene.id, take.name, take.started_at, take.ended_at));
      for (const auto& [clip_key, clip] : take.clips) {
        finite(clip.start_offset, "Clip", clip.id, "start_offset");
        co_await tx.execute(std::string(kInsertClip),
                            params(clip.id, take.id, clip.media, clip.source, clip.start_offset, clip.duration));
      }
    }
    for (const auto& [segment_key, segment] : scene.timeline.segments) {
      check(segment);
      std::string kind = encode(from_state(segment.kind));
      co_await tx.execute(std::string(kInsertSegment),
                          params(segment.id, scene.id, segment.start, segment.duration, segment.edited, segment.group,
                                 std::move(kind), segment.order, segment.created_at));
    }
  }

  for (const auto& [source_key, source] : project.sources) {
    check(source);
    std::string kind = encode(from_state(source.kind));
    std::string affinities = encode(source.preferred_source_affinities);
    std::optional<std::string> configuration;
    if (source.preferred_source_configuration) configuration = encode(from_state(*source.preferred_source_configuration));
    co_await tx.execute(std::string(kInsertSource), params(source.id, project.id, source.name, std::move(kind),
                                                           source.seq.value, source.enabled, std::move(affinities),
                                                           std::move(configuration)));
  }

  for (const auto& [media_key, media] : project.medias) {
    check(media);
    std::string kind = encode(from_state(media.kind));
    std::string status = encode(from_state(media.status));
    std::optional<std::string> transcription;
    if (media.transcription_status) transcription = encode(from_state(*media.transcription_status));
    co_await tx.execute(std::string(kInsertMedia),
                        params(media.id, project.id, std::move(kind), std::move(status), media.source,
                               media.project_source, media.duration, std::move(transcription), media.hidden_cursor));
  }
  co_await tx.commit();
}

}  // namespace tavmir_store_persistence::project
