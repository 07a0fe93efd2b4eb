// The blocking jobs on real files: media search, model digests against sha256sum, and the
// cache clean-up with small limits and file times of the test's choosing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_serde/model.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace jobs_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace fs = std::filesystem;
using tavmir_test_support::TempDir;
using tavmir_test_support::write_file;

tavmir_store::Media media(const std::string& id, tavmir_store::MediaStatus status) {
  tavmir_store::Media m;
  m.id = id;
  m.status = std::move(status);
  return m;
}

std::string describe(const tavmir_store::GenericCommand& c) {
  const auto* scope = std::get_if<tavmir_store::Scope::Media>(&c.scope->value);
  std::string out = scope ? scope->value.project_id + "/" + scope->value.media_id + " " : "? ";
  if (const auto* location = c.kind.get_if<tavmir_store::CommandKind::MediaLocationUpdate>()) {
    return out + "location " + location->location + " cursor " + location->cursor_tracking_location.value_or("-");
  }
  if (const auto* status = c.kind.get_if<tavmir_store::CommandKind::MediaStatusUpdate>()) {
    const auto* error = std::get_if<tavmir_store::MediaStatus::Error>(&status->status.value);
    return out + "error " + (error ? error->error : "?");
  }
  return out + "?";
}

TEST(MediaFiles, SearchOrderRegularFilesCursorTracksAndHostileIds) {
  TempDir tmp;
  const fs::path dir = tmp / "medias";
  fs::create_directories(dir / "dir.mp4");
  write_file(dir / "a.mov", "x");
  write_file(dir / "a.wav", "x");  // .mov comes first
  write_file(dir / "a.cursor", "c");
  write_file(dir / "b.mp4", "x");
  write_file(dir / "b.m4a", "x");
  fs::create_directories(dir / "b.cursor");  // a folder is no cursor track
  write_file(dir / "dir.m4a", "x");          // the folder dir.mp4 does not count
  write_file(dir / "target.wav", "x");
  fs::create_symlink(dir / "target.wav", dir / "linked.wav");
  fs::create_symlink(dir / "nowhere.mp4", dir / "dangling.mp4");
  write_file(tmp / "x.mp4", "outside");  // what "../x" would find

  using S = tavmir_store::MediaStatus;
  std::vector<tavmir_store::Media> medias = {
      media("a", S::Recording{}),     media("b", S::Ready{}),       media("dir", S::Recovering{0.5}),
      media("linked", S::Error{"e"}), media("dangling", S::Ready{}), media("../x", S::Recording{}),
      media("..", S::Ready{}),        media("", S::Ready{}),         media("missing", S::Recording{}),
  };
  tavmir_test_log::Capture log;
  auto found = actors::media::find_media_files("p", dir, medias);
  std::vector<std::string> got;
  for (const auto& c : found.commands) got.push_back(describe(c));
  const std::string d = dir.string();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "p/a location " + d + "/a.mov cursor " + d + "/a.cursor",
                     "p/b location " + d + "/b.mp4 cursor -",
                     "p/dir location " + d + "/dir.m4a cursor -",
                     "p/linked location " + d + "/linked.wav cursor -",
                     "p/dangling error No media file found for media: dangling",
                     "p/../x error No media file found for media: ../x",
                     "p/.. error No media file found for media: ..",
                     "p/ error No media file found for media: ",
                     "p/missing error No media file found for media: missing",
                 }));
  EXPECT_EQ(found.to_recover, (std::vector<std::string>{"a", "dir"}));
  std::size_t errors = 0;
  for (const auto& line : log.records()) {
    if (line.target == actors::media::kLogTarget && line.level == tavmir_log::Level::Error) ++errors;
  }
  EXPECT_EQ(errors, 5u);

  for (const char* id : {"a", "a.b", "with space", "émoji"}) EXPECT_TRUE(actors::media::is_plain_media_id(id)) << id;
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "/abs", std::string("a\0b", 3)}) {
    EXPECT_FALSE(actors::media::is_plain_media_id(id)) << id;
  }
}

