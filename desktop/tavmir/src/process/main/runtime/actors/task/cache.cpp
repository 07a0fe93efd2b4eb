#include "process/main/runtime/actors/task/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir::process::main::runtime::actors::task {
namespace {

constexpr std::string_view kCacheTarget = "tavmir::process::main::runtime::actors::cache";

// Keys are the manager's hex digests and become file names: anything else is refused.
bool plain_key(const std::string& key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string refused_key(const std::string& key) {
  return "Invalid task cache key: " + tavmir::utf8::cut(key);
}

// Results of exports are not kept: their file may be gone by the next identical export,
// which must then run again.
bool is_export_result(const tavmir_task::TaskResultPtr& result) {
  if (!result) return false;
  const std::string_view name = result->type_name();
  return name == "ExportVideoTaskResult" || name == "ExportTimelineTaskResult" ||
         name == "ExportRecordingsTaskResult" || name == "DevExportRenderTimelineTaskResult";
}

// The entry's text; none when nothing is there. Anything but a regular file (a link is not
// followed) and a file over the limit are failures.
std::optional<std::string> read_entry(const std::filesystem::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (!S_ISREG(entry.st_mode)) throw tavmir::Error(path.string() + ": not a regular file");
  return tavmir::read_regular_file<std::string>(path, kMaxCachedResultBytes);
}

void write_whole(const std::filesystem::path& folder, const std::string& key, const std::string& text) {
  std::filesystem::path target = folder / key;
  std::filesystem::path temporary = folder / ("." + key + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), temporary.string());
  std::size_t done = 0;
  int failed = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  ::close(fd);
  if (failed == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failed = errno;
  if (failed != 0) {
    ::unlink(temporary.c_str());
    throw std::system_error(failed, std::generic_category(), target.string());
  }
}

}  // namespace

tavmir_async::Task<std::optional<tavmir_task::TaskResultPtr>> FolderTaskCache::get(std::string key) {
  if (!folder_) {
    tavmir_log::warn(kCacheTarget, "Unable to get cache entry, no cache directory set");
    co_return std::nullopt;
  }
  if (!plain_key(key)) {
    tavmir_log::error(kCacheTarget, "Failed to read task cache file: {}", refused_key(key));
    co_return std::nullopt;
  }
  auto read = tavmir_async::spawn_blocking([path = *folder_ / key]() { return read_entry(path); });
  std::optional<std::string> text;
  try {
    text = co_await read.join();
  } catch (const std::exception&) {
    tavmir_log::error(kCacheTarget, "Failed to read task cache file: {}", tavmir::Error::from_current().alternate_form());
    co_return std::nullopt;
  }
  if (!text) co_return std::nullopt;
  try {
    co_return tavmir_serde::json_reader::from_str<tavmir_task::TaskResultPtr>(*text);
  } catch (const std::exception&) {
    tavmir_log::error(kCacheTarget, "Failed to deserialize task cache file: {}",
                      tavmir::Error::from_current().alternate_form());
  }
  co_return std::nullopt;
}

tavmir_async::Task<void> FolderTaskCache::set(std::string key, tavmir_task::TaskResultPtr result) {
  if (!folder_) {
    tavmir_log::warn(kCacheTarget, "Unable to set cache entry, no cache directory set");
    co_return;
  }
  if (!plain_key(key)) {
    tavmir_log::error(kCacheTarget, "Failed to write task cache file: {}", refused_key(key));
    co_return;
  }
  if (is_export_result(result)) co_return;
  std::string text;
  try {
    text = tavmir_serde::to_text(result);
  } catch (const std::exception&) {
    tavmir_log::error(kCacheTarget, "Failed to serialize task cache file: {}", tavmir::Error::from_current().alternate_form());
    co_return;
  }
  auto write = tavmir_async::spawn_blocking(
      [folder = *folder_, key, text = std::move(text)]() { write_whole(folder, key, text); });
  try {
    co_await write.join();
  } catch (const std::exception&) {
    tavmir_log::error(kCacheTarget, "Failed to write task cache file: {}", tavmir::Error::from_current().alternate_form());
  }
}

tavmir_async::Task<void> FolderTaskCache::remove(std::string key) {
  if (!folder_) {
    tavmir_log::warn(kCacheTarget, "Unable to remove cache entry, no cache directory set");
    co_return;
  }
  if (!plain_key(key)) {
    tavmir_log::error(kCacheTarget, "Failed to remove task cache file: {}", refused_key(key));
    co_return;
  }
  std::filesystem::path path = *folder_ / key;
  if (::unlink(path.c_str()) != 0) {
    tavmir_log::error(kCacheTarget, "Failed to remove task cache file: {}: {}", path.string(), std::strerror(errno));
  }
}

}  // namespace tavmir::process::main::runtime::actors::task
