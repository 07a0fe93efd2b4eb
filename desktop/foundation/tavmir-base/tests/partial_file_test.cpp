// Partial files: the name only when whole, the pieces and the stop between them, and the
// folder held by its descriptor when its path goes elsewhere (moved, unmounted lazily).

#include "tavmir_base/partial_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_test_support/process.hpp"

namespace partial_file_test {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The hook for the test's own scope.
struct Hook {
  explicit Hook(tavmir::detail::PieceHook hook) { tavmir::detail::set_piece_hook(std::move(hook)); }
  ~Hook() { tavmir::detail::set_piece_hook({}); }
};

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
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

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

}  // namespace partial_file_test
