#include "tavmir_base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_test_support/process.hpp"

namespace file_test {

namespace fs = std::filesystem;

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
