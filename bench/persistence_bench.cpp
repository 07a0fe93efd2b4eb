// Saving and loading a large project (1 000 scenes, 10 000 timeline segments, 2 000 media)
// against the same rows inserted and selected with plain prepared statements of the SQLite
// C API, each in one transaction, in the same run and on the same kind of file.
//
//   ./build/bench/tavmir-bench --benchmark_filter=Persistence
//
// "Save" and "Load" are the project database's operations (JSON columns written and read,
// statements through the pool's worker thread); "PlainInsert" and "PlainSelect" bind and
// step the same rows, with the JSON texts made once ahead. The anchors of the save and the
// load: "PlainInsertWithWriter" also makes the JSON column texts with our direct writer in
// each round, "PlainSelectWithReader" also reads them with our direct reader into their
// stored forms. "SaveAfterRename" and "SaveAfterEdits" save what changed since the last
// save (one scene renamed; 100 mixed edits), against "Save", which writes everything; their
// "Told" forms are told which entities changed and handed only those, as the project actor's
// saves are.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_rich_text/rich_text.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/convert.hpp"
#include "tavmir_store_persistence/project.hpp"
#include "persistence_project.hpp"

namespace {

namespace st = tavmir_store;
namespace project = tavmir_store_persistence::project;
namespace fs = std::filesystem;

using tavmir_bench::make_persistence_project;

const st::Project& large_project() {
  static const st::Project p = make_persistence_project();
  return p;
}

tavmir_async::Runtime& runtime() {
  static auto rt = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "bench"});
  return rt;
}

