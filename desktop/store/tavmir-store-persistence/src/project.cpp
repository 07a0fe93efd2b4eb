#include "tavmir_store_persistence/project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "json_column.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/drive_fault.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/media_times.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/convert.hpp"
#include "tavmir_store_persistence/persisted.hpp"

namespace tavmir_store_persistence::project {

namespace {

namespace st = tavmir_store;
constexpr const char* kLogTarget = "tavmir_store_persistence::project";
using tavmir_sqlite_manager::Batch;
using tavmir_sqlite_manager::Param;
using tavmir_sqlite_manager::Params;
using tavmir_sqlite_manager::params;
using tavmir_sqlite_manager::RowView;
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

// The statements of one table: its insert (id first), the update of a row by id (the same
// values, id last) and the delete of a row by id.
struct TableSql {
  const char* insert;
  const char* update;
  const char* remove;
};

constexpr TableSql kProjectSql = {"INSERT INTO projects (id, name) VALUES (?, ?)",
                                  "UPDATE projects SET name = ? WHERE id = ?", "DELETE FROM projects WHERE id = ?"};
constexpr TableSql kSceneSql = {
    "INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)",
    "UPDATE scenes SET project_id = ?, seq = ?, name = ?, script = ? WHERE id = ?",
    "DELETE FROM scenes WHERE id = ?",
};
constexpr TableSql kTakeSql = {
    "INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)",
    "UPDATE takes SET scene_id = ?, name = ?, started_at = ?, ended_at = ? WHERE id = ?",
    "DELETE FROM takes WHERE id = ?",
};
constexpr TableSql kClipSql = {
    "INSERT INTO clips (id, take_id, media, source, start_offset, duration) VALUES (?, ?, ?, ?, ?, ?)",
    "UPDATE clips SET take_id = ?, media = ?, source = ?, start_offset = ?, duration = ? WHERE id = ?",
    "DELETE FROM clips WHERE id = ?",
};
constexpr TableSql kSegmentSql = {
    "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, segment_group, kind, segment_order, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE scene_timeline_segments SET scene_id = ?, start = ?, duration = ?, edited = ?, segment_group = ?, kind = ?, "
    "segment_order = ?, created_at = ? WHERE id = ?",
    "DELETE FROM scene_timeline_segments WHERE id = ?",
};
constexpr TableSql kSourceSql = {
    "INSERT INTO project_sources (id, project_id, name, kind, seq, enabled, preferred_source_affinities, "
    "preferred_source_configuration) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE project_sources SET project_id = ?, name = ?, kind = ?, seq = ?, enabled = ?, preferred_source_affinities = "
    "?, preferred_source_configuration = ? WHERE id = ?",
    "DELETE FROM project_sources WHERE id = ?",
};
constexpr TableSql kMediaSql = {
    "INSERT INTO medias (id, project_id, kind, status, source, project_source, duration, transcription_status, "
    "hidden_cursor) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE medias SET project_id = ?, kind = ?, status = ?, source = ?, project_source = ?, duration = ?, "
    "transcription_status = ?, hidden_cursor = ? WHERE id = ?",
    "DELETE FROM medias WHERE id = ?",
};

// Entries replace one already present under the same id: of two rows with one id, the
// later wins.
template <class Map, class V>
void put(Map& map, V&& value) {
  std::string id = value.id;
  map.insert_or_assign(std::move(id), std::forward<V>(value));
}

// ---------------------------------------------------------------------------------------
// Rows to records, by the column positions of the selects above

st::Scene scene_of(const RowView& row) {
  st::Scene scene{};
  scene.id = row.text(0);
  scene.seq.value = row.text(1);
  if (auto name = row.optional_text(2)) scene.name = std::string(*name);
  if (auto script = row.optional_text(3)) scene.script = decode<tavmir_rich_text::RichText>(*script);
  return scene;
}

st::Take take_of(const RowView& row) {
  st::Take take{};
  take.id = row.text(0);
  if (auto name = row.optional_text(2)) take.name = std::string(*name);
  take.started_at = row.f64(3);
  take.ended_at = row.optional_f64(4);
  return take;
}

st::Clip clip_of(const RowView& row) {
  st::Clip clip{};
  clip.id = row.text(0);
  clip.media = row.text(2);
  clip.source = row.text(3);
  clip.start_offset = row.f64(4);
  clip.duration = row.optional_f64(5);
  return clip;
}

st::SceneTimelineSegment segment_of(const RowView& row) {
  st::SceneTimelineSegment segment{};
  segment.id = row.text(0);
  segment.start = row.f64(2);
  segment.duration = row.f64(3);
  segment.edited = row.boolean(4);
  if (auto group = row.optional_text(5)) segment.group = std::string(*group);
  const std::string_view kind = row.text(6);
  segment.order = row.i32(7);
  segment.created_at = row.f64(8);
  segment.kind = into_state(decode<PersistedSceneTimelineSegmentKind>(kind));
  return segment;
}

st::Media media_of(const RowView& row) {
  st::Media media{};
  media.id = row.text(0);
  const std::string_view kind = row.text(1);
  const std::string_view status = row.text(2);
  media.source = row.text(3);
  media.project_source = row.text(4);
  media.duration = row.optional_f64(5);
  const auto transcription = row.optional_text(6);
  if (auto hidden = row.optional_i32(7)) media.hidden_cursor = *hidden != 0;
  media.kind = into_state(decode<PersistedMediaKind>(kind));
  media.status = into_state(decode<PersistedMediaStatus>(status));
  if (transcription) media.transcription_status = into_state(decode<PersistedTranscriptionStatus>(*transcription));
  return media;
}

st::ProjectSource source_of(const RowView& row) {
  st::ProjectSource source{};
  source.id = row.text(0);
  source.name = row.text(1);
  const std::string_view kind = row.text(2);
  source.seq.value = row.text(3);
  source.enabled = row.boolean(4);
  source.kind = into_state(decode<PersistedSourceKind>(kind));
  if (auto affinities = row.optional_text(5)) {
    source.preferred_source_affinities = decode<std::vector<std::string>>(*affinities);
  }
  if (auto configuration = row.optional_text(6)) {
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
    throw tavmir::Error::from(
        UnstorableProject(fmt::format("{} {}: {} is not a finite number ({})", record, id, field, v)));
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

// ---------------------------------------------------------------------------------------
// Records to rows. Texts of the project are bound where they lie (the project outlives the
// statements); the JSON column texts are made here and owned by their rows.

Param view(const std::string& s) { return Param::borrow(s); }

Param view(const std::optional<std::string>& s) { return s ? Param::borrow(*s) : Param(nullptr); }

Params project_row(const st::Project& p) { return params(view(p.id), view(p.name)); }

Params scene_row(const std::string& project_id, const st::Scene& scene) {
  std::optional<std::string> script;
  if (scene.script) script = encode(*scene.script);
  return params(view(scene.id), view(project_id), view(scene.seq.value), view(scene.name), std::move(script));
}

Params take_row(const std::string& scene_id, const st::Take& take) {
  finite(take.started_at, "Take", take.id, "started_at");
  return params(view(take.id), view(scene_id), view(take.name), take.started_at, take.ended_at);
}

Params clip_row(const std::string& take_id, const st::Clip& clip) {
  finite(clip.start_offset, "Clip", clip.id, "start_offset");
  return params(view(clip.id), view(take_id), view(clip.media), view(clip.source), clip.start_offset, clip.duration);
}

Params segment_row(const std::string& scene_id, const st::SceneTimelineSegment& segment) {
  check(segment);
  std::string kind = encode(from_state(segment.kind));
  return params(view(segment.id), view(scene_id), segment.start, segment.duration, segment.edited, view(segment.group),
                std::move(kind), segment.order, segment.created_at);
}

Params source_row(const std::string& project_id, const st::ProjectSource& source) {
  check(source);
  std::string kind = encode(from_state(source.kind));
  std::string affinities = encode(source.preferred_source_affinities);
  std::optional<std::string> configuration;
  if (source.preferred_source_configuration) configuration = encode(from_state(*source.preferred_source_configuration));
  return params(view(source.id), view(project_id), view(source.name), std::move(kind), view(source.seq.value),
                source.enabled, std::move(affinities), std::move(configuration));
}

Params media_row(const std::string& project_id, const st::Media& media) {
  check(media);
  std::string kind = encode(from_state(media.kind));
  std::string status = encode(from_state(media.status));
  std::optional<std::string> transcription;
  if (media.transcription_status) transcription = encode(from_state(*media.transcription_status));
  return params(view(media.id), view(project_id), std::move(kind), std::move(status), view(media.source),
                view(media.project_source), media.duration, std::move(transcription), media.hidden_cursor);
}

// Whether two records make the same row (their parent's id aside): the columns' fields only.
bool same_row(const st::Scene& a, const st::Scene& b) {
  return a.seq.value == b.seq.value && a.name == b.name && a.script == b.script;
}
bool same_row(const st::Take& a, const st::Take& b) {
  return a.name == b.name && a.started_at == b.started_at && a.ended_at == b.ended_at;
}
bool same_row(const st::Clip& a, const st::Clip& b) {
  return a.media == b.media && a.source == b.source && a.start_offset == b.start_offset && a.duration == b.duration;
}
bool same_row(const st::SceneTimelineSegment& a, const st::SceneTimelineSegment& b) {
  return a.start == b.start && a.duration == b.duration && a.edited == b.edited && a.group == b.group &&
         a.order == b.order && a.created_at == b.created_at && a.kind == b.kind;
}
bool same_row(const st::ProjectSource& a, const st::ProjectSource& b) {
  return a.name == b.name && a.kind == b.kind && a.seq.value == b.seq.value && a.enabled == b.enabled &&
         a.preferred_source_affinities == b.preferred_source_affinities &&
         a.preferred_source_configuration == b.preferred_source_configuration;
}
bool same_row(const st::Media& a, const st::Media& b) {
  return a.kind == b.kind && a.status == b.status && a.source == b.source && a.project_source == b.project_source &&
         a.duration == b.duration && a.transcription_status == b.transcription_status &&
         a.hidden_cursor == b.hidden_cursor;
}

// The statements of one save, in the order they run: deletes, updates, inserts (a row that
// moved to another parent is deleted and inserted again).
struct SaveWrites {
  std::vector<Batch> deletes;
  std::vector<Batch> updates;
  std::vector<Batch> inserts;
  SaveCounts counts;
  bool keyed_by_id = false;  // the saved project is keyed by id at every level

  std::vector<Batch> take() {
    std::vector<Batch> out;
    out.reserve(deletes.size() + updates.size() + inserts.size());
    for (auto* list : {&deletes, &updates, &inserts}) {
      for (auto& batch : *list) {
        if (!batch.rows.empty()) out.push_back(std::move(batch));
      }
    }
    return out;
  }
};

// The three batches of one table in a save by difference.
struct TableWrites {
  explicit TableWrites(const TableSql& sql) : deletes{sql.remove, {}}, updates{sql.update, {}}, inserts{sql.insert, {}} {}

  void remove(const std::string& id) { deletes.rows.push_back(params(Param::borrow(id))); }
  void update(Params values) {
    std::rotate(values.begin(), values.begin() + 1, values.end());  // the id goes last
    updates.rows.push_back(std::move(values));
  }
  void insert(Params values) { inserts.rows.push_back(std::move(values)); }

  void into(SaveWrites& writes) {
    writes.counts.inserted += inserts.rows.size();
    writes.counts.updated += updates.rows.size();
    writes.counts.deleted += deletes.rows.size();
    writes.deletes.push_back(std::move(deletes));
    writes.updates.push_back(std::move(updates));
    writes.inserts.push_back(std::move(inserts));
  }

  Batch deletes;
  Batch updates;
  Batch inserts;
};

// ---------------------------------------------------------------------------------------
// The walk of a save by difference reads two large projects whose entries and texts lie
// all over the heap: its time goes to waiting for memory. The entries a few steps ahead,
// and the texts of the next one, are asked for early, so that the waits overlap.

void prefetch(const void* p) { __builtin_prefetch(p); }
void prefetch(const std::string& s) { __builtin_prefetch(s.data()); }

template <class Entry>
void prefetch_entry(const Entry* e) {
  const char* p = reinterpret_cast<const char*>(e);
  for (std::size_t line = 0; line < std::min<std::size_t>(4, (sizeof(Entry) + 63) / 64); ++line) prefetch(p + line * 64);
}

template <class Map>
void prefetch_first(const Map& map) {
  if (!map.empty()) prefetch_entry(&*map.begin());
}

void prefetch_texts(const st::Clip& c) {
  prefetch(c.id);
  prefetch(c.media);
  prefetch(c.source);
}
void prefetch_texts(const st::Take& t) {
  prefetch(t.id);
  prefetch_first(t.clips);
}
void prefetch_texts(const st::SceneTimelineSegment& s) {
  prefetch(s.id);
  if (const auto* v = std::get_if<st::SceneTimelineSegmentKind::VideoClip>(&s.kind.value)) {
    prefetch(v->scene_id);
    prefetch(v->take_id);
    prefetch(v->clip_id);
  } else if (const auto* a = std::get_if<st::SceneTimelineSegmentKind::AudioClip>(&s.kind.value)) {
    prefetch(a->scene_id);
    prefetch(a->take_id);
    prefetch(a->clip_id);
  }
}
void prefetch_texts(const st::Scene& s) {
  prefetch(s.id);
  if (s.script && !s.script->content.empty()) prefetch(s.script->content.data());
  prefetch_first(s.takes);
  prefetch_first(s.timeline.segments);
}
void prefetch_texts(const st::Media& m) {
  prefetch(m.id);
  prefetch(m.source);
  prefetch(m.project_source);
}
void prefetch_texts(const st::ProjectSource& s) { prefetch(s.id); }

// A map's iterator with the two entries after it: the second is fetched, the first's texts.
template <class Map>
class Ahead {
 public:
  using Iter = typename Map::const_iterator;
  explicit Ahead(const Map& map) : end_(map.end()), at_(map.begin()) {
    next_ = at_ == end_ ? end_ : std::next(at_);
    after_ = next_ == end_ ? end_ : std::next(next_);
    fetch();
  }
  bool done() const { return at_ == end_; }
  const typename Map::value_type& operator*() const { return *at_; }
  const typename Map::value_type* operator->() const { return &*at_; }
  void advance() {
    at_ = next_;
    next_ = after_;
    if (after_ != end_) ++after_;
    fetch();
  }

 private:
  void fetch() const {
    if (next_ == end_) return;
    prefetch(next_->first);
    prefetch_texts(next_->second);
    if (after_ != end_) prefetch_entry(&*after_);
  }
  Iter end_, at_, next_, after_;
};

// Whether every entry of a map is keyed by its own id.
template <class Map>
bool keyed_by_id(const Map& map) {
  return std::all_of(map.begin(), map.end(), [](const auto& entry) { return entry.first == entry.second.id; });
}

// One key of two keyed maps, the entry before and the one after (null where the map lacks
// the key): removed, added or compared. False when an entry's key is not its id: such a
// project gets a full save, which writes the ids. The key of `before` goes unchecked when it
// is known to be keyed by id (`check_before` false).
template <class Entry, class Removed, class Added, class Both>
bool diff_entry(const Entry* a, const Entry* b, bool check_before, Removed& removed, Added& added, Both& both) {
  if (a != nullptr && check_before && a->first != a->second.id) return false;
  if (b != nullptr && b->first != b->second.id) return false;
  if (a != nullptr && b != nullptr) return both(a->second, b->second);
  if (a != nullptr) {
    removed(a->second);
    return true;
  }
  return b == nullptr || added(b->second);
}

// Walks two keyed maps side by side in key order (both are ordered by id).
template <class Map, class Removed, class Added, class Both>
bool merge_by_id(const Map& before, const Map& after, bool check_before, Removed removed, Added added, Both both) {
  Ahead<Map> a(before);
  Ahead<Map> b(after);
  while (!a.done() || !b.done()) {
    const int order = a.done() ? 1 : b.done() ? -1 : a->first.compare(b->first);
    if (!diff_entry(order <= 0 ? &*a : nullptr, order >= 0 ? &*b : nullptr, check_before, removed, added, both)) {
      return false;
    }
    if (order <= 0) a.advance();
    if (order >= 0) b.advance();
  }
  return true;
}

// The same over the keys `named` only (every key when null).
template <class Map, class Removed, class Added, class Both>
bool diff_by_id(const Map& before, const Map& after, const std::set<std::string>* named, bool check_before,
                Removed removed, Added added, Both both) {
  if (named == nullptr) return merge_by_id(before, after, check_before, removed, added, both);
  for (const std::string& id : *named) {
    const auto a = before.find(id);
    const auto b = after.find(id);
    if (!diff_entry(a != before.end() ? &*a : nullptr, b != after.end() ? &*b : nullptr, check_before, removed, added,
                    both)) {
      return false;
    }
  }
  return true;
}

struct ProjectWrites {
  bool check_before = true;  // the earlier project may have entries not keyed by their ids
  TableWrites scenes{kSceneSql};
  TableWrites takes{kTakeSql};
  TableWrites clips{kClipSql};
  TableWrites segments{kSegmentSql};
  TableWrites sources{kSourceSql};
  TableWrites medias{kMediaSql};

  void remove_take(const st::Take& take) {
    takes.remove(take.id);
    for (const auto& [key, clip] : take.clips) clips.remove(clip.id);
  }
  // The adds are false when an entry inside is not keyed by its id (a full save follows), so
  // that a project whose diff went through is keyed by id everywhere.
  bool add_take(const st::Scene& scene, const st::Take& take) {
    if (!keyed_by_id(take.clips)) return false;
    takes.insert(take_row(scene.id, take));
    for (const auto& [key, clip] : take.clips) clips.insert(clip_row(take.id, clip));
    return true;
  }
  void remove_scene(const st::Scene& scene) {
    scenes.remove(scene.id);
    for (const auto& [key, take] : scene.takes) remove_take(take);
    for (const auto& [key, segment] : scene.timeline.segments) segments.remove(segment.id);
  }
  bool add_scene(const std::string& project_id, const st::Scene& scene) {
    if (!keyed_by_id(scene.takes) || !keyed_by_id(scene.timeline.segments)) return false;
    scenes.insert(scene_row(project_id, scene));
    for (const auto& [key, take] : scene.takes) {
      if (!add_take(scene, take)) return false;
    }
    for (const auto& [key, segment] : scene.timeline.segments) segments.insert(segment_row(scene.id, segment));
    return true;
  }

  bool take_changes(const st::Scene& scene, const st::Take& old_take, const st::Take& take) {
    if (!same_row(old_take, take)) takes.update(take_row(scene.id, take));
    return merge_by_id(
        old_take.clips, take.clips, check_before, [&](const st::Clip& clip) { clips.remove(clip.id); },
        [&](const st::Clip& clip) {
          clips.insert(clip_row(take.id, clip));
          return true;
        },
        [&](const st::Clip& old_clip, const st::Clip& clip) {
          if (!same_row(old_clip, clip)) clips.update(clip_row(take.id, clip));
          return true;
        });
  }

  bool scene_changes(const std::string& project_id, const st::Scene& old_scene, const st::Scene& scene) {
    if (!same_row(old_scene, scene)) scenes.update(scene_row(project_id, scene));
    const bool takes_ok = merge_by_id(
        old_scene.takes, scene.takes, check_before, [&](const st::Take& take) { remove_take(take); },
        [&](const st::Take& take) { return add_take(scene, take); },
        [&](const st::Take& old_take, const st::Take& take) { return take_changes(scene, old_take, take); });
    return takes_ok &&
           merge_by_id(
               old_scene.timeline.segments, scene.timeline.segments, check_before,
               [&](const st::SceneTimelineSegment& segment) { segments.remove(segment.id); },
               [&](const st::SceneTimelineSegment& segment) {
                 segments.insert(segment_row(scene.id, segment));
                 return true;
               },
               [&](const st::SceneTimelineSegment& old_segment, const st::SceneTimelineSegment& segment) {
                 if (!same_row(old_segment, segment)) segments.update(segment_row(scene.id, segment));
                 return true;
               });
  }
};

// The writes that turn the rows of `before` into those of `after`, found by walking both
// projects side by side (only the entities `named` names, when given); none when the
// project's id changed or a key is not its entry's id. `before_keyed_by_id`: every entry of
// `before`, at every level, is keyed by its id.
std::optional<SaveWrites> changes_between(const st::Project& before, const st::Project& after,
                                          bool before_keyed_by_id, const Changes* named) {
  if (before.id != after.id) return std::nullopt;
  ProjectWrites w;
  w.check_before = !before_keyed_by_id;
  const bool check = w.check_before;
  const std::string& pid = after.id;
  const bool ok =
      diff_by_id(
          before.scenes, after.scenes, named ? &named->scenes : nullptr, check,
          [&](const st::Scene& scene) { w.remove_scene(scene); },
          [&](const st::Scene& scene) { return w.add_scene(pid, scene); },
          [&](const st::Scene& old_scene, const st::Scene& scene) { return w.scene_changes(pid, old_scene, scene); }) &&
      diff_by_id(
          before.sources, after.sources, named ? &named->sources : nullptr, check,
          [&](const st::ProjectSource& source) { w.sources.remove(source.id); },
          [&](const st::ProjectSource& source) {
            w.sources.insert(source_row(pid, source));
            return true;
          },
          [&](const st::ProjectSource& old_source, const st::ProjectSource& source) {
            if (!same_row(old_source, source)) w.sources.update(source_row(pid, source));
            return true;
          }) &&
      diff_by_id(
          before.medias, after.medias, named ? &named->medias : nullptr, check,
          [&](const st::Media& media) { w.medias.remove(media.id); },
          [&](const st::Media& media) {
            w.medias.insert(media_row(pid, media));
            return true;
          },
          [&](const st::Media& old_media, const st::Media& media) {
            if (!same_row(old_media, media)) w.medias.update(media_row(pid, media));
            return true;
          });
  if (!ok) return std::nullopt;
  SaveWrites writes;
  writes.keyed_by_id = true;
  if (before.name != after.name) {
    Params values = project_row(after);
    std::rotate(values.begin(), values.begin() + 1, values.end());
    writes.updates.push_back(Batch{kProjectSql.update, {std::move(values)}});
    writes.counts.updated += 1;
  }
  for (auto* table : {&w.scenes, &w.takes, &w.clips, &w.segments, &w.sources, &w.medias}) table->into(writes);
  return writes;
}

// Every row of the project after emptying every table, in the order of a full save.
SaveWrites full_writes(const st::Project& project) {
  SaveWrites writes;
  writes.counts.full = true;
  for (const char* sql : kDeletes) writes.deletes.push_back(Batch{sql, {Params{}}});
  Batch projects{kProjectSql.insert, {}};
  Batch scenes{kSceneSql.insert, {}};
  Batch takes{kTakeSql.insert, {}};
  Batch clips{kClipSql.insert, {}};
  Batch segments{kSegmentSql.insert, {}};
  Batch sources{kSourceSql.insert, {}};
  Batch medias{kMediaSql.insert, {}};
  projects.rows.push_back(project_row(project));
  bool keyed = true;  // every key is its entry's id (the next diff need not check this project's)
  for (const auto& [scene_key, scene] : project.scenes) {
    keyed = keyed && scene_key == scene.id;
    scenes.rows.push_back(scene_row(project.id, scene));
    for (const auto& [take_key, take] : scene.takes) {
      keyed = keyed && take_key == take.id;
      takes.rows.push_back(take_row(scene.id, take));
      for (const auto& [clip_key, clip] : take.clips) {
        keyed = keyed && clip_key == clip.id;
        clips.rows.push_back(clip_row(take.id, clip));
      }
    }
    for (const auto& [segment_key, segment] : scene.timeline.segments) {
      keyed = keyed && segment_key == segment.id;
      segments.rows.push_back(segment_row(scene.id, segment));
    }
  }
  for (const auto& [source_key, source] : project.sources) {
    keyed = keyed && source_key == source.id;
    sources.rows.push_back(source_row(project.id, source));
  }
  for (const auto& [media_key, media] : project.medias) {
    keyed = keyed && media_key == media.id;
    medias.rows.push_back(media_row(project.id, media));
  }
  writes.keyed_by_id = keyed;
  for (auto* batch : {&projects, &scenes, &takes, &clips, &segments, &sources, &medias}) {
    writes.counts.inserted += batch->rows.size();
    writes.inserts.push_back(std::move(*batch));
  }
  return writes;
}

// ---------------------------------------------------------------------------------------
// The file's stamp: what tells whether anyone wrote it since our last save. The header's
// change counter moves with every commit of any connection (the file is never in WAL mode);
// the modification time and size catch a file replaced or written without SQLite.

struct FileStamp {
  std::uint32_t change_counter = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char counter[4] = {};
  if (::pread(fd, counter, sizeof counter, 24) != static_cast<ssize_t>(sizeof counter)) return std::nullopt;
  FileStamp stamp;
  stamp.change_counter = (std::uint32_t{counter[0]} << 24) | (std::uint32_t{counter[1]} << 16) |
                         (std::uint32_t{counter[2]} << 8) | std::uint32_t{counter[3]};
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  return stamp;
}

}  // namespace

struct SavedState {
  struct Kept {
    st::Project project;
    FileStamp stamp;
    bool keyed_by_id = false;  // every entry at every level is keyed by its id
  };
  std::mutex mutex;
  std::optional<Kept> kept;
  SaveCounts counts;
};

ProjectDatabase::ProjectDatabase(std::filesystem::path p, tavmir_sqlite_manager::SqliteManager m)
    : path(std::move(p)), manager(std::move(m)), saved(std::make_shared<SavedState>()) {}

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

namespace {

// The load; `repaired` tells whether the project so differs from the file.
tavmir_async::Task<st::Project> load_rows(tavmir_sqlite_manager::SqliteConnection& connection, bool& repaired) {
  const auto project_row = co_await connection.fetch_optional(std::string(kSelectProject));
  if (!project_row) throw tavmir::Error("The project database holds no project");
  st::Project project{};
  // The id is the project's key everywhere: a row without one is no project to open.
  const auto id = project_row->optional_text("id");
  if (!id || id->empty()) throw tavmir::Error("The project database holds a project without an id");
  project.id = *id;
  project.name = project_row->text("name");

  // Children by the id of their parent, in the order the tables hold them. The rows are
  // read where the statement stands, on the connection's worker.
  std::unordered_map<std::string, std::vector<st::Clip>> clips;
  std::function<void(const RowView&)> each_clip = [&clips](const RowView& row) {
    clips[std::string(row.text(1))].push_back(clip_of(row));
  };
  co_await connection.for_each_row(std::string(kSelectClips), Params{}, std::move(each_clip));

  std::unordered_map<std::string, std::vector<st::Take>> takes;
  std::function<void(const RowView&)> each_take = [&clips, &takes](const RowView& row) {
    auto take = take_of(row);
    if (auto found = clips.find(take.id); found != clips.end()) {
      for (auto& clip : found->second) put(take.clips, std::move(clip));
      clips.erase(found);
    }
    takes[std::string(row.text(1))].push_back(std::move(take));
  };
  co_await connection.for_each_row(std::string(kSelectTakes), Params{}, std::move(each_take));

  std::unordered_map<std::string, std::vector<st::SceneTimelineSegment>> segments;
  std::function<void(const RowView&)> each_segment = [&segments](const RowView& row) {
    segments[std::string(row.text(1))].push_back(segment_of(row));
  };
  co_await connection.for_each_row(std::string(kSelectSegments), Params{}, std::move(each_segment));

  std::function<void(const RowView&)> each_scene = [&](const RowView& row) {
    auto scene = scene_of(row);
    if (auto found = takes.find(scene.id); found != takes.end()) {
      for (auto& take : found->second) put(scene.takes, std::move(take));
      takes.erase(found);
    }
    if (auto found = segments.find(scene.id); found != segments.end()) {
      for (auto& segment : found->second) put(scene.timeline.segments, std::move(segment));
      segments.erase(found);
    }
    put(project.scenes, std::move(scene));
  };
  co_await connection.for_each_row(std::string(kSelectScenes), params(project.id), std::move(each_scene));

  std::function<void(const RowView&)> each_media = [&project](const RowView& row) {
    put(project.medias, media_of(row));
  };
  co_await connection.for_each_row(std::string(kSelectMedias), params(project.id), std::move(each_media));

  std::function<void(const RowView&)> each_source = [&project](const RowView& row) {
    put(project.sources, source_of(row));
  };
  co_await connection.for_each_row(std::string(kSelectSources), params(project.id), std::move(each_source));
  // A duration or offset that no recording can have (from an older version, or written by
  // hand) would become a timeline segment of that length: the project opens without it.
  const std::vector<std::string> repairs = st::repair_media_times(project);
  for (const std::string& repair : repairs) tavmir_log::warn(kLogTarget, "Repaired project {}: {}", project.id, repair);
  repaired = !repairs.empty();
  co_return project;
}

}  // namespace

tavmir_async::Task<st::Project> load(tavmir_sqlite_manager::SqliteConnection& connection) {
  bool repaired = false;
  co_return co_await load_rows(connection, repaired);
}

tavmir_async::Task<st::Project> load_and_keep(const ProjectDatabase& database) {
  auto transaction = co_await database.manager.begin();
  bool repaired = false;
  st::Project project = co_await load_rows(transaction.connection(), repaired);
  // Read while the transaction's read lock keeps every writer out: the stamp is that of the
  // rows just read.
  const auto stamp = stamp_of(database.path);
  if (repaired || !stamp) co_return project;
  std::lock_guard lock(database.saved->mutex);
  // The load keys every entry by its id. Rows a save keeps already are left as they are.
  if (!database.saved->kept) database.saved->kept.emplace(SavedState::Kept{project, *stamp, true});
  co_return project;
}

namespace {

// The kept project after a save of the entities `named` names: theirs moved over from the
// saved project, the others as they were.
template <class Map>
void take_entries(Map& kept, Map& saved, const std::set<std::string>& ids) {
  for (const std::string& id : ids) {
    auto found = saved.find(id);
    if (found == saved.end()) {
      kept.erase(id);
    } else {
      kept.insert_or_assign(id, std::move(found->second));
    }
  }
}

void take_named(st::Project& kept, st::Project& saved, const Changes& named) {
  kept.name = saved.name;
  take_entries(kept.scenes, saved.scenes, named.scenes);
  take_entries(kept.medias, saved.medias, named.medias);
  take_entries(kept.sources, saved.sources, named.sources);
}

// The save of every form: `owned` (when given) is `project` itself, moved into the kept
// state at the end instead of copied. `named` (given with `owned`): `project` holds only the
// entities it names, and the save writes their differences or, when it cannot (it would have
// to write every row), nothing: false.
tavmir_async::Task<bool> save_project(const ProjectDatabase& database, const st::Project& project,
                                      st::Project* owned, const Changes* named) {
  if (owned == nullptr) named = nullptr;  // the kept project is then a copy of the whole
  if (named != nullptr && named->all) co_return false;
  const std::shared_ptr<SavedState> state = database.saved;
  // Taken out for the whole save: a save that fails, or one beside it, finds none and
  // rewrites everything.
  std::optional<SavedState::Kept> kept;
  {
    std::lock_guard lock(state->mutex);
    kept.swap(state->kept);
  }
  if (named != nullptr && !kept) co_return false;
  auto tx = co_await database.manager.begin();
  std::optional<SaveWrites> writes;
  if (kept && kept->project.id == project.id) {
    // A read first: the lock it takes keeps every other writer from committing until this
    // transaction ends, so the stamp read now still holds when the changes are written.
    co_await tx.fetch_optional(std::string("SELECT id FROM projects LIMIT 1"));
    const auto now = stamp_of(database.path);
    if (now && *now == kept->stamp) writes = changes_between(kept->project, project, kept->keyed_by_id, named);
  }
  const bool partial = named != nullptr;
  if (!writes) {
    if (partial) co_return false;  // the kept rows are gone with `kept`: the caller's save writes all
    writes = full_writes(project);
  }
  const SaveCounts counts = writes->counts;
  const bool keyed_by_id = writes->keyed_by_id && (!partial || kept->keyed_by_id);
  co_await tx.execute_batches(writes->take());
  co_await tx.commit();
  if (partial) {
    // Only the named entries change hands: what they replace is small and goes here.
    take_named(kept->project, *owned, *named);
  } else if (kept) {
    // The project that no longer stands for the file goes. Freeing a large project takes a
    // while: the rows it stood for are written, so the blocking pool frees it.
    std::optional<st::Project> old(std::move(kept->project));
    tavmir_async::spawn_blocking([old = std::move(old)]() mutable { old.reset(); });
  }

  const auto stamp = stamp_of(database.path);
  std::lock_guard lock(state->mutex);
  state->counts = counts;
  if (stamp) {
    if (partial) {
      state->kept.emplace(SavedState::Kept{std::move(kept->project), *stamp, keyed_by_id});
    } else if (owned != nullptr) {
      state->kept.emplace(SavedState::Kept{std::move(*owned), *stamp, keyed_by_id});
    } else {
      state->kept.emplace(SavedState::Kept{project, *stamp, keyed_by_id});
    }
  }
  co_return true;
}

template <class Map>
void copy_named(Map& into, const Map& from, const std::set<std::string>& ids) {
  for (const std::string& id : ids) {
    if (auto found = from.find(id); found != from.end()) into.emplace(id, found->second);
  }
}

}  // namespace

bool unchanged_since_save(const ProjectDatabase& database, const st::Project& project) {
  std::lock_guard lock(database.saved->mutex);
  const auto& kept = database.saved->kept;
  if (!kept) return false;
  std::optional<SaveWrites> writes;
  try {
    writes = changes_between(kept->project, project, kept->keyed_by_id, nullptr);
  } catch (const std::exception&) {
    return false;  // a row the file cannot hold: a save would fail, not write nothing
  }
  return writes && writes->counts.inserted + writes->counts.updated + writes->counts.deleted == 0;
}

tavmir_async::Task<void> save(const ProjectDatabase& database, const st::Project& project) {
  co_await save_project(database, project, nullptr, nullptr);
}

tavmir_async::Task<void> save(const ProjectDatabase& database, st::Project&& project) {
  st::Project owned = std::move(project);
  co_await save_project(database, owned, &owned, nullptr);
}

st::Project changed_part(const st::Project& project, const Changes& changes) {
  st::Project part{};
  part.id = project.id;
  part.name = project.name;
  copy_named(part.scenes, project.scenes, changes.scenes);
  copy_named(part.medias, project.medias, changes.medias);
  copy_named(part.sources, project.sources, changes.sources);
  return part;
}

tavmir_async::Task<bool> save_changed(const ProjectDatabase& database, st::Project&& changed, Changes changes) {
  st::Project owned = std::move(changed);
  co_return co_await save_project(database, owned, &owned, &changes);
}

namespace {

void add_key(std::set<std::string>& into, const std::string* id, bool& all) {
  if (id == nullptr) {
    all = true;
  } else {
    into.insert(*id);
  }
}

template <class Map>
void add_keys(std::set<std::string>& into, const std::optional<Map>& replaced, const Map& inserted,
              const std::vector<std::string>& removed, bool& all) {
  if (replaced) all = true;  // the whole map: what it had is not in the patch
  for (const auto& [key, value] : inserted) {
    into.insert(key);
    into.insert(value.id);
  }
  into.insert(removed.begin(), removed.end());
}

}  // namespace

void Changes::add(const st::GenericPatch& patch) {
  if (all) return;
  switch (st::entity_kind(patch.kind)) {
    case st::EntityKind::Project: {
      const auto& p = *std::get<st::PatchKind::Project>(patch.kind.value).value;
      if (p.id) all = true;
      add_keys(scenes, p.scenes, p.scenes_minsert, p.scenes_mremove, all);
      add_keys(medias, p.medias, p.medias_minsert, p.medias_mremove, all);
      add_keys(sources, p.sources, p.sources_minsert, p.sources_mremove, all);
      break;
    }
    case st::EntityKind::Scene:
    case st::EntityKind::Take:
    case st::EntityKind::Clip:
    case st::EntityKind::SceneTimeline:
    case st::EntityKind::SceneTimelineSegment:
      add_key(scenes, patch.scope.scene_id(), all);
      break;
    case st::EntityKind::Media:
      add_key(medias, patch.scope.media_id(), all);
      break;
    case st::EntityKind::ProjectSource:
      add_key(sources, patch.scope.project_source_id(), all);
      break;
    default:
      all = true;
      break;
  }
}

void Changes::add(const Changes& other) {
  if (all) return;
  if (other.all) {
    all = true;
    return;
  }
  scenes.insert(other.scenes.begin(), other.scenes.end());
  medias.insert(other.medias.begin(), other.medias.end());
  sources.insert(other.sources.begin(), other.sources.end());
}

bool is_lasting_save_failure(const tavmir::Error& error) {
  if (error.find<UnstorableProject>() != nullptr) return true;
  const auto* database = error.find<tavmir_sqlite_manager::DatabaseError>();
  return database != nullptr && database->lasting();
}

std::string save_failure_text(const tavmir::Error& error, const std::filesystem::path& database) {
  // What the system told SQLite (no room, a read-only drive, a failed write), in the words
  // every road uses.
  if (const auto drive = tavmir::drive_failure_in(error)) return tavmir::drive_fault_words(drive->fault);
  const auto* failed = error.find<tavmir_sqlite_manager::DatabaseError>();
  // A connection that could not open the file fails without SQLite's word.
  if (failed == nullptr || failed->file_failed()) {
    // A drive that is there opens the file again and syncs it; a pulled or unmounted one does
    // neither: the path leads nowhere, or the drive answers with an error. One turned
    // read-only opens and syncs, but refuses writing.
    int answer = 0;
    const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      answer = errno;
    } else {
      if (::fsync(fd) != 0) answer = errno;
      ::close(fd);
    }
    if (answer == 0 && ::access(database.c_str(), W_OK) != 0 && errno == EROFS) answer = EROFS;
    if (answer == ENOENT || answer == ENOTDIR) return "the project's folder is gone (moved, or its drive unmounted)";
    if (const auto fault = tavmir::drive_fault_of(answer)) return tavmir::drive_fault_words(*fault);
  }
  return std::string(error.text());
}

SaveCounts last_save_counts(const ProjectDatabase& database) {
  std::lock_guard lock(database.saved->mutex);
  return database.saved->counts;
}

}  // namespace tavmir_store_persistence::project
