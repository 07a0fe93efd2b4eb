// Partial files: the name only when whole and then on the drive, the pieces and the stop
// between them, the folder held by its descriptor when its path goes elsewhere (moved,
// unmounted lazily), and the sweep that takes only what this program's killed writers left.

#include "tavmir_base/partial_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_test_support/partial_files.hpp"
#include "tavmir_test_support/process.hpp"

namespace partial_file_test {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The hooks for the test's own scope.
struct Hook {
  explicit Hook(tavmir::detail::PieceHook hook) { tavmir::detail::set_piece_hook(std::move(hook)); }
  ~Hook() { tavmir::detail::set_piece_hook({}); }
};
struct SyncHook {
  explicit SyncHook(tavmir::detail::SyncHook hook) { tavmir::detail::set_sync_hook(std::move(hook)); }
  ~SyncHook() { tavmir::detail::set_sync_hook({}); }
};

// Runs `body` in a child process of its own mount namespace, where it may mount what it
// likes; false when the system allows none here. The child's answer (0: good) is `code`.
bool in_mount_namespace(const std::function<int()>& body, int& code) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::geteuid() == 0 ? ::unshare(CLONE_NEWNS) != 0 : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 77) return false;
  code = WEXITSTATUS(status);
  return true;
}

// The error number below a failure of commit, and its text.
std::pair<int, std::string> commit_failure(tavmir::PartialFile& file) {
  try {
    file.commit();
  } catch (const std::system_error& e) {
    return {e.code().value(), e.what()};
  } catch (const tavmir::Error& e) {
    const auto* cause = e.find<std::system_error>();
    return {cause ? cause->code().value() : 0, e.short_form()};
  }
  return {0, ""};
}