// A medium made an error for want of its file (its folder elsewhere for a while) is looked at
// again: found and readable, it is repaired; an error of another cause, or a file that cannot
// be read, stays as it is. A medium that never had a file (its start refused, nothing of it
// recorded) keeps its own error: it is no missing file.
TEST(MediaFiles, AMediumInErrorForWantOfItsFileIsRepairedOnceItIsThere) {
  TempDir tmp;
  const fs::path dir = tmp / "medias";
  fs::create_directories(dir);
  for (const char* name : {"back.mp4", "other.wav", "locked.mp4"}) write_file(dir / name, "x");
  fs::permissions(dir / "locked.mp4", fs::perms::none);
  const bool locked_out = ::access((dir / "locked.mp4").c_str(), R_OK) != 0;  // not for root
  using S = tavmir_store::MediaStatus;
  auto missing = [](const std::string& id) { return S::Error{"No media file found for media: " + id}; };
  const std::vector<tavmir_store::Media> medias = {
      media("back", missing("back")), media("other", S::Error{"Nothing of media other was recorded: no sample came"}),
      media("gone", missing("gone")), media("locked", missing("locked")),
      media("refused", S::Error{"Recording did not start: The recording service did not answer the start"}),
      media("silent", S::Error{"Nothing of media silent was recorded: its source could not be captured"})};
  const auto found = actors::media::find_media_files("p", dir, medias);
  std::vector<std::string> got;
  for (const auto& c : found.commands) got.push_back(describe(c));
  const std::string d = dir.string();
  EXPECT_EQ(got, (std::vector<std::string>{"p/back location " + d + "/back.mp4 cursor -",
                                           "p/other location " + d + "/other.wav cursor -",
                                           "p/gone error No media file found for media: gone",
                                           "p/locked location " + d + "/locked.mp4 cursor -"}));
  std::vector<std::string> repaired = {"back"};
  if (!locked_out) repaired.push_back("locked");
  EXPECT_EQ(found.to_recover, repaired);
}

TEST(FileDigest, MatchesSha256sumAcrossBlockBoundaries) {
  TempDir tmp;
  for (std::size_t size : {std::size_t{0}, std::size_t{8192}, std::size_t{8193}, std::size_t{100000}}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
    const fs::path file = tmp / ("f" + std::to_string(size));
    write_file(file, content);
    auto result = tavmir_test_support::run({"sha256sum", file.string()});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(actors::module::file_sha256_hex(file), result.out.substr(0, 64)) << size;
  }
  EXPECT_THROW(actors::module::file_sha256_hex(tmp / "gone"), tavmir::Error);
  EXPECT_THROW(actors::module::file_sha256_hex(tmp.path()), tavmir::Error);
  // A FIFO in the model's place is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(actors::module::file_sha256_hex(tmp / "fifo"), tavmir::Error);
  // A link is refused even when it points at a good file.
  fs::create_symlink(tmp / "f8192", tmp / "link");
  EXPECT_THROW(actors::module::file_sha256_hex(tmp / "link"), tavmir::Error);
}

