#include "tavmir_async_archive/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <fstream>
#include <cstdint>
#include <map>
#include <random>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
using namespace tavmir_async_archive;
using tavmir_test_support::read_file;
using tavmir_test_support::TempDir;
using tavmir_test_support::write_file;

namespace zip_test {

// Entry name -> content, as libarchive's reader sees the archive.
std::map<std::string, std::string> read_back(const fs::path& zip) {
  std::map<std::string, std::string> out;
  // libarchive converts names to the locale's charset; make that UTF-8.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ::archive* a = ::archive_read_new();
  ::archive_read_support_format_zip(a);
  EXPECT_EQ(::archive_read_open_filename(a, zip.c_str(), 10240), ARCHIVE_OK) << ::archive_error_string(a);
  ::archive_entry* e = nullptr;
  int rc;
  while ((rc = ::archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const char* name = ::archive_entry_pathname_utf8(e);
    std::string data;
    char buf[4096];
    la_ssize_t n;
    while ((n = ::archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << ::archive_error_string(a);
    out[name ? name : "?"] = data;
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << ::archive_error_string(a);
  ::archive_read_free(a);
  return out;
}

struct CentralEntry {
  std::string name;
  std::uint16_t version_needed, flags, method;
};

// The central directory, read straight from the bytes (no archive comment is written).
std::vector<CentralEntry> central_directory(const fs::path& zip) {
  std::string b = read_file(zip);
  auto u16 = [&](std::size_t o) { return static_cast<std::uint16_t>(static_cast<unsigned char>(b[o]) | static_cast<unsigned char>(b[o + 1]) << 8); };
  auto u32 = [&](std::size_t o) { return static_cast<std::uint32_t>(u16(o)) | static_cast<std::uint32_t>(u16(o + 2)) << 16; };
  std::size_t eocd = b.size() - 22;
  EXPECT_EQ(u32(eocd), 0x06054b50u);
  std::size_t count = u16(eocd + 10), offset = u32(eocd + 16);
  std::vector<CentralEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(u32(offset), 0x02014b50u);
    std::size_t name_len = u16(offset + 28), extra_len = u16(offset + 30), comment_len = u16(offset + 32);
    out.push_back({b.substr(offset + 46, name_len), u16(offset + 6), u16(offset + 8), u16(offset + 10)});
    offset += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// Runs one operation to its end on a runtime of its own.
void await_op(tavmir_async::Task<void> op) { tavmir_async::Runtime::current_thread().block_on(std::move(op)); }

std::string pseudo_random(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
  return s;
}

TEST(ZipDirectory, WritesEveryFileOfTheTreeAndReadsBackEverywhere) {
  TempDir tmp;
  fs::path src = tmp / "logs";
  std::string big = pseudo_random(200 * 1024);  // many 8 KiB blocks
  write_file(src / "top.txt", "top");
  write_file(src / "a" / "b" / "c.txt", "deep");
  write_file(src / "zero.bin", "");
  write_file(src / "big.bin", big);
  write_file(src / "\xc3\xa9t\xc3\xa9.txt", "accent");
  write_file(src / "\xff.txt", "not utf-8");
  fs::create_directories(src / "empty" / "inner");
  fs::create_symlink(src / "top.txt", src / "link_to_file");
  fs::create_directory_symlink(src / "a", src / "link_to_dir");
  fs::create_directory_symlink(src, src / "a" / "loop");  // would never end if followed
  fs::create_symlink(src / "missing", src / "broken");

  fs::path zip = tmp / "feedback.zip";
  auto writer = ZipWriter::create(zip);
  await_op(zip_directory(writer, src, "logs"));
  await_op(zip_file(writer, src / "top.txt", "attachments"));
  writer.close();

  std::map<std::string, std::string> expected = {
      {"logs/top.txt", "top"},
      {"logs/a/b/c.txt", "deep"},
      {"logs/zero.bin", ""},
      {"logs/big.bin", big},
      {"logs/\xc3\xa9t\xc3\xa9.txt", "accent"},
      {"logs/\xef\xbf\xbd.txt", "not utf-8"},
      {"logs/link_to_file", "top"},
      {"attachments/top.txt", "top"},
  };
  auto got = read_back(zip);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [name, content] : expected) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_TRUE(got[name] == content) << name << ": " << got[name].size() << " bytes";
  }

  auto unzip = tavmir_test_support::run({"unzip", "-t", zip.string()});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;

  auto entries = central_directory(zip);
  ASSERT_EQ(entries.size(), expected.size());
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 8) << e.name;                 // Deflate
    EXPECT_EQ(e.version_needed, 45) << e.name;        // ZIP64: sizes are not known ahead
    EXPECT_TRUE(e.flags & 0x0008) << e.name;          // sizes and CRC after the data
    bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      EXPECT_TRUE(e.flags & 0x0800) << e.name;  // UTF-8 name
    }
  }
}

TEST(ZipDirectory, EmptyPrefixAndEmptyTrees) {
  TempDir tmp;
  write_file(tmp / "one" / "x.log", "x");
  fs::create_directories(tmp / "none" / "sub");
  fs::path zip = tmp / "out.zip";
  auto writer = ZipWriter::create(zip);
  await_op(zip_directory(writer, tmp / "none", "logs"));
  await_op(zip_directory(writer, tmp / "one", ""));
  writer.close();
  EXPECT_EQ(read_back(zip), (std::map<std::string, std::string>{{"x.log", "x"}}));
}

TEST(ZipDirectory, RefusesWhatIsNotADirectoryBeforeWritingAnything) {
  TempDir tmp;
  write_file(tmp / "file.txt", "f");
  fs::path zip = tmp / "out.zip";
  auto writer = ZipWriter::create(zip);
  for (const fs::path& p : {tmp / "file.txt", tmp / "missing"}) {
    try {
      await_op(zip_directory(writer, p, "logs"));
      ADD_FAILURE() << p;
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(e.text(), "Path is not a directory: " + p.string());
    }
  }
  EXPECT_THROW(collect_files(tmp / "file.txt", ""), tavmir::Error);
  try {
    await_op(zip_file(writer, "/", "attachments"));
    ADD_FAILURE();
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Path has no file name");
  }
  EXPECT_THROW(await_op(zip_file(writer, tmp / "gone.txt", "attachments")), tavmir::Error);
  writer.close();
  EXPECT_TRUE(read_back(zip).empty());
}

TEST(CollectFiles, NamesFollowTheRelativePathDepthFirst) {
  TempDir tmp;
  write_file(tmp / "a" / "b" / "c.txt", "c");
  auto files = collect_files(tmp.path(), "logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "logs/a/b/c.txt");
  EXPECT_EQ(files[0].path, tmp / "a" / "b" / "c.txt");
}

TEST(EntryFile, OnlyRegularFilesAreOpenedAndAGrowingOneIsCutAtItsCheckedSize) {
  TempDir tmp;
  write_file(tmp / "grows.txt", "12345");
  fs::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "grows.txt", tmp / "link");
  for (const fs::path& p : {tmp / "folder", tmp / "fifo", tmp / "missing", fs::path("/dev/null")}) {
    EXPECT_FALSE(EntryFile::open(p).has_value()) << p;
  }
  auto linked = EntryFile::open(tmp / "link");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->size(), 5u);

  auto file = EntryFile::open(tmp / "grows.txt");
  ASSERT_TRUE(file.has_value());
  {
    std::ofstream more(tmp / "grows.txt", std::ios::app);
    more << "6789";
  }
  const std::uint64_t checked = file->size();
  fs::path zip = tmp / "out.zip";
  auto writer = ZipWriter::create_new(zip);
  await_op(write_entry(writer, std::move(*file), "attachments/grows.txt", checked));
  writer.close();
  EXPECT_EQ(read_back(zip), (std::map<std::string, std::string>{{"attachments/grows.txt", "12345"}}));

  // A new archive only: never over a file or through a link, and its owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(ZipWriter::create_new(zip), tavmir::Error);
  fs::create_symlink(tmp / "elsewhere.zip", tmp / "planted.zip");
  EXPECT_THROW(ZipWriter::create_new(tmp / "planted.zip"), tavmir::Error);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.zip"));
}

}  // namespace zip_test