TEST(PartialFile, TheNameIsTakenOnlyWhenWholeAndWhatIsLetGoLeavesNothing) {
  tavmir_test_support::TempDir dir;
  const fs::path path = dir / "out.mp4";
  tavmir_test_support::write_file(path, "older");
  {
    auto file = tavmir::PartialFile::create(path);
    ASSERT_EQ(file.write("newer", 5), 0);
    const std::vector<std::string> both = entries(dir.path());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(tavmir::is_partial_name(both.front())) << both.front();
    EXPECT_EQ(both.front().rfind(".out.mp4.", 0), 0u);
    EXPECT_EQ(tavmir_test_support::read_file(path), "older");
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.mp4"});
  EXPECT_EQ(tavmir_test_support::read_file(path), "older");

  auto file = tavmir::PartialFile::create(path);
  ASSERT_EQ(file.write("newer", 5), 0);
  file.commit();
  EXPECT_TRUE(file.committed());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.mp4"});
  EXPECT_EQ(tavmir_test_support::read_file(path), "newer");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  tavmir::write_whole_file(dir / "new.mp4", "new");
  ASSERT_EQ(::stat((dir / "new.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // A file that replaces another keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  tavmir::write_whole_file(path, "newest");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(tavmir_test_support::read_file(path), "newest");
  fs::remove(dir / "new.mp4");

  // Another file put at the hidden name is not ours: it stays.
  {
    auto moved = tavmir::PartialFile::create(dir / "b.mp4");
    const fs::path hidden = moved.hidden_path();
    fs::rename(hidden, dir / "moved");
    tavmir_test_support::write_file(hidden, "someone else's");
    EXPECT_EQ(moved.reopen(O_RDONLY), -1);
    EXPECT_EQ(errno, EPERM);
  }
  EXPECT_EQ(entries(dir.path()).size(), 3u);  // moved, out.mp4 and someone else's
}

// Every road to a final name syncs the folder once the name is there, and is done only
// then: a file whose bytes were synced (before its rename), a whole small file, a rename, a
// folder made for an output. A folder that cannot be synced fails the commit: the file is
// whole under its name then, but not told done.
TEST(PartialFile, AFinalNameIsSyncedWithItsFolderBeforeItIsDone) {
  tavmir_test_support::TempDir dir;
  struct Step {
    tavmir::detail::SyncStep step;
    bool named;  // the final name was there
  };
  std::vector<Step> steps;
  fs::path watched;
  int failing = 0;
  SyncHook hook([&](int, tavmir::detail::SyncStep step) {
    steps.push_back({step, fs::exists(watched)});
    return step == tavmir::detail::SyncStep::Folder ? failing : 0;
  });
  struct Road {
    const char* name;
    fs::path path;
    std::function<void()> run;
  };
  tavmir_test_support::write_file(dir / "moved-from", "bytes");
  const std::vector<Road> roads = {
      {"commit", dir / "out.mp4",
       [&] {
         auto file = tavmir::PartialFile::create(dir / "out.mp4");
         ASSERT_EQ(file.write("bytes", 5), 0);
         file.commit();
       }},
      {"whole file", dir / "entry", [&] { tavmir::write_whole_file(dir / "entry", "bytes"); }},
      {"rename", dir / "moved-to", [&] { tavmir::rename_synced(dir / "moved-from", dir / "moved-to"); }},
      {"folder", dir / "export", [&] { EXPECT_TRUE(tavmir::create_own_folder(dir / "export")); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    steps.clear();
    watched = road.path;
    road.run();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().step, tavmir::detail::SyncStep::Folder);
    EXPECT_TRUE(steps.back().named);
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
      EXPECT_EQ(steps[i].step, tavmir::detail::SyncStep::File);
      EXPECT_FALSE(steps[i].named) << "the bytes are synced before the name is taken";
    }
  }

  failing = EIO;
  watched = dir / "failed.mp4";
  {
    auto file = tavmir::PartialFile::create(watched);
    ASSERT_EQ(file.write("whole", 5), 0);
    EXPECT_EQ(commit_failure(file).first, EIO);
  }
  EXPECT_EQ(tavmir_test_support::read_file(watched), "whole");
  EXPECT_THROW(tavmir::write_whole_file(dir / "other", "x"), std::system_error);
  // A file system without folder syncs answers EINVAL: nothing more can be synced there.
  failing = EINVAL;
  EXPECT_NO_THROW(tavmir::write_whole_file(dir / "no folder syncs", "x"));
  EXPECT_EQ(tavmir::folder_sync_failure(EINVAL), 0);
  EXPECT_EQ(tavmir::folder_sync_failure(EIO), EIO);
}

// A folder this user may write and search but not read cannot be opened to be synced: a file
// committed into it is under its name, and not told on the drive.
TEST(PartialFile, AFolderThatCannotBeReadIsNotSynced) {
  tavmir_test_support::TempDir dir;
  fs::create_directory(dir / "locked");
  auto commit_into_locked = [&] {
    if (::chmod((dir / "locked").c_str(), 0300) != 0) return 10;
    auto file = tavmir::PartialFile::create(dir / "locked" / "out.mp4");
    if (file.write("bytes", 5) != 0) return 11;
    if (commit_failure(file).first != EACCES) return 12;
    return ::access((dir / "locked" / "out.mp4").c_str(), F_OK) == 0 ? 0 : 13;
  };
  if (::geteuid() == 0) {
    for (const fs::path& path : {dir.path(), dir / "locked"}) {
      ASSERT_EQ(::chown(path.c_str(), tavmir_test_support::kNobodyId, tavmir_test_support::kNobodyId), 0);
    }
    EXPECT_EQ(tavmir_test_support::run_forked(commit_into_locked, true), 0);
  } else {
    EXPECT_EQ(commit_into_locked(), 0);
  }
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

// A sweep takes only what this program's killed writers left: a hidden file of its form that
// carries its mark and that no writer holds. A user's file of that form, a living writer's,
// one marked for another name and a folder's are kept; a file whose bytes were whole when its
// writer died (its rename lost) is given its name, or kept when the name is taken.
TEST(PartialFile, ASweepTakesOnlyWhatAKilledWriterOfOursLeft) {
  tavmir_test_support::TempDir dir;
  if (!tavmir_test_support::keeps_marks(dir.path())) GTEST_SKIP() << "No extended attributes here";
  const std::vector<std::string> users = {".holiday.jpg.0123456789abcdef.part", ".settings.json.fedcba9876543210.part"};
  for (const auto& name : users) tavmir_test_support::write_file(dir / name, "a user's");
  auto living = tavmir::PartialFile::create(dir / "living.mp4");
  ASSERT_EQ(living.write("bytes", 5), 0);
  const fs::path dead = tavmir_test_support::leave_killed_writer(dir / "dead.mp4", "half");
  const fs::path whole = tavmir_test_support::leave_killed_writer(dir / "whole.mp4", "all of it", true);
  const fs::path taken = tavmir_test_support::leave_killed_writer(dir / "taken.mp4", "all of it", true);
  tavmir_test_support::write_file(dir / "taken.mp4", "exported since");
  const fs::path renamed = dir / ".other.mp4.0123456789abcdef.part";
  fs::rename(tavmir_test_support::leave_killed_writer(dir / "dead.mp4", "half"), renamed);
  const std::vector<std::string> before = entries(dir.path());

  EXPECT_EQ(tavmir::remove_abandoned_partials(dir.path()), 1u);
  std::vector<std::string> expected = before;
  std::erase(expected, dead.filename().string());
  std::erase(expected, whole.filename().string());
  expected.push_back("whole.mp4");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir.path()), expected);
  EXPECT_EQ(tavmir_test_support::read_file(dir / "whole.mp4"), "all of it");
  EXPECT_EQ(tavmir_test_support::read_file(taken), "all of it");
  EXPECT_EQ(tavmir_test_support::read_file(dir / "taken.mp4"), "exported since");
  for (const auto& name : users) EXPECT_EQ(tavmir_test_support::read_file(dir / name), "a user's");
  living.commit();
  EXPECT_EQ(tavmir::remove_abandoned_partials(dir.path()), 0u);
  EXPECT_EQ(tavmir_test_support::read_file(dir / "living.mp4"), "bytes");

  // Folders: only one made for an output is this program's.
  fs::create_directory(dir / "Photos");
  EXPECT_FALSE(tavmir::is_own_folder(dir / "Photos"));
  EXPECT_TRUE(tavmir::create_own_folder(dir / "Demo"));
  EXPECT_FALSE(tavmir::create_own_folder(dir / "Demo"));
  EXPECT_TRUE(tavmir::is_own_folder(dir / "Demo"));
  fs::create_directory_symlink(dir / "Demo", dir / "Linked");
  EXPECT_FALSE(tavmir::is_own_folder(dir / "Linked"));
}

// A mark holds only for the file it was set on: a copy that keeps it (`cp -a`, a backup
// restored) is a user's file, whatever its name and its mark say, and so is a file whose mark
// names no file (an older version's). The same for a folder made for an output.
TEST(PartialFile, ACopyOfOurFileOrFolderIsTheUsers) {
  tavmir_test_support::TempDir dir;
  if (!tavmir_test_support::keeps_marks(dir.path())) GTEST_SKIP() << "No extended attributes here";
  const fs::path dead = tavmir_test_support::leave_killed_writer(dir / "dead.mp4", "half");
  const fs::path whole = tavmir_test_support::leave_killed_writer(dir / "whole.mp4", "all of it", true);
  const fs::path dead_copy = dir / ".dead.mp4.0123456789abcdef.part";
  const fs::path whole_copy = dir / ".whole.mp4.0123456789abcdef.part";
  ASSERT_EQ(tavmir_test_support::run({"cp", "-a", dead.string(), dead_copy.string()}).exit_code, 0);
  ASSERT_EQ(tavmir_test_support::run({"cp", "-a", whole.string(), whole_copy.string()}).exit_code, 0);
  fs::remove(dead);
  fs::remove(whole);
  // What an older version marked: the state and the final name, no file.
  const fs::path older = dir / ".older.mp4.fedcba9876543210.part";
  tavmir_test_support::write_file(older, "half");
  const std::string old_mark = "tavmir partial file\nwriting\nolder.mp4";
  ASSERT_EQ(::setxattr(older.c_str(), "user.tavmir.partial", old_mark.data(), old_mark.size(), 0), 0);
  const std::vector<std::string> before = entries(dir.path());
  EXPECT_EQ(tavmir::remove_abandoned_partials(dir.path()), 0u);
  EXPECT_EQ(entries(dir.path()), before);
  EXPECT_EQ(tavmir_test_support::read_file(whole_copy), "all of it");

  ASSERT_TRUE(tavmir::create_own_folder(dir / "Demo"));
  ASSERT_EQ(tavmir_test_support::run({"cp", "-a", (dir / "Demo").string(), (dir / "Demo copy").string()}).exit_code, 0);
  EXPECT_TRUE(tavmir::is_own_folder(dir / "Demo"));
  EXPECT_FALSE(tavmir::is_own_folder(dir / "Demo copy"));
  // Renamed on its drive, it is the same folder.
  fs::rename(dir / "Demo", dir / "Demo moved");
  EXPECT_TRUE(tavmir::is_own_folder(dir / "Demo moved"));
}

// A hidden file has its mark from the moment it has a name: nothing about it changes once
// its folder shows it (a mark set after the name would be a change of its attributes, and a
// power cut between the two would leave the name unmarked on the drive), also for a file
// that replaces another and keeps its mode.
TEST(PartialFile, AHiddenFileIsNamedOnlyOnceMarked) {
  tavmir_test_support::TempDir dir;
  if (!tavmir_test_support::keeps_marks(dir.path())) GTEST_SKIP() << "No extended attributes here";
  tavmir_test_support::write_file(dir / "replaced.mp4", "older");
  ASSERT_EQ(::chmod((dir / "replaced.mp4").c_str(), 0640), 0);
  for (const char* name : {"out.mp4", "replaced.mp4"}) {
    SCOPED_TRACE(name);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO), 0);
    auto file = tavmir::PartialFile::create(dir / name);
    const std::string hidden = file.hidden_path().filename().string();
    std::vector<std::uint32_t> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && hidden == event->name) events.push_back(event->mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO));
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    EXPECT_EQ(events, (std::vector<std::uint32_t>{IN_CREATE})) << "changed once named";
    char mark[256];
    EXPECT_GT(::getxattr(file.hidden_path().c_str(), "user.tavmir.partial", mark, sizeof mark), 0);
  }
}

