#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tavmir_named_lock/named_lock.hpp"

namespace fs = std::filesystem;

namespace named_lock_stress_test {

// Many threads create, share, take and release the same locks at once: every thread sees
// one object per name, and no two holders ever overlap.
TEST(NamedLockStress, OneHolderAtATimeAcrossThreads) {
  std::string tmpl = (fs::temp_directory_path() / "tavmir-lock-stress-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> holders[2] = {0, 0};
  std::atomic<int> taken{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int which = (t + i) % 2;
        tavmir_named_lock::NamedLock lock(which == 0 ? "stress-a" : "stress-b", t % 2 == 0);
        try {
          auto guard = lock.try_lock();
          if (holders[which].fetch_add(1) != 0) overlap = true;
          taken.fetch_add(1);
          std::this_thread::yield();
          holders[which].fetch_sub(1);
        } catch (const tavmir_named_lock::NamedLockError& e) {
          if (e.kind() != tavmir_named_lock::NamedLockError::Kind::WouldBlock) {
            ADD_FAILURE() << e.what();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(taken.load(), 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace named_lock_stress_test
