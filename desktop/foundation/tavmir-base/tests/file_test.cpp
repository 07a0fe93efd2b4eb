/*
 * Checks two bounded readers: one takes a path and gives text or bytes, the other takes an open
 * descriptor and gives a SHA-256 in hex. The path cases go through one helper that turns a result
 * or a tavmir::Error into a string, so a single table holds both. The pipes are filled and their
 * writing end closed before the digest runs, so reading meets an end instead of waiting.
 */
#include "tavmir_base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tavmir_base/digest.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_support/process.hpp"

namespace file_test {

namespace fs = std::filesystem;

// The "read " prefix keeps a file's content from passing for an error text.
std::string outcome(const fs::path& path, std::uint64_t max) {
  try {
    return "read " + tavmir::read_regular_file<std::string>(path, max);
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
}

TEST(ReadRegularFile, ReadsBoundedRegularFilesOnly) {
  tavmir_test_support::TempDir tmp;
  const fs::path file = tmp / "f";
  std::ofstream(file) << "12345";
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  fs::create_symlink(file, tmp.path() / "link");

  struct Case {
    fs::path path;
    std::uint64_t max;
    std::string expected;
  };
  // The file's five bytes just fit a bound of 5; a bound of 4 fails. A link is followed to its
  // file.
  const std::vector<Case> cases = {
      {file, 5, "read 12345"},
      {file, 4, file.string() + ": larger than 4 bytes"},
      {tmp.path() / "link", 5, "read 12345"},
      {tmp.path() / "fifo", 5, (tmp.path() / "fifo").string() + ": not a regular file"},
      {tmp.path(), 5, tmp.path().string() + ": not a regular file"},
      {tmp.path() / "missing", 5, (tmp.path() / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.path, c.max), c.expected) << c.path;

  const auto bytes = tavmir::read_regular_file<std::vector<std::uint8_t>>(file, 5);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'1', '2', '3', '4', '5'}));
}

}  // namespace file_test

namespace file_digest_test {

// The digest covers what is left from the descriptor's position, and a file past the bound fails.
TEST(Sha256Hex, DigestsTheRestOfTheDescriptorWithinItsBound) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "xabc", 4), 4);
  ::close(pipe_fds[1]);
  char skipped;
  // Takes the "x", leaving "abc": exactly the bound of 3.
  ASSERT_EQ(::read(pipe_fds[0], &skipped, 1), 1);
  EXPECT_EQ(tavmir::sha256_hex(pipe_fds[0], 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ::close(pipe_fds[0]);

  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "abcd", 4), 4);
  ::close(pipe_fds[1]);
  // The inner catch checks the text, then rethrows so that EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          tavmir::sha256_hex(pipe_fds[0], 3);
        } catch (const tavmir::Error& e) {
          EXPECT_STREQ(e.what(), "larger than 3 bytes");
          throw;
        }
      },
      tavmir::Error);
  ::close(pipe_fds[0]);
  EXPECT_THROW(tavmir::sha256_hex(-1, 3), tavmir::Error);
}

}  // namespace file_digest_test
