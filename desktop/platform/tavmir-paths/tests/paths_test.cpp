/*
 * Runs the path functions against temporary folders by pointing HOME and the XDG variables at
 * them. ScopedEnv sets a variable for one scope and puts the old value back, so the tests do not
 * disturb each other. The runtime folder tests check modes, names and refusals on the real file
 * system; the others check fallbacks and the parsing of user-dirs.dirs. The environment belongs to
 * the whole process, so these tests must not run in parallel threads.
 */
#include "tavmir_paths/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;

namespace paths_test {

using tavmir_test_support::write_file;

// Sets a variable, or unsets it for a null value, until the end of the scope. Nested uses unwind
// in reverse order, so each one restores what it found.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, because the text getenv points to may change once setenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Uses lstat, so a symbolic link would show its own mode and not its target's.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateRuntimeDir, IsCreatedPrivateInXdgRuntimeDir) {
  tavmir_test_support::TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().c_str());
  ::umask(022);
  auto dir = tavmir_paths::private_runtime_dir();
  EXPECT_EQ(dir, tmp.path() / "tavmir");
  EXPECT_EQ(mode_of(dir), 0700u);
  // The parent is prepared again by this call, so it also passes through the branch for an
  // existing folder.
  auto sub = tavmir_paths::private_runtime_subdir("locks");
  EXPECT_EQ(sub, dir / "locks");
  EXPECT_EQ(mode_of(sub), 0700u);
  // A second call accepts what the first made.
  EXPECT_EQ(tavmir_paths::private_runtime_dir(), dir);
}

TEST(PrivateRuntimeDir, FallsBackToAPerUserFolderInTmp) {
  // The cast gives both list elements the type const char*; a bare nullptr would leave the list
  // without a common type. Unset and relative must lead to the same folder.
  for (const char* value : {static_cast<const char*>(nullptr), "relative/dir"}) {
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    // This is the user's real folder in /tmp, so one that already exists has to pass the checks as
    // well.
    auto dir = tavmir_paths::private_runtime_dir();
    EXPECT_EQ(dir, fs::path("/tmp") / ("tavmir-" + std::to_string(::geteuid())));
    EXPECT_EQ(mode_of(dir), 0700u);
  }
}

TEST(PrivateRuntimeDir, RefusesWhatOthersCouldReachOrReplace) {
  tavmir_test_support::TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().c_str());
  fs::path dir = tmp.path() / "tavmir";

  // Expects a tavmir::Error whose outer text names the failed step and whose alternate form also
  // contains the cause. Each case below removes its entry afterwards, as all of them use the same
  // path.
  auto expect_refused = [&](const char* what, const char* fragment) {
    try {
      tavmir_paths::private_runtime_dir();
      ADD_FAILURE() << what << " accepted";
    } catch (const tavmir::Error& e) {
      EXPECT_NE(e.alternate_form().find(fragment), std::string::npos) << e.alternate_form();
      EXPECT_TRUE(std::string(e.text()).starts_with("Failed to prepare the private runtime folder"));
    }
  };

  fs::create_directory(dir);
  // Set explicitly, since the umask may alter the mode given by create_directory.
  fs::permissions(dir, fs::perms(0755));
  expect_refused("a folder open to others", "open to other users (mode 0755)");
  EXPECT_EQ(mode_of(dir), 0755u);  // left as found
  fs::remove(dir);

  fs::create_directory(tmp.path() / "elsewhere", tmp.path());
  // The target is a directory of this user with mode 0700, so being a link is the only ground for
  // refusal.
  fs::permissions(tmp.path() / "elsewhere", fs::perms(0700));
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
  expect_refused("a symbolic link", "is not a directory");
  fs::remove(dir);

  { std::FILE* f = std::fopen(dir.c_str(), "w"); std::fclose(f); }
  expect_refused("a plain file", "is not a directory");
  fs::remove(dir);

  // Giving a folder away needs root, so this case is left out for other users. Mode 0700 leaves
  // the owner as the only thing wrong.
  if (::geteuid() == 0) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0700));
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    expect_refused("a folder of another user", "owned by another user (uid 65534)");
  }
}

