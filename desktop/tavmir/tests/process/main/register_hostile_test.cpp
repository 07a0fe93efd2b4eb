// Shell registration against a hostile or careless home: a mimeapps.list that is a FIFO, a
// device, huge or read-only, modes that must survive the rewrite, and a disk that fills up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "process/main/register.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
namespace reg = tavmir::process::main;
using tavmir_test_support::read_file;
using tavmir_test_support::TempDir;
using tavmir_test_support::write_file;

namespace register_hostile_test {

const std::string kOld = "[Added Associations]\ntext/plain=editor.desktop;\n";

class RegisterHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    exe_ = tmp_ / "app" / "tavmir";
    write_file(exe_, "#!/bin/sh\n");
    fs::permissions(exe_, fs::perms(0755));
    fs::create_directories(config());
  }
  fs::path config() const { return tmp_ / "home" / ".config"; }
  fs::path list() const { return config() / "mimeapps.list"; }

  // What registration threw: "" when nothing, "left alone: ..." for a list it left alone.
  std::string outcome() {
    try {
      reg::register_file_and_protocol_for(exe_);
    } catch (const reg::LeftAlone& e) {
      return std::string("left alone: ") + e.what();
    } catch (const std::exception& e) {
      return tavmir::Error::from_current().alternate_form();
    }
    return "";
  }

  // Names in the config folder besides the list: leftovers of ours, for instance.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config())) {
      if (e.path().filename() != "mimeapps.list") names.push_back(e.path().filename().string());
    }
    return names;
  }

  TempDir tmp_;
  EnvGuard env_;
  fs::path exe_;
};

TEST_F(RegisterHostileTest, OnlyARegularListOfSaneSizeIsReadAndTheRestIsStillRegistered) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& list);
    std::string why;
  };
  const std::vector<Case> cases = {
      // Opening a FIFO for reading waits for a writer that never comes.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      // Reading it would never end.
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "is not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "is not a regular file"},
      {"a sparse file of 2 GB",
       [](const fs::path& p) {
         write_file(p, kOld);
         fs::resize_file(p, std::uintmax_t{2} << 30);
       },
       "is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(list());
    fs::remove_all(tmp_ / "home" / ".local");
    c.make(list());
    auto before = fs::symlink_status(list()).type();
    auto start = std::chrono::steady_clock::now();
    std::string got = outcome();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(got.starts_with("left alone: ")) << got;
    EXPECT_NE(got.find(c.why), std::string::npos) << got;
    EXPECT_EQ(fs::symlink_status(list()).type(), before);
    EXPECT_TRUE(others().empty());
    // Everything but the defaults was registered.
    EXPECT_TRUE(fs::exists(tmp_ / "home" / ".local" / "share" / "applications" / std::string(reg::kProjectDesktopFile)));
  }
}

TEST_F(RegisterHostileTest, ARewrittenListKeepsItsModeAndAReadOnlyOneIsLeftAlone) {
  struct Case {
    fs::perms mode;
    bool rewritten;
  };
  for (const Case& c : {Case{fs::perms(0600), true}, Case{fs::perms(0640), true}, Case{fs::perms(0444), false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    fs::remove(list());
    write_file(list(), kOld);
    fs::permissions(list(), c.mode);
    struct stat before {};
    ASSERT_EQ(::stat(list().c_str(), &before), 0);
    std::string got = outcome();
    struct stat after {};
    ASSERT_EQ(::stat(list().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (c.rewritten) {
      EXPECT_EQ(got, "");
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_NE(read_file(list()).find("[Default Applications]\n"), std::string::npos);
    } else {
      EXPECT_NE(got.find("left alone: "), std::string::npos) << got;
      EXPECT_NE(got.find("is read-only"), std::string::npos) << got;
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(read_file(list()), kOld);
    }
    EXPECT_TRUE(others().empty());
  }
}

// A write that fails half-way, injected by the kernel: a file size limit below the list's
// size (SIGXFSZ ignored, so the write returns EFBIG).
TEST_F(RegisterHostileTest, AFailedWriteLeavesNoTemporaryFileAndTheListAsItWas) {
  const std::string big = kOld + "# " + std::string(8000, 'x') + "\n";
  write_file(list(), big);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit low = old;
  low.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  std::string got = outcome();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_NE(got, "");
  EXPECT_EQ(read_file(list()), big);
  EXPECT_TRUE(others().empty()) << others().front();
}

// The same with a real full disk, where this machine lets us mount one.
TEST_F(RegisterHostileTest, AFullDiskLeavesNoTemporaryFile) {
  if (::mount("tmpfs", config().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "); the injected write failure covers this path";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{config()};
  write_file(list(), kOld);
  // Fill it up to the last block.
  {
    int fd = ::open((config() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  for (int start = 0; start < 3; ++start) EXPECT_NE(outcome(), "");
  EXPECT_EQ(read_file(list()), kOld);
  EXPECT_EQ(others(), std::vector<std::string>{"filler"});
}

TEST_F(RegisterHostileTest, LeftoversOfEndedStartsAreRemovedAndALiveOnesKept) {
  // A process id that has certainly ended, and one that runs.
  tavmir_test_support::Child ended({"true"});
  ended.wait();
  tavmir_test_support::Child running({"sleep", "30"});
  const std::string dead = "mimeapps.list.tmp-" + std::to_string(ended.pid());
  const std::string live = "mimeapps.list.tmp-" + std::to_string(running.pid());
  write_file(config() / dead, "half");
  write_file(config() / live, "being written");
  write_file(config() / "mimeapps.list.tmp-x", "not ours");
  EXPECT_EQ(outcome(), "");
  auto left = others();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live, "mimeapps.list.tmp-x"}));
  running.kill(SIGKILL);
  running.wait();
}

}  // namespace register_hostile_test