// A file system that keeps no marks (here ramfs) writes and renames as any other, and its
// sweep keeps every file: one it cannot tell for ours is not removed.
TEST(PartialFile, WithoutMarksASweepKeepsEverything) {
  tavmir_test_support::TempDir dir;
  const fs::path drive = dir / "drive";
  fs::create_directory(drive);
  int code = -1;
  const bool ran = in_mount_namespace(
      [&] {
        if (::mount("tavmir-test", drive.c_str(), "ramfs", 0, nullptr) != 0) return 77;
        if (tavmir_test_support::keeps_marks(drive)) return 77;
        try {
          const fs::path dead = tavmir_test_support::leave_killed_writer(drive / "dead.mp4", "half");
          tavmir::write_whole_file(drive / "out.mp4", "bytes");
          if (!tavmir::create_own_folder(drive / "Demo") || tavmir::is_own_folder(drive / "Demo")) return 10;
          if (tavmir::remove_abandoned_partials(drive) != 0 || !fs::exists(dead)) return 11;
          if (tavmir_test_support::read_file(drive / "out.mp4") != "bytes") return 12;
        } catch (...) {
          return 13;
        }
        return 0;
      },
      code);
  if (!ran) GTEST_SKIP() << "No mount namespace of our own, or no ramfs, here";
  EXPECT_EQ(code, 0);
}

