#pragma once

// What the project actor's tests share: a private home folder, a runtime per test, fixed
// ids and time, and waits on the store and the log that end as soon as their condition
// holds (bounded at 5 s so that a fault fails rather than hangs).

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "env_guard.hpp"
#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command_support.hpp"
#include "process/main/runtime/actors/project/actor.hpp"
#include "process/main/runtime/actors/project/bundle.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace project_test {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;
namespace project = actors::project;
namespace command = actors::command;
using namespace std::chrono_literals;

inline const std::string kTarget = "tavmir::process::main::runtime::actors::project";
inline const std::string kPathTarget = "tavmir::process::main::runtime::actors::path";

// "id-1", "id-2", ...; the actor and the command actor may ask at once.
class CountingIds final : public tavmir_store::store::IdGenerator {
 public:
  std::string new_id() override { return "id-" + std::to_string(++count_); }

 private:
  std::atomic<int> count_{0};
};

class FixedClock final : public tavmir_store::store::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point time) : time_(time) {}
  std::chrono::system_clock::time_point now() const override { return time_; }

 private:
  std::chrono::system_clock::time_point time_;
};

// 2025-04-13 09:05:07 local time.
inline std::chrono::system_clock::time_point fixed_time() {
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 3;
  tm.tm_mday = 13;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
inline const std::string kStamp = "2025-04-13 09-05-07";

// HOME and the XDG folders inside a fresh temporary folder.
struct Home {
  tavmir_test_support::TempDir temp;
  EnvGuard env;
  Home() {
    env.set("HOME", temp.path().string());
    env.set("XDG_DATA_HOME", (temp / "data").string());
    env.set("XDG_CONFIG_HOME", (temp / "config").string());
    env.set("XDG_CACHE_HOME", (temp / "cache").string());
    env.set("XDG_RUNTIME_DIR", (temp / "run").string());
  }
  fs::path projects() const { return temp / "Tavmir Projects"; }
  fs::path bundle(const std::string& name = kStamp) const { return projects() / (name + ".tvprojbundle"); }
};

template <class T>
T run_in(tavmir_async::Runtime& rt, tavmir_async::Task<T> task) {
  return rt.block_on(std::move(task));
}

// In a child process started as root: becomes the unprivileged user 65534 ("nobody"), for
// what another user than a bundle's owner may do; as anyone else: stays who it is. Call it
// before any thread starts. True once the process runs unprivileged.
inline bool become_unprivileged() {
  if (::geteuid() != 0) return true;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
  // A process that changed its user is not traceable by default; the sanitizers' own
  // tracer must still reach it.
  ::prctl(PR_SET_DUMPABLE, 1);
  return ::geteuid() == 65534;
}

// Polls `done` until it holds, at most 60 s: what it waits for (a save's syncs, a close)
// takes seconds on a loaded machine, and only a failing test waits the whole bound.
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A real store with the reducers, the command actor applying what the project actor sends,
// and the project actor, on a runtime of their own that ends with the test.
struct Rig {
  Home home;
  std::shared_ptr<CountingIds> ids = std::make_shared<CountingIds>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(fixed_time());
  tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 3, .thread_name = "project-test"});
  tavmir_store::manager::StoreManager store{tavmir_store::store::Environment{clock, ids}};
  std::optional<command::CommandActorHandle> commands;
  command::StopPair stop;
  std::optional<project::ProjectActorHandle> actor;
  tavmir_test_log::Capture log;
  // The ids of the good saves the actor told of, in order.
  struct Saves {
    std::mutex mutex;
    std::vector<std::string> ids;
  };
  std::shared_ptr<Saves> saves = std::make_shared<Saves>();

  // `customize` adds what the command actor's context needs beyond the project actor.
  explicit Rig(std::chrono::steady_clock::duration period = 1h, bool start_actor = true,
               const std::function<void(command::CommandActorContext&)>& customize = {},
               std::chrono::steady_clock::duration recording_stop_limit = project::kRecordingStopLimit) {
    auto [handle, receiver] = command::command_channel();
    commands = handle;
    if (start_actor) actor = run_in(rt, spawn_actor(handle, store, period, recording_stop_limit, saves));
    command::CommandActorContext context{handle, store, std::nullopt, {}, {}, actor};
    if (customize) customize(context);
    stop = run_in(rt, command_test::spawn_command_actor(std::move(context), std::move(receiver)));
  }
  ~Rig() {
    stop.shutdown_token.cancel();
    stop.stopped_token.blocking_wait();
  }

  static tavmir_async::Task<project::ProjectActorHandle> spawn_actor(
      command::CommandActorHandle commands, tavmir_store::manager::StoreManager store,
      std::chrono::steady_clock::duration period,
      std::chrono::steady_clock::duration recording_stop_limit = project::kRecordingStopLimit,
      std::shared_ptr<Saves> saves = nullptr) {
    project::ProjectActorOptions options;
    options.auto_save_period = period;
    options.recording_stop_limit = recording_stop_limit;
    if (saves) {
      options.saved = [saves](std::string project_id) -> tavmir_async::Task<void> {
        std::lock_guard lock(saves->mutex);
        saves->ids.push_back(std::move(project_id));
        co_return;
      };
    }
    co_return project::spawn(std::move(commands), std::move(store), std::move(options));
  }

  std::vector<std::string> saved() {
    std::lock_guard lock(saves->mutex);
    return saves->ids;
  }

  template <class T>
  T run(tavmir_async::Task<T> task) {
    return rt.block_on(std::move(task));
  }

  tavmir_store::store::Store snapshot() { return run(store.view().read()); }

  bool store_holds(const std::function<bool(const tavmir_store::Root&)>& check) {
    return eventually([&] { return check(snapshot().root); });
  }

  // The reply's value, or the failure's text as "error: <text>".
  template <class F>
  std::string outcome(F&& ask) {
    using T = decltype(run(ask()));
    try {
      if constexpr (std::is_void_v<T>) {
        run(ask());
        return "ok";
      } else {
        return run(ask()).id;
      }
    } catch (const std::exception& e) {
      return std::string("error: ") + tavmir::describe(e);
    }
  }

  // The id of the one project in the store, once there is exactly one.
  std::string only_project() {
    std::string id;
    EXPECT_TRUE(store_holds([&](const tavmir_store::Root& root) {
      if (root.projects.size() != 1) return false;
      id = root.projects.begin()->first;
      return true;
    }));
    return id;
  }

  project::ProjectMetadata create(std::optional<std::string> name = std::nullopt) {
    return run(actor->create_project(std::move(name)));
  }
  project::ProjectMetadata open(fs::path path, std::optional<std::optional<std::string>> create = {}) {
    return run(actor->open_project(std::move(path), std::move(create)));
  }

  // Applies a command as a page would send it, through the command actor.
  void send(tavmir_store::GenericCommand c) { run(commands->send(std::move(c))); }

  std::vector<std::string> lines(const std::string& target = kTarget) {
    std::vector<std::string> out;
    for (const auto& line : log.records()) {
      if (line.target == target) out.push_back(line.message);
    }
    return out;
  }
  bool logged(const std::string& text, const std::string& target = kTarget) {
    return eventually([&] {
      for (const auto& line : lines(target)) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
};

// Holds a project's database file as another program would: while held, every read and
// write of it by the application waits.
struct FileHold {
  sqlite3* db = nullptr;
  explicit FileHold(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    if (db == nullptr) return;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    db = nullptr;
  }
  ~FileHold() { release(); }
};

// Open's creation: absent, or present with an optional template name.
using Create = std::optional<std::optional<std::string>>;
inline const Create kCreateEmpty{std::in_place};

inline tavmir_store::Scope project_scope(const std::string& id) {
  return tavmir_store::Scope::Project{tavmir_store::ProjectScope{id}};
}

inline tavmir_store::GenericCommand rename(const std::string& id, const std::string& name) {
  tavmir_store::GenericCommand c;
  c.kind = tavmir_store::CommandKind::ProjectNameUpdate{name};
  c.scope = project_scope(id);
  return c;
}

inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace project_test