// A file of `size` bytes whose modification time is `age` seconds before a fixed instant.
void cache_file(const fs::path& path, std::size_t size, int age) {
  write_file(path, std::string(size, 'x'));
  struct timespec times[2];
  times[0].tv_sec = 1700000000 - age;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CacheGc, RemovesTheOldestUntilBothBudgetsHold) {
  const std::size_t mb = 1024 * 1024;
  struct Case {
    std::uint64_t size_limit_mb;
    std::size_t entry_limit;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {10, 10, {"keep", "new", "old", "older"}},  // within both: nothing goes
      {10, 3, {"keep", "new", "old", "older"}},   // exactly at both limits
      {10, 1, {"keep", "new"}},                    // the count decides
      {1, 10, {"keep", "new", "old"}},             // the size decides: 1 MB left at most
      {0, 10, {"keep"}},                           // nothing fits; the folder stays
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path tasks = tmp / "cache" / "tasks";
    fs::create_directories(tasks / "keep");
    cache_file(tasks / "new", mb / 2, 10);
    cache_file(tasks / "old", mb / 2, 20);
    cache_file(tasks / "older", mb / 2, 30);
    auto outcome = actors::cache::perform_cache_gc(tmp / "cache", c.size_limit_mb, c.entry_limit);
    EXPECT_EQ(names_in(tasks), c.kept) << c.size_limit_mb << "/" << c.entry_limit;
    EXPECT_EQ(outcome.remaining_entries, c.kept.size() - 1);
    EXPECT_EQ(outcome.removed, 4 - c.kept.size());
  }

  // A link is removed as an entry of its own; its target stays.
  TempDir tmp;
  fs::create_directories(tmp / "cache" / "tasks");
  write_file(tmp / "precious", "x");
  fs::create_symlink(tmp / "precious", tmp / "cache" / "tasks" / "link");
  actors::cache::perform_cache_gc(tmp / "cache", 10, 0);
  EXPECT_TRUE(names_in(tmp / "cache" / "tasks").empty());
  EXPECT_TRUE(fs::exists(tmp / "precious"));

  // Without a cache directory: a warning, nothing else; the job always reports its end.
  tavmir_test_log::Capture log;
  int finished = 0;
  actors::cache::run_cache_gc_job(std::nullopt, 1, 1, [&](bool) { ++finished; });
  write_file(tmp / "broken" / "tasks", "a file where the folder belongs");
  actors::cache::run_cache_gc_job(tmp / "broken", 1, 1, [&](bool) { ++finished; });
  EXPECT_EQ(finished, 2);
  std::vector<std::string> lines;
  for (const auto& line : log.records()) {
    if (line.target == actors::cache::kLogTarget && line.level <= tavmir_log::Level::Warn) {
      lines.push_back(line.message.substr(0, 28));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Unable to perform cache GC, ", "Failed to perform cache GC: "}));
}

// A sparse file of `size` bytes, `age` seconds old.
void sparse_entry(const fs::path& path, std::uint64_t size, int age) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  struct timespec times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// The budgets at their edges: 1024 MB in 10 000 entries stay; one byte or one entry more
// trims the oldest only; of equal times the entry listed first goes first.
TEST(CacheGc, BudgetsHoldToTheByteAndTheEntry) {
  TempDir tmp;
  const fs::path tasks = tmp / "cache" / "tasks";
  fs::create_directories(tasks);
  const std::uint64_t budget = std::uint64_t{1024} * 1024 * 1024;
  for (int i = 0; i < 10000; ++i) {
    // 1 824 entries of 107 375 bytes and 8 176 of 107 374: 1 073 741 824 in all.
    sparse_entry(tasks / ("e" + std::to_string(i)), i < 1824 ? 107375 : 107374, 20000 - i);
  }
  auto outcome = actors::cache::perform_cache_gc(tmp / "cache", 1024, 10000);
  EXPECT_EQ(outcome.removed, 0u);
  EXPECT_EQ(outcome.remaining_bytes, budget);

  sparse_entry(tasks / "e9999", 107375, 20000 - 9999);  // one byte more
  outcome = actors::cache::perform_cache_gc(tmp / "cache", 1024, 10000);
  EXPECT_EQ(outcome.removed, 1u);
  EXPECT_FALSE(fs::exists(tasks / "e0"));

  sparse_entry(tasks / "e0", 107375, 20000);  // back, the oldest: 10 001 entries
  sparse_entry(tasks / "newest", 0, 0);
  tavmir_test_log::Capture log;
  outcome = actors::cache::perform_cache_gc(tmp / "cache", 1024 * 1024, 10000);
  EXPECT_EQ(outcome.removed, 1u);
  EXPECT_EQ(outcome.remaining_entries, 10000u);
  EXPECT_FALSE(fs::exists(tasks / "e0"));
  EXPECT_TRUE(fs::exists(tasks / "e1"));
  bool said = false;
  for (const auto& line : log.records()) {
    said |= line.message == "Cache GC completed, removed 1 entries (total size: 1023 MB, total entries: 10000)";
  }
  EXPECT_TRUE(said);

  // Equal times at the boundary.
  TempDir equal;
  fs::create_directories(equal / "cache" / "tasks");
  for (const char* name : {"x", "y", "z"}) sparse_entry(equal / "cache" / "tasks" / name, 1, 100);
  sparse_entry(equal / "cache" / "tasks" / "young", 1, 1);
  std::string first_listed;
  for (const auto& e : fs::directory_iterator(equal / "cache" / "tasks")) {
    if (e.path().filename() != "young") {
      first_listed = e.path().filename().string();
      break;
    }
  }
  actors::cache::perform_cache_gc(equal / "cache", 10, 3);
  EXPECT_FALSE(fs::exists(equal / "cache" / "tasks" / first_listed));
  EXPECT_EQ(names_in(equal / "cache" / "tasks").size(), 3u);
}

TEST(CacheGc, StaleFoldersAreRemovedInOrderUntilTheFirstFailure) {
  TempDir tmp;
  fs::create_directories(tmp / "a" / "x");
  write_file(tmp / "outside", "x");
  fs::create_symlink(tmp / "outside", tmp / "a" / "x" / "link");
  fs::create_directories(tmp / "locked" / "inner");
  write_file(tmp / "locked" / "inner" / "f", "x");
  fs::create_directories(tmp / "c");
  // A link inside is removed, never followed.
  actors::cache::remove_stale_cache_folders_job({tmp / "a"});
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_TRUE(fs::exists(tmp / "outside"));

  fs::permissions(tmp / "locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
  // Root removes what permissions forbid: as root, the clean-up runs as an unprivileged user.
  auto clean_up = [&] {
    tavmir_test_log::Capture log;
    actors::cache::remove_stale_cache_folders_job({tmp / "locked", tmp / "c"});
    bool failed = false;
    for (const auto& line : log.records()) failed |= line.message.starts_with("Failed to remove stale cache folders: ");
    return (failed ? 0 : 1) | (fs::exists(tmp / "c") ? 0 : 2);  // after the failure nothing more goes
  };
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), tavmir_test_support::kNobodyId, tavmir_test_support::kNobodyId), 0);
    }
    ASSERT_EQ(::chown(tmp.path().c_str(), tavmir_test_support::kNobodyId, tavmir_test_support::kNobodyId), 0);
    EXPECT_EQ(tavmir_test_support::run_forked(clean_up, true), 0);
  } else {
    EXPECT_EQ(clean_up(), 0);
  }
  fs::permissions(tmp / "locked" / "inner", fs::perms::owner_all);
}

}  // namespace jobs_test
