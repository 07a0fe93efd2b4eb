#include "tavmir_async_archive/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cerrno>
#include <memory>
#include <system_error>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir_async_archive {
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::system_error errno_error(const char* what, const fs::path& path) {
  return std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

std::string join_name(std::string_view prefix, const fs::path& part) {
  std::string name(prefix);
  if (!name.empty()) name += '/';
  name += tavmir::utf8::to_lossy(part.native());
  return name;
}

void collect_into(const fs::path& dir, const std::string& prefix, std::vector<ArchiveFile>& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = join_name(prefix, entry.path().filename());
    auto own = entry.symlink_status();
    if (fs::is_symlink(own)) {
      // A link to a file adds that file; a link to a directory is left out, so no link
      // can lead the walk back up the tree.
      std::error_code ec;
      if (fs::is_regular_file(fs::status(entry.path(), ec))) out.push_back({entry.path(), name});
    } else if (fs::is_directory(own)) {
      collect_into(entry.path(), name, out);
    } else if (fs::is_regular_file(own)) {
      out.push_back({entry.path(), std::move(name)});
    }
  }
}

void require_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    throw tavmir::Error("Path is not a directory: " + dir.string());
  }
}

}  // namespace

ZipWriter ZipWriter::create(const fs::path& output) {
  ::archive* a = ::archive_write_new();
  if (a == nullptr) throw tavmir::Error("Failed to create the ZIP writer");
  ZipWriter writer(a);
  if (::archive_write_set_format_zip(a) != ARCHIVE_OK ||
      // Names are UTF-8 and say so (general purpose bit 11).
      ::archive_write_set_options(a, "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      // No padding after the central directory.
      ::archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      ::archive_write_open_filename(a, output.c_str()) != ARCHIVE_OK) {
    writer.fail();
  }
  return writer;
}

ZipWriter ZipWriter::create_new(const fs::path& output) {
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw tavmir::Error::from(errno_error("create", output));
  ::archive* a = ::archive_write_new();
  if (a == nullptr) {
    ::close(fd);
    throw tavmir::Error("Failed to create the ZIP writer");
  }
  ZipWriter writer(a, fd);
  if (::archive_write_set_format_zip(a) != ARCHIVE_OK ||
      ::archive_write_set_options(a, "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      ::archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || ::archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    writer.fail();
  }
  return writer;
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept : archive_(other.archive_), fd_(other.fd_) {
  other.archive_ = nullptr;
  other.fd_ = -1;
}

ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) ::archive_write_free(archive_);
    if (fd_ >= 0) ::close(fd_);
    archive_ = other.archive_;
    fd_ = other.fd_;
    other.archive_ = nullptr;
    other.fd_ = -1;
  }
  return *this;
}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) ::archive_write_free(archive_);
  if (fd_ >= 0) ::close(fd_);
}

void ZipWriter::fail() const {
  const char* text = archive_ != nullptr ? ::archive_error_string(archive_) : nullptr;
  throw tavmir::Error(std::string(text != nullptr ? text : "ZIP writer failed"));
}

void ZipWriter::begin_entry(std::string_view name) {
  std::unique_ptr<::archive_entry, void (*)(::archive_entry*)> entry(::archive_entry_new(),
                                                                     ::archive_entry_free);
  if (!entry) throw tavmir::Error("Failed to create a ZIP entry");
  std::string n(name);
  ::archive_entry_set_pathname_utf8(entry.get(), n.c_str());
  ::archive_entry_set_filetype(entry.get(), AE_IFREG);
  ::archive_entry_set_perm(entry.get(), 0644);
  // No size: a declared size would be written into the local header and would cut off a
  // file that grows while it is read (a log being written, say).
  if (::archive_write_header(archive_, entry.get()) != ARCHIVE_OK) fail();
}

std::size_t ZipWriter::write(std::span<const std::byte> data) {
  la_ssize_t n = ::archive_write_data(archive_, data.data(), data.size());
  if (n < 0) fail();
  return static_cast<std::size_t>(n);
}

void ZipWriter::finish_entry() {
  if (::archive_write_finish_entry(archive_) != ARCHIVE_OK) fail();
}

