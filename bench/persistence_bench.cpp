// Saving and loading a large project (1 000 scenes, 10 000 timeline segments, 2 000 media)
// against the same rows inserted and selected with plain prepared statements of the SQLite
// C API, each in one transaction, in the same run and on the same kind of file.
//
//   ./build/bench/tavmir-bench --benchmark_filter=Persistence
//
// "Save" and "Load" are the project database's operations (JSON columns written and read,
// statements through the pool's worker thread); "PlainInsert" and "PlainSelect" bind and
// step the same rows, with the JSON texts made once ahead.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavmir_async/runtime.hpp"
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

tavmir_async::Task<std::size_t> load_task(const project::ProjectDatabase& db) {
  auto tx = co_await db.manager.begin();
  auto p = co_await project::load(tx.connection());
  co_return p.scenes.size();
}

void BM_PersistenceSave(benchmark::State& state) {
  auto& db = database();
  for (auto _ : state) runtime().block_on(save_task(db));
}
BENCHMARK(BM_PersistenceSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersistenceLoad(benchmark::State& state) {
  auto& db = database();
  runtime().block_on(save_task(db));
  for (auto _ : state) benchmark::DoNotOptimize(runtime().block_on(load_task(db)));
}
BENCHMARK(BM_PersistenceLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    sqlite3_exec(d, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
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

}  // namespace
