#include "util/directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "env_guard.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
namespace dir = tavmir::util::directory;
using tavmir_test_support::TempDir;

namespace directory_test {

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("XDG_CACHE_HOME", std::nullopt);
    env_.set("XDG_RUNTIME_DIR", (tmp_ / "run").string());
    fs::create_directory(tmp_ / "run");
  }
  TempDir tmp_;
  EnvGuard env_;
};

std::string error_of(auto&& f) {
  try {
    f();
  } catch (const tavmir::Error& e) {
    return e.alternate_form();
  }
  return "<no error>";
}

TEST_F(DirectoryTest, FoldersAreCreatedWhenFirstAskedFor) {
  fs::path runtime = tmp_ / "home" / ".local" / "share" / "tavmir";
  EXPECT_EQ(dir::log_dir(), runtime / "logs");
  EXPECT_TRUE(fs::is_directory(runtime / "logs"));
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((runtime / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(dir::temp_dir(), runtime / "temp");
  EXPECT_EQ(dir::modules_dir(), runtime / "modules");
  EXPECT_EQ(dir::runtime_dir(), runtime);
  EXPECT_EQ(dir::cache_dir(), tmp_ / "home" / ".cache" / "tavmir");
  EXPECT_TRUE(fs::is_directory(tmp_ / "home" / ".cache" / "tavmir"));

  // Sockets and locks: the private runtime folder.
  EXPECT_EQ(dir::ipc_dir(), tmp_ / "run" / "tavmir" / "ipc");
  ASSERT_EQ(::stat((tmp_ / "run" / "tavmir" / "ipc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DirectoryTest, DatabasePathsEnsureOnlyTheRuntimeFolder) {
  fs::path runtime = tmp_ / "home" / ".local" / "share" / "tavmir";
  EXPECT_EQ(dir::activity_db_path(), runtime / "activity.db");
  EXPECT_EQ(dir::settings_db_path(), runtime / "settings.db");
  EXPECT_EQ(dir::account_db_path(), runtime / "account.db");
  EXPECT_TRUE(fs::is_directory(runtime));
  EXPECT_FALSE(fs::exists(runtime / "activity.db"));
}

TEST_F(DirectoryTest, AnythingThatExistsCountsAndFailuresNameTheFolder) {
  fs::path runtime = tmp_ / "home" / ".local" / "share" / "tavmir";
  tavmir_test_support::write_file(runtime / "logs", "a plain file");
  EXPECT_EQ(dir::log_dir(), runtime / "logs");

  tavmir_test_support::write_file(tmp_ / "blocker", "");
  env_.set("XDG_DATA_HOME", (tmp_ / "blocker").string());
  std::string err = error_of([] { dir::temp_dir(); });
  EXPECT_TRUE(err.starts_with("Failed to create runtime directory: \"" + (tmp_ / "blocker" / "tavmir").string() +
                              "\": "))
      << err;

  fs::create_directories(tmp_ / "run" / "tavmir");
  fs::permissions(tmp_ / "run" / "tavmir", fs::perms(0755));
  err = error_of([] { dir::ipc_dir(); });
  EXPECT_TRUE(err.starts_with("Failed to create IPC directory: \"" + (tmp_ / "run" / "tavmir" / "ipc").string() +
                              "\": "))
      << err;
  EXPECT_NE(err.find("open to other users"), std::string::npos) << err;
}

TEST(ResourcePath, AMissingResourceIsNamedInFull) {
  std::string err = error_of([] { dir::resource_path("models/nope.bin"); });
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(err, "Resource not found: \"" + (exe_dir / "resources" / "models" / "nope.bin").string() + "\"");
}

TEST(Quoted, EscapesLikeAStringLiteral) {
  EXPECT_EQ(dir::quoted("C:\\a \"b\"\n\t\x01\xff\xc3\xa9"), "\"C:\\\\a \\\"b\\\"\\n\\t\\u{1}\\xFF\xc3\xa9\"");
}

TEST(SanitizeFileName, RemovesOnlyTheForbiddenCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b>c:d\"e/f\\g|h?i*j", "abcdefghij"},
      {"tab\there\nline\r\x1f", "tabhereline"},
      {" \xc3\xa9t\xc3\xa9 2025. ", " \xc3\xa9t\xc3\xa9 2025. "},
      {"<>:\"/\\|?*", ""},
      {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dir::sanitize_file_name(in), out) << in;
}

TEST(UniqueTimestampedDir, CreatesAFreshFolderEachTime) {
  TempDir tmp;
  fs::path base = tmp / "exports" / "nested";  // does not exist yet
  fs::path first = dir::unique_timestamped_dir(base, "My: Take");
  EXPECT_EQ(first, base / "My Take");
  EXPECT_TRUE(fs::is_directory(first));

  const std::regex stamped(R"(My Take_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})");
  const std::regex numbered(R"(My Take_([1-9]\d{0,3}))");
  fs::path second = dir::unique_timestamped_dir(base, "My: Take");
  fs::path third = dir::unique_timestamped_dir(base, "My: Take");
  std::string second_name = second.filename().string(), third_name = third.filename().string();
  // Within one second the stamp is taken, then a number follows; across a second
  // boundary the third may get a stamp of its own.
  EXPECT_TRUE(std::regex_match(second_name, stamped)) << second_name;
  EXPECT_TRUE(std::regex_match(third_name, numbered) || std::regex_match(third_name, stamped)) << third_name;
  EXPECT_NE(second, third);

  // Names that would stand for the base folder or its parent only prefix the stamp.
  for (const char* name : {"", "<>", ".", ".."}) {
    fs::path p = dir::unique_timestamped_dir(base, name);
    EXPECT_EQ(p.parent_path(), base) << name;
    EXPECT_TRUE(p.filename().string().starts_with("_")) << p;
    EXPECT_TRUE(fs::is_directory(p));
  }
}

TEST(UniqueTimestampedDir, ConcurrentCallersNeverShareAFolder) {
  TempDir tmp;
  std::mutex m;
  std::set<fs::path> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        fs::path p = dir::unique_timestamped_dir(tmp.path(), "export");
        std::lock_guard lock(m);
        EXPECT_TRUE(seen.insert(p).second) << p;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace directory_test