TEST(XdgBaseDirs, UseTheVariablesOrTheHomeDefaults) {
  // The folder need not exist: these functions only build paths and do not look at the disk.
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv d("XDG_DATA_HOME", "/data"), c("XDG_CONFIG_HOME", "/conf"), k("XDG_CACHE_HOME", "/cache");
    EXPECT_EQ(tavmir_paths::data_home(), fs::path("/data"));
    EXPECT_EQ(tavmir_paths::config_home(), fs::path("/conf"));
    EXPECT_EQ(tavmir_paths::cache_home(), fs::path("/cache"));
  }
  // Three ways for a variable not to count: relative, unset and empty. The inner scope has already
  // restored the earlier values.
  ScopedEnv d("XDG_DATA_HOME", "relative"), c("XDG_CONFIG_HOME", nullptr), k("XDG_CACHE_HOME", "");
  EXPECT_EQ(tavmir_paths::data_home(), fs::path("/home/someone/.local/share"));
  EXPECT_EQ(tavmir_paths::config_home(), fs::path("/home/someone/.config"));
  EXPECT_EQ(tavmir_paths::cache_home(), fs::path("/home/someone/.cache"));
}

TEST(CurrentExe, IsThisTestProgram) {
  auto exe = tavmir_paths::current_exe();
  EXPECT_TRUE(exe.is_absolute());
  // Holds only while the test binary is built under this name.
  EXPECT_EQ(exe.filename(), "tavmir-paths-tests");
}

}  // namespace paths_test

namespace paths_test {

TEST(UserDirs, VideosFolderFromTheUserDirsFile) {
  tavmir_test_support::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path config = tmp.path() / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  ScopedEnv env_home("HOME", home.c_str());
  ScopedEnv env_config("XDG_CONFIG_HOME", config.c_str());
  const fs::path file = config / "user-dirs.dirs";

  struct Case {
    std::string text;
    std::optional<fs::path> expected;
  };
  // None of the named folders is created, as user_dir reports what the file says without checking
  // the disk. The \r\n case needs the trailing \r trimmed, or the closing quote would not be last.
  const std::vector<Case> cases = {
      {"# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n", home / "Filme"},
      {"XDG_VIDEOS_DIR=\"/srv/clips\"\r\n", fs::path("/srv/clips")},
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", home},
      {"  XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"  \n", home / "My \"Clips\""},
      {"XDG_VIDEOS_DIR=\"$HOME/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n", home / "b"},  // the last counts
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"XDG_VIDEOS_DIR=relative/path\n", std::nullopt},
      {"XDG_VIDEOS_DIR=\"relative\"\n", std::nullopt},
      {"XDG_VIDEOS_DIR=\"$HOMEX/v\"\n", std::nullopt},
      {"XDG_VIDEOS_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"#XDG_VIDEOS_DIR=\"$HOME/commented\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case writes the same file anew, so user_dir has to read it afresh on each call.
    write_file(file, c.text);
    EXPECT_EQ(tavmir_paths::user_dir("VIDEOS"), c.expected) << c.text;
  }

  // Too large, or not a regular file: ignored without reading it.
  write_file(file, "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n" + std::string(70 * 1024, '#'));
  // The first line alone would be valid; the 71680 filler bytes take the file past the 65536
  // limit.
  EXPECT_EQ(tavmir_paths::user_dir("VIDEOS"), std::nullopt);
  fs::remove(file);
  // A fifo without a writer would block a plain open for reading, so this call also shows that
  // user_dir returns.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(tavmir_paths::user_dir("VIDEOS"), std::nullopt);
  // Last case: no file at all.
  fs::remove(file);
  EXPECT_EQ(tavmir_paths::user_dir("VIDEOS"), std::nullopt);
}

TEST(UserDirs, VideosDirFallsBackWhenTheFolderIsMissing) {
  tavmir_test_support::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  ScopedEnv env_home("HOME", home.c_str());
  ScopedEnv env_config("XDG_CONFIG_HOME", tmp.path().c_str());
  // The configured folder is named here but not created yet; the steps below add Videos and then
  // Filme, each of which must take over from the weaker choice before it.
  write_file(tmp.path() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");

  EXPECT_EQ(tavmir_paths::videos_dir(), home);  // neither Filme nor Videos exists
  fs::create_directories(home / "Videos");
  EXPECT_EQ(tavmir_paths::videos_dir(), home / "Videos");
  fs::create_directories(home / "Filme");
  EXPECT_EQ(tavmir_paths::videos_dir(), home / "Filme");
  // A file of that name is no folder.
  fs::remove(home / "Filme");
  write_file(home / "Filme", "x");
  EXPECT_EQ(tavmir_paths::videos_dir(), home / "Videos");
}

}  // namespace paths_test