// The files of one run, removed at its end.
const fs::path& bench_dir() {
  struct Dir {
    fs::path path = fs::temp_directory_path() / ("tavmir-bench-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

fs::path bench_file(const char* name) {
  const auto& dir = bench_dir();
  auto path = dir / name;
  fs::remove(path);
  return path;
}

project::ProjectDatabase& database() {
  static project::ProjectDatabase db = runtime().block_on(project::open_database(bench_file("project.tvproj")));
  return db;
}

tavmir_async::Task<void> save_task(const project::ProjectDatabase& db) { co_await project::save(db, large_project()); }

// The same file opened again: a database that keeps no rows of an earlier save.
project::ProjectDatabase reopened(const project::ProjectDatabase& db) {
  return runtime().block_on(project::open_database(db.path, false));
}

tavmir_async::Task<void> save_owned(const project::ProjectDatabase& db, st::Project p) {
  co_await project::save(db, std::move(p));
}

tavmir_async::Task<std::size_t> load_task(const project::ProjectDatabase& db) {
  auto tx = co_await db.manager.begin();
  auto p = co_await project::load(tx.connection());
  co_return p.scenes.size();
}

// A full save each round.
void BM_PersistenceSave(benchmark::State& state) {
  auto& db = database();
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = reopened(db);
    state.ResumeTiming();
    runtime().block_on(save_task(fresh));
  }
}
BENCHMARK(BM_PersistenceSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersistenceLoad(benchmark::State& state) {
  auto& db = database();
  runtime().block_on(save_task(db));
  for (auto _ : state) benchmark::DoNotOptimize(runtime().block_on(load_task(db)));
}
BENCHMARK(BM_PersistenceLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Changes to a copy of the large project: `edits` of scene names, take ends, media
// durations, segment starts, a scene added and one removed, in turn; the entities they
// touch noted in `changes` (as the project actor notes them from the store's patches).
st::Project edited(int round, int edits, project::Changes& changes) {
  st::Project p = large_project();
  auto scene = p.scenes.begin();
  auto media = p.medias.begin();
  for (int e = 0; e < edits; ++e) {
    if (scene == p.scenes.end()) scene = p.scenes.begin();
    if (media == p.medias.end()) media = p.medias.begin();
    const std::string mark = std::to_string(round) + "-" + std::to_string(e);
    switch (e % 6) {
      case 0: scene->second.name = "Renamed " + mark; break;
      case 1: scene->second.takes.begin()->second.ended_at = 1.0 * round + e; break;
      case 2:
        media->second.duration = 2.0 * round + e;
        changes.medias.insert(media->first);
        ++media;
        break;
      case 3: scene->second.timeline.segments.begin()->second.start = 0.5 * round + e; break;
      case 4: {
        st::Scene added = scene->second;
        added.id = "added-" + mark;
        added.takes.clear();
        added.timeline.segments.clear();
        changes.scenes.insert(added.id);
        p.scenes.emplace(added.id, std::move(added));
        break;
      }
      case 5:
        changes.scenes.insert(scene->first);
        scene = p.scenes.erase(scene);
        continue;
    }
    if (e % 6 != 2) changes.scenes.insert(scene->first);
    std::advance(scene, 7);
    if (std::distance(scene, p.scenes.end()) < 8) scene = p.scenes.begin();
  }
  return p;
}

// A save as the project actor makes it when told what changed: the changed entities copied
// from the project and handed over alone; the whole project saved when they cannot do.
tavmir_async::Task<void> save_told(const project::ProjectDatabase& db, const st::Project& p, project::Changes changes) {
  st::Project part = project::changed_part(p, changes);
  if (!co_await project::save_changed(db, std::move(part), std::move(changes))) co_await project::save(db, p);
}

// Saves after `edits` changes, each round from the large project itself, so that every round
// writes the same changes; only the timed saves count. `told`: the save is told which
// entities changed and handed only those, as the project actor's are. The edited copies are
// made and freed while the clock stands: in the application the store holds them.
void save_changes(benchmark::State& state, int edits, bool told) {
  auto& db = database();
  runtime().block_on(save_owned(db, large_project()));
  int round = 0;
  auto last = project::Changes::none();
  std::optional<st::Project> p;
  for (auto _ : state) {
    state.PauseTiming();
    p.reset();
    if (told) {
      runtime().block_on(save_told(db, large_project(), std::move(last)));
    } else {
      runtime().block_on(save_owned(db, large_project()));
    }
    last = project::Changes::none();
    p = edited(++round, edits, last);
    state.ResumeTiming();
    if (told) {
      runtime().block_on(save_told(db, *p, last));
    } else {
      runtime().block_on(save_owned(db, std::move(*p)));
    }
  }
  const auto counts = project::last_save_counts(db);
  state.counters["full"] = counts.full ? 1 : 0;
  state.counters["rows"] = static_cast<double>(counts.inserted + counts.updated + counts.deleted);
}

void BM_PersistenceSaveAfterRename(benchmark::State& state) { save_changes(state, 1, false); }
BENCHMARK(BM_PersistenceSaveAfterRename)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersistenceSaveAfterEdits(benchmark::State& state) { save_changes(state, 100, false); }
BENCHMARK(BM_PersistenceSaveAfterEdits)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersistenceSaveAfterRenameTold(benchmark::State& state) { save_changes(state, 1, true); }
BENCHMARK(BM_PersistenceSaveAfterRenameTold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersistenceSaveAfterEditsTold(benchmark::State& state) { save_changes(state, 100, true); }
BENCHMARK(BM_PersistenceSaveAfterEditsTold)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------
// The same rows with the C API alone.

struct Rows {
  struct Row {
    int table;
    std::vector<std::string> texts;  // every value as text or a number written as text
    std::vector<int> kinds;          // 0 text, 1 real, 2 integer, 3 null
  };
  std::vector<Row> rows;
};

const char* kInserts[] = {
    "INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO clips (id, take_id, media, source, start_offset, duration) VALUES (?, ?, ?, ?, ?, ?)",
    "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, segment_group, kind, segment_order, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO medias (id, project_id, kind, status, source, project_source, duration, transcription_status, "
    "hidden_cursor) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
};

// Every row of the large project with its JSON texts, made once.
const Rows& plain_rows() {
  static const Rows rows = [] {
    Rows out;
    const auto& p = large_project();
    auto add = [&](int table, std::vector<std::pair<int, std::string>> values) {
      Rows::Row row{table, {}, {}};
      for (auto& [kind, text] : values) {
        row.kinds.push_back(kind);
        row.texts.push_back(std::move(text));
      }
      out.rows.push_back(std::move(row));
    };
    auto num = [](double v) { return std::to_string(v); };
    for (const auto& [sid, scene] : p.scenes) {
      add(0, {{0, scene.id}, {0, p.id}, {0, scene.seq.value}, {0, *scene.name}, {0, tavmir_serde::to_text(*scene.script)}});
      for (const auto& [tid, take] : scene.takes) {
        add(1, {{0, take.id}, {0, scene.id}, {3, ""}, {1, num(take.started_at)}, {1, num(*take.ended_at)}});
        for (const auto& [cid, clip] : take.clips) {
          add(2, {{0, clip.id}, {0, take.id}, {0, clip.media}, {0, clip.source}, {1, num(clip.start_offset)}, {1, num(*clip.duration)}});
        }
      }
      for (const auto& [gid, g] : scene.timeline.segments) {
        add(3, {{0, g.id}, {0, scene.id}, {1, num(g.start)}, {1, num(g.duration)}, {2, g.edited ? "1" : "0"}, {0, *g.group},
                {0, tavmir_serde::to_text(tavmir_store_persistence::from_state(g.kind))}, {2, std::to_string(g.order)},
                {1, num(g.created_at)}});
      }
    }
    for (const auto& [mid, m] : p.medias) {
      add(4, {{0, m.id}, {0, p.id}, {0, tavmir_serde::to_text(tavmir_store_persistence::from_state(m.kind))},
              {0, tavmir_serde::to_text(tavmir_store_persistence::from_state(m.status))}, {0, m.source}, {0, m.project_source},
              {1, num(*m.duration)},
              m.transcription_status
                  ? std::pair<int, std::string>{0, tavmir_serde::to_text(tavmir_store_persistence::from_state(*m.transcription_status))}
                  : std::pair<int, std::string>{3, ""},
              {3, ""}});
    }
    return out;
  }();
  return rows;
}

sqlite3* plain_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    auto path = bench_file("plain.db");
    // The project schema, made by the manager, then the file opened by the C API alone.
    runtime().block_on(project::open_database(path));
    sqlite3_open(path.c_str(), &d);
    sqlite3_exec(d, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

void plain_insert(sqlite3* db) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const char* t : {"DELETE FROM projects", "DELETE FROM scenes", "DELETE FROM takes", "DELETE FROM clips",
                        "DELETE FROM scene_timeline_segments", "DELETE FROM medias", "DELETE FROM project_sources"}) {
    sqlite3_exec(db, t, nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* stmts[5];
  for (int i = 0; i < 5; ++i) sqlite3_prepare_v3(db, kInserts[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts[i], nullptr);
  for (const auto& row : plain_rows().rows) {
    sqlite3_stmt* s = stmts[row.table];
    for (std::size_t i = 0; i < row.texts.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      switch (row.kinds[i]) {
        case 0: sqlite3_bind_text(s, at, row.texts[i].data(), static_cast<int>(row.texts[i].size()), SQLITE_STATIC); break;
        case 1: sqlite3_bind_double(s, at, std::stod(row.texts[i])); break;
        case 2: sqlite3_bind_int64(s, at, std::stoll(row.texts[i])); break;
        default: sqlite3_bind_null(s, at); break;
      }
    }
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  for (auto* s : stmts) sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_PersistencePlainInsert(benchmark::State& state) {
  auto* db = plain_db();
  plain_rows();
  for (auto _ : state) plain_insert(db);
}
BENCHMARK(BM_PersistencePlainInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON column texts of the large project, made by our direct writer as a save makes them.
std::size_t write_json_columns(const st::Project& p) {
  std::size_t bytes = 0;
  for (const auto& [sid, scene] : p.scenes) {
    if (scene.script) bytes += tavmir_serde::to_text(*scene.script).size();
    for (const auto& [gid, g] : scene.timeline.segments) {
      bytes += tavmir_serde::to_text(tavmir_store_persistence::from_state(g.kind)).size();
    }
  }
  for (const auto& [sid, source] : p.sources) {
    bytes += tavmir_serde::to_text(tavmir_store_persistence::from_state(source.kind)).size();
    bytes += tavmir_serde::to_text(source.preferred_source_affinities).size();
    if (source.preferred_source_configuration) {
      bytes += tavmir_serde::to_text(tavmir_store_persistence::from_state(*source.preferred_source_configuration)).size();
    }
  }
  for (const auto& [mid, m] : p.medias) {
    bytes += tavmir_serde::to_text(tavmir_store_persistence::from_state(m.kind)).size();
    bytes += tavmir_serde::to_text(tavmir_store_persistence::from_state(m.status)).size();
    if (m.transcription_status) {
      bytes += tavmir_serde::to_text(tavmir_store_persistence::from_state(*m.transcription_status)).size();
    }
  }
  return bytes;
}

void BM_PersistencePlainInsertWithWriter(benchmark::State& state) {
  auto* db = plain_db();
  plain_rows();
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_json_columns(large_project()));
    plain_insert(db);
  }
}
BENCHMARK(BM_PersistencePlainInsertWithWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersistencePlainSelect(benchmark::State& state) {
  auto* db = plain_db();
  plain_insert(db);
  const char* queries[] = {"SELECT id, seq, name, script FROM scenes",
                           "SELECT id, name, started_at, ended_at FROM takes",
                           "SELECT id, media, source, start_offset, duration FROM clips",
                           "SELECT id, start, duration, edited, segment_group, kind, segment_order, created_at FROM "
                           "scene_timeline_segments",
                           "SELECT id, kind, status, source, project_source, duration, transcription_status, hidden_cursor "
                           "FROM medias"};
  for (auto _ : state) {
    std::size_t bytes = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const char* q : queries) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, q, -1, &s, nullptr);
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
            std::string text(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                             static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
            bytes += text.size();
          }
        }
      }
      sqlite3_finalize(s);
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PersistencePlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least a save costs on this disk: one row updated in one transaction, synced as the
// project database syncs (what a save of one change cannot go below); and the same synced as
// it was before a commit synced its folder too (`synchronous` FULL): what that sync costs.
void one_row_updates(benchmark::State& state, const char* synchronous) {
  auto* db = plain_db();
  plain_insert(db);
  sqlite3_exec(db, (std::string("PRAGMA synchronous = ") + synchronous).c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "UPDATE scenes SET name = ? WHERE rowid = 1", -1, &s, nullptr);
  int round = 0;
  for (auto _ : state) {
    const std::string name = "Renamed " + std::to_string(++round);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr);
}
void BM_PersistencePlainOneRowUpdate(benchmark::State& state) { one_row_updates(state, "EXTRA"); }
BENCHMARK(BM_PersistencePlainOneRowUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_PersistencePlainOneRowUpdateFull(benchmark::State& state) { one_row_updates(state, "FULL"); }
BENCHMARK(BM_PersistencePlainOneRowUpdateFull)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same select, each JSON column read by our direct reader into its stored form.
void BM_PersistencePlainSelectWithReader(benchmark::State& state) {
  auto* db = plain_db();
  plain_insert(db);
  namespace pst = tavmir_store_persistence;
  auto text = [](sqlite3_stmt* s, int c) {
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                            static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
  };
  using Reader = void (*)(std::string_view);
  const std::vector<std::pair<const char*, std::vector<std::pair<int, Reader>>>> queries = {
      {"SELECT id, seq, name, script FROM scenes",
       {{3, [](std::string_view t) { benchmark::DoNotOptimize(tavmir_serde::json_reader::from_slice<tavmir_rich_text::RichText>(t)); }}}},
      {"SELECT id, name, started_at, ended_at FROM takes", {}},
      {"SELECT id, media, source, start_offset, duration FROM clips", {}},
      {"SELECT id, start, duration, edited, segment_group, kind, segment_order, created_at FROM scene_timeline_segments",
       {{5, [](std::string_view t) {
          benchmark::DoNotOptimize(tavmir_serde::json_reader::from_slice<pst::PersistedSceneTimelineSegmentKind>(t));
        }}}},
      {"SELECT id, kind, status, source, project_source, duration, transcription_status, hidden_cursor FROM medias",
       {{1, [](std::string_view t) { benchmark::DoNotOptimize(tavmir_serde::json_reader::from_slice<pst::PersistedMediaKind>(t)); }},
        {2, [](std::string_view t) { benchmark::DoNotOptimize(tavmir_serde::json_reader::from_slice<pst::PersistedMediaStatus>(t)); }},
        {6, [](std::string_view t) {
           benchmark::DoNotOptimize(tavmir_serde::json_reader::from_slice<pst::PersistedTranscriptionStatus>(t));
         }}}},
  };
  for (auto _ : state) {
    std::size_t bytes = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& [q, readers] : queries) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, q, -1, &s, nullptr);
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
            std::string copy(text(s, c));
            bytes += copy.size();
          }
        }
        for (const auto& [column, read] : readers) {
          if (sqlite3_column_type(s, column) == SQLITE_TEXT) read(text(s, column));
        }
      }
      sqlite3_finalize(s);
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PersistencePlainSelectWithReader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
