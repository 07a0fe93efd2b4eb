#pragma once

// What the account actor's tests share: a private keyring for the whole binary (the
// session goes to the desktop's secret store), a web service of the test's own that the
// API base URL points at, a home of their own and a clock for the follow-up refreshes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "process/main/runtime/actors/account/actor.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_sqlite_manager/manager.hpp"
#include "tavmir_store_persistence/app_databases.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/http_server.hpp"
#include "tavmir_test_support/keyring.hpp"
#include "tavmir_test_support/process.hpp"

namespace account_test {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;
namespace account = actors::account;
using namespace std::chrono_literals;

// One bus and keyring for the whole process: a process keeps the first session bus it
// talks to.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    keyring_ = std::make_unique<tavmir_test_support::PrivateKeyring>();
    keyring_->use();
  }
  void TearDown() override { keyring_.reset(); }
  static std::string reason() { return keyring_ && !keyring_->address() ? keyring_->reason() : ""; }

 private:
  static inline std::unique_ptr<tavmir_test_support::PrivateKeyring> keyring_;
};
inline auto* const keyring_environment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

inline tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "account-test"});
  return r;
}

template <typename T>
T run(tavmir_async::Task<T> task) {
  return rt().block_on(tavmir_async::timeout(20s, std::move(task)));
}

// The follow-up refreshes' waits: each ends once the test has moved the clock past it.
class ManualClock {
 public:
  std::function<tavmir_async::Task<void>(tavmir_async::Duration)> sleeper() const {
    return [shared = shared_](tavmir_async::Duration d) { return wait(shared, d); };
  }
  // Ends every wait due by `t` (since the clock's start).
  void advance_to(tavmir_async::Duration t) {
    std::lock_guard lock(shared_->mutex);
    shared_->now = t;
    std::vector<Waiting> still;
    for (auto& w : shared_->waiting) {
      if (w.due <= t) {
        w.done.send(true);
      } else {
        still.push_back(std::move(w));
      }
    }
    shared_->waiting = std::move(still);
  }
  // The instants that waits were asked to end at, in order.
  std::vector<tavmir_async::Duration> requested() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requested;
  }
  // Waits (at most 10 s) until `n` waits have been asked for.
  bool wait_for_requests(std::size_t n) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (requested().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  struct Waiting {
    tavmir_async::Duration due;
    tavmir_async::oneshot::Sender<bool> done;
  };
  struct Shared {
    mutable std::mutex mutex;
    tavmir_async::Duration now{0};
    std::vector<Waiting> waiting;
    std::vector<tavmir_async::Duration> requested;
  };
  static tavmir_async::Task<void> wait(std::shared_ptr<Shared> shared, tavmir_async::Duration d) {
    auto [done, ended] = tavmir_async::oneshot::channel<bool>();
    {
      std::lock_guard lock(shared->mutex);
      const auto due = shared->now + d;
      shared->requested.push_back(due);
      shared->waiting.push_back(Waiting{due, std::move(done)});
    }
    co_await ended.recv();
  }
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A home, a web service and the API base URL pointing at it.
struct AccountHome {
  tavmir_test_support::TempDir tmp;
  EnvGuard env;
  tavmir_test_support::HttpServer server;

  AccountHome() {
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("TAVMIR_API_BASE_URL", server.url());
  }
  fs::path db() const { return tmp / "data" / "tavmir" / "account.db"; }
  std::string sql(const std::string& statement) const {
    // The actor may be saving: wait for its lock rather than fail.
    auto r = tavmir_test_support::run({"sqlite3", "-cmd", ".timeout 5000", db().string(), statement});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The statement's output once it is `expected` (the actor saves after it publishes), or
  // what it gave after 10 s.
  std::string sql_when(const std::string& statement, const std::string& expected) const {
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      got = sql(statement);
      if (got == expected) break;
      std::this_thread::sleep_for(5ms);
    }
    return got;
  }
  // Stores an account as the actor would have.
  void seed(tavmir_store_persistence::account::AccountValues values) const {
    fs::create_directories(db().parent_path());
    run([](fs::path path, tavmir_store_persistence::account::AccountValues v) -> tavmir_async::Task<void> {
      auto manager =
          co_await tavmir_sqlite_manager::SqliteManager::open(std::move(path), tavmir_store_persistence::account::migrations());
      co_await tavmir_store_persistence::account::save(manager, std::move(v));
    }(db(), std::move(values)));
  }
};

}  // namespace account_test