void ZipWriter::close() {
  if (::archive_write_close(archive_) != ARCHIVE_OK) fail();
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) {
    throw tavmir::Error::from(std::system_error(errno, std::generic_category(), "close"));
  }
}

std::vector<ArchiveFile> collect_files(const fs::path& dir, std::string_view prefix) {
  require_directory(dir);
  std::vector<ArchiveFile> out;
  try {
    collect_into(dir, std::string(prefix), out);
  } catch (const fs::filesystem_error&) {
    throw tavmir::Error::from_current();
  }
  return out;
}

namespace {

// Runs `job` on the blocking pool. The job owns what it uses, so that an awaiting task
// that is aborted leaves it nothing dangling.
template <typename F>
tavmir_async::Task<std::invoke_result_t<F>> on_blocking_pool(F job) {
  auto handle = tavmir_async::spawn_blocking(std::move(job));
  try {
    co_return co_await handle.join();
  } catch (const tavmir_async::JoinError&) {
  }
  throw tavmir::Error("background task failed");
}

}  // namespace

namespace {

// Copies at most `limit` bytes of the open file into a new entry.
template <typename Holder>
tavmir_async::Task<void> copy_into_entry(ZipWriter& writer, std::shared_ptr<Holder> fd, fs::path path, std::string name,
                                         std::uint64_t limit) {
  writer.begin_entry(name);
  // Large blocks: each one is a round trip to the blocking pool.
  auto buffer = std::make_shared<std::array<std::byte, 256 * 1024>>();
  std::uint64_t copied = 0;
  while (copied < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer->size(), limit - copied));
    auto read_block = [fd, buffer, path, want] {
      while (true) {
        ssize_t got = ::read(fd->get(), buffer->data(), want);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw tavmir::Error::from(errno_error("read", path));
      }
    };
    std::size_t got = co_await on_blocking_pool(std::move(read_block));
    if (got == 0) break;
    copied += got;
    std::span<const std::byte> rest(buffer->data(), got);
    while (!rest.empty()) {
      std::size_t accepted = writer.write(rest);
      if (accepted == 0) throw tavmir::Error("write zero");
      rest = rest.subspan(accepted);
    }
  }
  writer.finish_entry();
}

}  // namespace

struct EntryFile::Fd {
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<EntryFile> EntryFile::open(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  auto fd = std::make_shared<EntryFile::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd->get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO) return std::nullopt;
    throw tavmir::Error::from(errno_error("open", path));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) throw tavmir::Error::from(errno_error("stat", path));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return EntryFile(std::move(fd), path, static_cast<std::uint64_t>(st.st_size));
}

tavmir_async::Task<void> write_entry(ZipWriter& writer, EntryFile file, std::string name, std::uint64_t max_bytes) {
  std::shared_ptr<EntryFile::Fd> fd = file.fd_;
  co_await copy_into_entry(writer, std::move(fd), file.path_, std::move(name), max_bytes);
}

tavmir_async::Task<void> write_entry(ZipWriter& writer, fs::path path, std::string name) {
  auto open_file = [path] {
    auto fd = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->get() < 0) throw tavmir::Error::from(errno_error("open", path));
    return fd;
  };
  std::shared_ptr<Fd> fd = co_await on_blocking_pool(std::move(open_file));
  // A log being written goes in up to where it is read.
  co_await copy_into_entry(writer, std::move(fd), path, std::move(name), std::numeric_limits<std::uint64_t>::max());
}

tavmir_async::Task<void> zip_directory(ZipWriter& writer, fs::path dir, std::string prefix) {
  for (auto& file : collect_files(dir, prefix)) co_await write_entry(writer, std::move(file.path), std::move(file.name));
}

tavmir_async::Task<void> zip_file(ZipWriter& writer, fs::path path, std::string prefix) {
  fs::path file_name = path.filename();
  if (file_name.empty() || file_name == "." || file_name == "..") {
    throw tavmir::Error("Path has no file name");
  }
  std::string name = join_name(prefix, file_name);
  co_await write_entry(writer, std::move(path), std::move(name));
}

}  // namespace tavmir_async_archive
