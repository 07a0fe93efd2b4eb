#pragma once

// What the tests of the shared-memory pool and of its users share: a private runtime folder
// (where the pools' locks are), a clock the test moves, and /dev/shm listed by scope.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavmir_test_support {

// The names of this scope's objects in /dev/shm, and of those this process holds as memfd
// objects (a memfd pool's, whose objects are in no folder), each once.
inline std::vector<std::string> objects_of(const std::string& scope) {
  std::vector<std::string> out;
  const std::string prefix = "tavmir-shared-pool-" + scope + "_";
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (const dirent* item = ::readdir(dir)) {
      if (std::string_view(item->d_name).starts_with(prefix)) out.emplace_back(item->d_name);
    }
    ::closedir(dir);
  }
  std::set<std::string> held;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    char target[4096];
    while (const dirent* item = ::readdir(dir)) {
      const ssize_t n = ::readlinkat(::dirfd(dir), item->d_name, target, sizeof target);
      std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      constexpr std::string_view kMemfd = "/memfd:", kDeleted = " (deleted)";
      if (!link.starts_with(kMemfd) || !link.ends_with(kDeleted)) continue;
      link = link.substr(kMemfd.size(), link.size() - kMemfd.size() - kDeleted.size());
      if (link.starts_with(prefix)) held.emplace(link);
    }
    ::closedir(dir);
  }
  out.insert(out.end(), held.begin(), held.end());
  return out;
}

class ManualClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); };
  }
  void advance(std::chrono::milliseconds by) { *now_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<long long>> now_ = std::make_shared<std::atomic<long long>>(1'000'000);
};

// Every test gets its own runtime folder (where the pools' locks are), and leaves nothing
// in /dev/shm of the scopes it names with `track`.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavmir-pool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& scope : scopes_) EXPECT_EQ(objects_of(scope), std::vector<std::string>{}) << scope;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Scopes named here must have no object left when the test ends; `before` lists what a
  // test expects of them now.
  void track(const std::string& scope) { scopes_.insert(scope); }
  std::filesystem::path locks() const { return dir_ / "tavmir" / "locks"; }

  std::filesystem::path dir_;
  std::set<std::string> scopes_;
};

// A consumer view's whole payload (views read from the buffer's descriptor).
template <class View>
std::vector<std::uint8_t> payload_of(const View& view) {
  std::vector<std::uint8_t> out(view.ref().size);
  view.read(0, out);
  return out;
}

// Makes "/dev/shm/<name>" of `size` bytes as this process, as a squatter would.
inline void make_object(const std::string& name, off_t size, mode_t mode = 0600) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace tavmir_test_support