// Pieces of 64 KiB at most, the stop asked before each: once it says so, no piece is written,
// and the commit refuses.
TEST(PartialFile, AStopEndsTheWritingBeforeItsNextPiece) {
  tavmir_test_support::TempDir dir;
  bool stop = false;
  std::vector<std::size_t> pieces;
  Hook hook([&](int, std::int64_t, std::size_t size) {
    pieces.push_back(size);
    if (pieces.size() == 2) stop = true;
    return 0;
  });
  auto file = tavmir::PartialFile::create(dir / "out.wav", [&] { return stop; });
  const std::string bytes(5 * tavmir::kWritePiece + 10, 'x');
  EXPECT_EQ(file.write(bytes.data(), bytes.size()), ECANCELED);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{tavmir::kWritePiece, tavmir::kWritePiece}));
  EXPECT_EQ(fs::file_size(file.hidden_path()), 2 * tavmir::kWritePiece);
  // Copied by the kernel, likewise.
  tavmir_test_support::write_file(dir / "source", bytes);
  const int in = ::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  EXPECT_EQ(file.copy_piece(in), -ECANCELED);
  ::close(in);
  EXPECT_EQ(commit_failure(file).first, ECANCELED);

  stop = false;
  pieces.clear();
  auto whole = tavmir::PartialFile::create(dir / "whole.wav", [&] { return false; });
  ASSERT_EQ(whole.write(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces.back(), 10u);
  whole.commit();
  EXPECT_EQ(fs::file_size(dir / "whole.wav"), bytes.size());
}

