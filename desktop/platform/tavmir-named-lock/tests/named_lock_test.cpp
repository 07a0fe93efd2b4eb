#include "tavmir_named_lock/named_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using tavmir_named_lock::NamedLock;
using tavmir_named_lock::NamedLockError;
using Kind = NamedLockError::Kind;

namespace named_lock_test {

// Every test gets a runtime folder of its own.
class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavmir-lock-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

Kind failure_of(auto&& f) {
  try {
    f();
  } catch (const NamedLockError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return Kind::LockFailed;
}

// Whether a separate open file of the lock could take it now: what another process sees.
bool free_for_others(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

TEST_F(NamedLockTest, NamesAreValidatedBeforeAnythingIsCreated) {
  EXPECT_EQ(failure_of([] { NamedLock("", false); }), Kind::EmptyName);
  for (std::string bad : {std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_EQ(failure_of([&] { NamedLock(bad, false); }), Kind::InvalidCharacter) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ / "tavmir"));
  for (const char* ok : {"tavmir-single-instance-prod", "a:b_c-d", "\xc3\xa9t\xc3\xa9", ".."}) {
    NamedLock lock(ok, false);
    EXPECT_EQ(lock.path().parent_path(), dir_ / "tavmir" / "locks");
    EXPECT_TRUE(fs::is_regular_file(lock.path())) << ok;
  }
  EXPECT_STREQ(NamedLockError(Kind::WouldBlock).what(), "Named lock would block");
}

TEST_F(NamedLockTest, OneObjectPerNameInAProcessAndOneHolderAtATime) {
  NamedLock a("same", false);
  NamedLock b("same", true);  // the live object wins, whatever kind was asked for
  EXPECT_TRUE(a.same_object(b));
  EXPECT_FALSE(b.multithreaded());
  {
    auto guard = a.try_lock();
    EXPECT_EQ(failure_of([&] { b.try_lock(); }), Kind::WouldBlock);
    EXPECT_EQ(failure_of([&] { a.try_lock(); }), Kind::WouldBlock);
    EXPECT_FALSE(free_for_others(a.path()));
  }
  EXPECT_TRUE(free_for_others(a.path()));
  auto again = b.try_lock();
}

TEST_F(NamedLockTest, AFreshObjectAfterAllHandlesAreGone) {
  fs::path path;
  {
    NamedLock a("fresh", false);
    path = a.path();
  }
  NamedLock b("fresh", false);
  NamedLock c("fresh", false);
  EXPECT_TRUE(b.same_object(c));
  auto guard = c.try_lock();
  EXPECT_FALSE(free_for_others(path));
}

TEST_F(NamedLockTest, AMultithreadedGuardMayBeReleasedOnAnotherThread) {
  NamedLock lock("moved", true);
  std::optional<tavmir_named_lock::NamedLockGuard> guard;
  std::thread([&] { guard.emplace(lock.try_lock()); }).join();
  EXPECT_FALSE(free_for_others(lock.path()));
  std::thread([&] { guard.reset(); }).join();
  EXPECT_TRUE(free_for_others(lock.path()));
  auto next = lock.try_lock();
}

TEST_F(NamedLockTest, HeldByAnotherProcessUntilThatProcessDies) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 'n';
    try {
      NamedLock lock("shared", false);
      auto guard = lock.try_lock();
      c = 'y';
      (void)!::write(to_parent[1], &c, 1);
      (void)!::read(to_child[0], &c, 1);
      ::_exit(0);  // dies holding the lock, without releasing it
    } catch (...) {
    }
    (void)!::write(to_parent[1], &c, 1);
    ::_exit(1);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  NamedLock lock("shared", false);
  EXPECT_EQ(failure_of([&] { lock.try_lock(); }), Kind::WouldBlock);

  (void)!::write(to_child[1], &c, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto guard = lock.try_lock();
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(NamedLockTest, AnUnsafeRuntimeFolderIsACreateFailure) {
  fs::create_directory(dir_ / "tavmir");
  fs::permissions(dir_ / "tavmir", fs::perms(0777));
  try {
    NamedLock lock("x", false);
    FAIL() << "created";
  } catch (const NamedLockError& e) {
    EXPECT_EQ(e.kind(), Kind::CreateFailed);
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create named lock: ")) << e.what();
    EXPECT_TRUE(e.debug().starts_with("CreateFailed(")) << e.debug();
    EXPECT_TRUE(e.source());
  }
}

}  // namespace named_lock_test
