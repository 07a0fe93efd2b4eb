#pragma once

// Adding files to a ZIP archive: a whole directory tree under a name prefix, or one file.
// File contents are streamed through one 8 KiB buffer, never held whole.
//
// The operations run on the caller's asynchronous runtime: files are opened and read on
// its pool for blocking work, and the writer is used only by the awaiting task, one
// operation at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_async/task.hpp"

struct archive;

namespace tavmir_async_archive {

// A ZIP archive being written to a file. Entries go one after the other: begin an entry,
// write its bytes, finish it. close() writes the central directory.
class ZipWriter {
 public:
  // Creates (or truncates) the output file. Throws tavmir::Error.
  static ZipWriter create(const std::filesystem::path& output);
  // Creates a new output file, exclusively and readable by its owner only (mode 0600):
  // anything already at that path, a link too, fails it. Throws tavmir::Error.
  static ZipWriter create_new(const std::filesystem::path& output);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&& other) noexcept;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // Opens a Deflate entry named `name` (UTF-8). Its size is not known in advance: sizes
  // and CRC-32 follow the data, in the ZIP64 form, so any size fits.
  void begin_entry(std::string_view name);
  // Writes bytes to the open entry; may accept fewer than offered (0 when the entry
  // cannot take more).
  std::size_t write(std::span<const std::byte> data);
  void finish_entry();
  // Writes the central directory and closes the output.
  void close();

 private:
  explicit ZipWriter(::archive* a, int fd = -1) : archive_(a), fd_(fd) {}
  [[noreturn]] void fail() const;
  ::archive* archive_ = nullptr;
  int fd_ = -1;  // the output when this writer opened it itself
};

// A file opened to become an entry, checked on the open descriptor: it is a regular file
// (links followed), opened without blocking, so a FIFO or device in its place is never
// read. Its size is the one it had when opened.
class EntryFile {
 public:
  // None when nothing is there or it is not a regular file; throws the input/output error
  // of anything else that keeps it from being opened.
  static std::optional<EntryFile> open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend tavmir_async::Task<void> write_entry(ZipWriter&, EntryFile, std::string, std::uint64_t);
  struct Fd;
  EntryFile(std::shared_ptr<Fd> fd, std::filesystem::path path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}
  std::shared_ptr<Fd> fd_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// Writes one entry named `name` from an opened file, at most `max_bytes` of it: a file
// that grows meanwhile is cut there. Throws as the other write_entry.
tavmir_async::Task<void> write_entry(ZipWriter& writer, EntryFile file, std::string name, std::uint64_t max_bytes);

// One file of a directory tree: where it is, and its entry name in the archive.
struct ArchiveFile {
  std::filesystem::path path;
  std::string name;
};

// Every regular file under `dir`, depth first in the order the file system lists them,
// named prefix/relative/path. Links to files are followed; links to directories are not
// (so a tree never loops). Throws tavmir::Error "Path is not a directory: <dir>", or the
// input/output error of a folder that cannot be read.
std::vector<ArchiveFile> collect_files(const std::filesystem::path& dir, std::string_view prefix);

// Writes one entry named `name` from the file at `path`. Throws the input/output error of
// the file, the writer's error, "write zero", or "background task failed" when a job on
// the blocking pool ends by a fatal stop.
tavmir_async::Task<void> write_entry(ZipWriter& writer, std::filesystem::path path, std::string name);

// One entry per regular file of the tree; directories get none. The tree is listed (on
// the calling task) before anything is written.
tavmir_async::Task<void> zip_directory(ZipWriter& writer, std::filesystem::path dir, std::string prefix);

// The one file as the entry prefix/<file name>. Throws "Path has no file name".
tavmir_async::Task<void> zip_file(ZipWriter& writer, std::filesystem::path path, std::string prefix);

}  // namespace tavmir_async_archive