// The folder is the one it was made in: moved away from its path, the file does not follow the
// path (nor is it lost): the commit refuses, and what is let go goes from the moved folder.
TEST(PartialFile, AFolderMovedFromItsPathGetsNoFileAndKeepsNoHiddenOne) {
  tavmir_test_support::TempDir dir;
  fs::create_directory(dir / "chosen");
  auto file = tavmir::PartialFile::create(dir / "chosen" / "out.mp4");
  ASSERT_EQ(file.write("bytes", 5), 0);
  fs::rename(dir / "chosen", dir / "moved");
  fs::create_directory(dir / "chosen");
  const auto [error, text] = commit_failure(file);
  EXPECT_EQ(error, ENOENT);  // the drive itself is there
  EXPECT_EQ(text, "Output folder is no longer at its path");
  ASSERT_EQ(entries(dir / "moved").size(), 1u);
  file = tavmir::PartialFile::create(dir / "other.mp4");
  EXPECT_TRUE(entries(dir / "moved").empty());
  EXPECT_TRUE(entries(dir / "chosen").empty());
}

// A drive unmounted lazily while a file is written to it: the commit says it is gone, and the
// hidden file goes from the drive (still reachable through an open folder). In a mount
// namespace of its own, where the system allows one.
TEST(PartialFile, ADriveUnmountedLazilyGetsNoFileAndKeepsNoHiddenOne) {
  tavmir_test_support::TempDir dir;
  const fs::path mount_point = dir / "drive";
  fs::create_directory(mount_point);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 ? ::unshare(CLONE_NEWNS) != 0 : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tavmir-test", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    int code = 0;
    {
      auto file = tavmir::PartialFile::create(mount_point / "out.mp4");
      const int held = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const std::string hidden = file.hidden_path().filename().string();
      if (file.write("bytes", 5) != 0 || held < 0) ::_exit(10);
      if (::umount2(mount_point.c_str(), MNT_DETACH) != 0) ::_exit(77);
      const auto [error, text] = commit_failure(file);
      if (error != ENODEV || text != "Output folder is no longer at its path") code = 11;
      file = tavmir::PartialFile::create(dir / "elsewhere.mp4");
      struct stat st {};
      if (::fstatat(held, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) code = 12;
      if (::fstatat(held, "out.mp4", &st, AT_SYMLINK_NOFOLLOW) == 0) code = 13;
      ::close(held);
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "No mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(entries(mount_point).empty());
}

// What a mark knows a file by, as the file systems give their ids: the same inode of the same
// file system is the same file through any device it is mounted through; a copy (another
// inode), another file system's file and another subvolume's are not. A file system whose id
// is its device (XFS) is known by its UUID, and by its device where the kernel tells none.
TEST(PartialFile, AMarkNamesItsFileOnAnyMountOfItsFileSystem) {
  using Facts = tavmir::detail::FileFacts;
  const std::array<std::uint8_t, 16> uuid = {0x6a, 0xca, 0xa0, 0x64, 0x3d, 0x3d, 0x4d, 0x3b,
                                             0x90, 0x01, 0x64, 0x53, 0xbc, 0x73, 0x51, 0x90};
  std::array<std::uint8_t, 16> other_uuid = uuid;
  other_uuid[15] ^= 1;
  const Facts ext4{.device = 0x700, .inode = 12, .fsid = 0x5902c5ee19590e87, .uuid = std::nullopt};
  const Facts xfs{.device = 0x700, .inode = 131, .fsid = 0x700, .uuid = uuid};
  const Facts old_kernel_xfs{.device = 0x700, .inode = 131, .fsid = 0x700, .uuid = std::nullopt};
  const auto with = [](Facts facts, const std::function<void(Facts&)>& change) {
    change(facts);
    return facts;
  };
  struct Case {
    const char* name;
    Facts marked;
    Facts now;
    std::string_view form;  // how the mark names it
    bool same;
  };
  const std::vector<Case> cases = {
      {"ext4 through another loop device", ext4, with(ext4, [](Facts& f) { f.device = 0x701; }), "fsid:", true},
      {"ext4, a copy on it", ext4, with(ext4, [](Facts& f) { f.inode = 13; }), "fsid:", false},
      {"ext4, another one's file", ext4, with(ext4, [](Facts& f) { f.fsid ^= 1; }), "fsid:", false},
      {"btrfs, one UUID, another subvolume", with(ext4, [&](Facts& f) { f.fsid = 0xabc, f.uuid = uuid; }),
       with(ext4, [&](Facts& f) { f.fsid = 0xabd, f.uuid = uuid; }), "fsid:", false},
      {"XFS through another device", xfs, with(xfs, [](Facts& f) { f.device = f.fsid = 0x701; }), "uuid:", true},
      {"XFS on a device of large numbers",
       with(xfs, [](Facts& f) { f.device = makedev(259, 300), f.fsid = 0x11032c; }),
       with(xfs, [](Facts& f) { f.device = makedev(259, 301), f.fsid = 0x11032d; }), "uuid:", true},
      {"XFS, a copy on it", xfs, with(xfs, [](Facts& f) { f.inode = 132; }), "uuid:", false},
      {"XFS, another one's file", xfs, with(xfs, [&](Facts& f) { f.uuid = other_uuid; }), "uuid:", false},
      {"XFS, no UUID told: its device", old_kernel_xfs, old_kernel_xfs, "700:83", true},
      {"XFS, no UUID told, another device", old_kernel_xfs,
       with(old_kernel_xfs, [](Facts& f) { f.device = f.fsid = 0x701; }), "700:83", false},
      {"no id at all", with(ext4, [](Facts& f) { f.fsid = 0; }), with(ext4, [](Facts& f) { f.fsid = 0; }), "700:c",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string identity = tavmir::detail::file_identity(c.marked);
    EXPECT_TRUE(identity.starts_with(c.form)) << identity;
    EXPECT_LE(identity.size(), 5u + 32 + 1 + 16);
    EXPECT_EQ(tavmir::detail::names_file(identity, c.now), c.same) << identity;
  }
  // A mark of the earlier form (the device) names its file on that device, and only there.
  EXPECT_TRUE(tavmir::detail::names_file("700:c", ext4));
  EXPECT_FALSE(tavmir::detail::names_file("701:c", ext4));
  EXPECT_FALSE(tavmir::detail::names_file("700:d", ext4));
  EXPECT_FALSE(tavmir::detail::names_file("", ext4));
}

// The marks set before the file system was known by what lasts (the device and the inode)
// still hold on that device: what such a killed writer left is swept, given its name, and its
// folder is ours.
TEST(PartialFile, AMarkOfTheDeviceFormStillHolds) {
  tavmir_test_support::TempDir dir;
  if (!tavmir_test_support::keeps_marks(dir.path())) GTEST_SKIP() << "No extended attributes here";
  const auto device_form = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return fmt::format("{:x}:{:x}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  };
  const auto mark = [&](const fs::path& path, const char* name, const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0);
  };
  fs::create_directory(dir / "Demo");
  mark(dir / "Demo", "user.tavmir.folder", "tavmir output folder\n" + device_form(dir / "Demo"));
  const fs::path dead = dir / "Demo" / ".dead.mp4.0123456789abcdef.part";
  const fs::path whole = dir / "Demo" / ".whole.mp4.0123456789abcdef.part";
  tavmir_test_support::write_file(dead, "half");
  tavmir_test_support::write_file(whole, "all of it");
  mark(dead, "user.tavmir.partial", "tavmir partial file\nwriting " + device_form(dead) + "\ndead.mp4");
  mark(whole, "user.tavmir.partial", "tavmir partial file\nwhole " + device_form(whole) + "\nwhole.mp4");
  EXPECT_TRUE(tavmir::is_own_folder(dir / "Demo"));
  EXPECT_EQ(tavmir::remove_abandoned_partials(dir / "Demo"), 1u);
  EXPECT_EQ(entries(dir / "Demo"), std::vector<std::string>{"whole.mp4"});
  EXPECT_EQ(tavmir_test_support::read_file(dir / "Demo" / "whole.mp4"), "all of it");
}

// The same drive mounted again through another device (another port, another loop or dm
// number after a restart) is the same drive: what a killed export left there is still known
// for ours, its hidden file swept, its whole one given its name, its folder our own. Images
// of ext4 (whose id is made from its UUID) and of XFS (whose id is its device) through two
// loop devices in turn, where the system allows loop devices and mounts and has their tools.
TEST(PartialFile, ADriveMountedThroughAnotherDeviceKeepsItsMarks) {
  struct Drive {
    const char* type;
    std::uintmax_t size;  // XFS wants 300 MiB at least: a sparse image
    std::vector<std::string> make;
  };
  // The kernel tells a file system's UUID from 6.8 on.
  utsname system {};
  int major = 0;
  int minor = 0;
  const bool tells_uuid = ::uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
                          (major > 6 || (major == 6 && minor >= 8));
  std::string skipped;
  const std::vector<Drive> kinds = {{"ext4", 16 << 20, {"mkfs.ext4", "-q", "-F"}},
                                    {"xfs", 320 << 20, {"mkfs.xfs", "-q", "-f"}}};
  for (const Drive& kind : kinds) {
    SCOPED_TRACE(kind.type);
    if (kind.type == std::string_view("xfs") && !tells_uuid) {
      skipped += " xfs (a kernel before 6.8 tells no UUID)";
      continue;
    }
    tavmir_test_support::TempDir dir;
    const fs::path image = dir / "drive.img";
    const fs::path drive = dir / "drive";
    fs::create_directory(drive);
    int code = -1;
    const bool ran = in_mount_namespace(
        [&] {
          // Every loop device attached here is let go on every road out.
          struct Devices {
            std::vector<std::string> attached;
            ~Devices() {
              for (const std::string& device : attached) tavmir_test_support::run({"losetup", "-d", device});
            }
          } devices;
          const auto mount_new_device = [&] {
            const auto attached = tavmir_test_support::run({"losetup", "-f", "--show", image.string()});
            if (attached.exit_code != 0 || attached.out.empty()) return false;
            devices.attached.push_back(attached.out.substr(0, attached.out.find('\n')));
            return ::mount(devices.attached.back().c_str(), drive.c_str(), kind.type, 0, nullptr) == 0;
          };
          try {
            if (::geteuid() != 0) return 77;
            { tavmir_test_support::write_file(image, ""); }
            fs::resize_file(image, kind.size);
            std::vector<std::string> make = kind.make;
            make.push_back(image.string());
            if (tavmir_test_support::run(make).exit_code != 0 || !mount_new_device()) return 77;
          } catch (const std::exception&) {
            return 77;  // no such tool here
          }
          try {
            const fs::path demo = drive / "Demo";
            if (!tavmir::create_own_folder(demo)) return 40;
            (void)tavmir_test_support::leave_killed_writer(demo / "dead.mp4", "half");
            (void)tavmir_test_support::leave_killed_writer(demo / "whole.mp4", "all of it", true);
            struct stat first {};
            if (::stat(demo.c_str(), &first) != 0 || ::umount(drive.c_str()) != 0) return 41;
            // The first device is still attached: the second is another.
            if (!mount_new_device()) return 42;
            struct stat second {};
            if (::stat(demo.c_str(), &second) != 0 || second.st_dev == first.st_dev) return 43;
            // What failed, one bit each: the folder, the sweep, what is left, the whole file.
            int failed = tavmir::is_own_folder(demo) ? 0 : 1;
            if (tavmir::remove_abandoned_partials(demo) != 1) failed |= 2;
            if (entries(demo) != std::vector<std::string>{"whole.mp4"}) failed |= 4;
            if (!fs::exists(demo / "whole.mp4") || tavmir_test_support::read_file(demo / "whole.mp4") != "all of it") {
              failed |= 8;
            }
            ::umount(drive.c_str());
            return failed;
          } catch (...) {
            ::umount(drive.c_str());
            return 64;
          }
        },
        code);
    if (!ran) {
      skipped += fmt::format(" {} (no loop devices, no such file system or its tools, or no mounts of our own)",
                             kind.type);
      continue;
    }
    EXPECT_EQ(code, 0);
  }
  if (!skipped.empty()) GTEST_SKIP() << "Not here:" << skipped;
}

}  // namespace partial_file_test
