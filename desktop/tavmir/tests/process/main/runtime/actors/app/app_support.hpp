#pragma once

// What the application actors' tests share: a runtime, a bounded run, the log lines of one
// target, and waits on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavmir_async/async.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace app_support {

using namespace std::chrono_literals;

inline tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "app-actors-test"});
  return r;
}

template <typename T>
T run(tavmir_async::Task<T> task, std::chrono::seconds limit = 20s) {
  return rt().block_on(tavmir_async::timeout(limit, std::move(task)));
}

// Runs `statement` in the SQLite file `db` (its folder made when missing) with the sqlite3
// shell; its output.
inline std::string sqlite(const std::filesystem::path& db, const std::string& statement) {
  std::filesystem::create_directories(db.parent_path());
  auto r = tavmir_test_support::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), statement});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A database of an actor's own layout: `migrations` applied and recorded as the database
// manager records them, then `statements` run in it.
inline void seed_migrated(const std::filesystem::path& db, const std::vector<std::string>& migrations,
                          const std::string& statements) {
  std::string script = "CREATE TABLE _tavmir_migrations (id INTEGER PRIMARY KEY, sql TEXT NOT NULL);";
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    script += migrations[i] + ";INSERT INTO _tavmir_migrations VALUES (" + std::to_string(i) + ", '" + migrations[i] + "');";
  }
  sqlite(db, script + statements);
}

// A command from its kind's JSON, with an optional "scope" member beside the kind's own.
inline tavmir_store::GenericCommand command_of(const std::string& json) {
  auto value = nlohmann::json::parse(json);
  tavmir_store::GenericCommand command;
  if (value.contains("scope")) {
    command.scope = tavmir_serde::json_reader::from_str<tavmir_store::Scope>(value["scope"].dump());
    value.erase("scope");
  }
  command.kind = tavmir_serde::json_reader::from_str<tavmir_store::CommandKind>(value.dump());
  return command;
}

// The next value of the queue within `limit`, or none (also once it is closed). A select,
// not a timeout: a timed-out wait takes nothing from the queue.
template <typename T>
std::optional<T> recv_within(tavmir_async::mpsc::Receiver<T>& rx, std::chrono::milliseconds limit = 5000ms) {
  return run([](tavmir_async::mpsc::Receiver<T>& rx, std::chrono::milliseconds limit) -> tavmir_async::Task<std::optional<T>> {
    auto next = co_await tavmir_async::select_biased(tavmir_async::branch<"value">(rx.recv_op()),
                                                     tavmir_async::branch<"timeout">(tavmir_async::sleep_op(limit)));
    if (next.template is<"timeout">()) co_return std::nullopt;
    co_return std::move(next.template get<"value">());
  }(rx, limit));
}

inline std::optional<tavmir_store::GenericCommand> next_command(
    tavmir_async::mpsc::Receiver<tavmir_store::GenericCommand>& rx, std::chrono::milliseconds limit = 5000ms) {
  return recv_within(rx, limit);
}

// The log lines of one target, with their levels.
class Lines {
 public:
  explicit Lines(const char* target) : target_(target) {}

  std::vector<std::string> all(std::optional<tavmir_log::Level> level = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& line : log_.records()) {
      if (line.target == target_ && (!level || line.level == *level)) out.push_back(line.message);
    }
    return out;
  }
  std::size_t count_starting(const std::string& prefix) const {
    auto lines = all();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // Waits (at most `limit`) until `n` lines start with `prefix`.
  bool wait_for(const std::string& prefix, std::size_t n = 1, std::chrono::milliseconds limit = 10000ms) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (count_starting(prefix) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return count_starting(prefix) >= n;
  }
  std::string first_starting(const std::string& prefix) const {
    for (const auto& line : all()) {
      if (line.starts_with(prefix)) return line;
    }
    return "";
  }
  // Every line of every target.
  std::vector<std::string> everything() const {
    std::vector<std::string> out;
    for (const auto& line : log_.records()) out.push_back(line.message);
    return out;
  }

 private:
  const char* target_;
  mutable tavmir_test_log::Capture log_;
};

}  // namespace app_support
