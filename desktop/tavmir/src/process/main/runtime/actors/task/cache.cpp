/*
 * Keeps task results as files named by their key. Each operation first checks that there is a
 * folder and then that the key is plain, and touches the disk after that. Reading and writing run
 * as blocking jobs that the coroutine awaits, while removing is a single unlink made in place. The
 * helpers throw; the operations catch that, log it and answer as if nothing were stored.
 */
#include "process/main/runtime/actors/task/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir::process::main::runtime::actors::task {
namespace {

// Differs from the namespace: the lines are logged under `cache`, without `task`.
constexpr std::string_view kCacheTarget = "tavmir::process::main::runtime::actors::cache";

// Keys are the manager's hex digests and become file names: anything else is refused.
bool plain_key(const std::string& key) {
  // With just these characters a key holds no slash and no dot, so `folder / key` is always a
  // direct child of the folder.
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
  // A null result is not an export and goes on to be serialized.
  if (!result) return false;
  const std::string_view name = result->type_name();
  // Compared by type name as text: an export result type that is renamed or added must be changed
  // here too, or its results will be stored.
  return name == "ExportVideoTaskResult" || name == "ExportTimelineTaskResult" ||
         name == "ExportRecordingsTaskResult" || name == "DevExportRenderTimelineTaskResult";
}

// The entry's text; none when nothing is there. Anything but a regular file (a link is not
// followed) and a file over the limit are failures.
std::optional<std::string> read_entry(const std::filesystem::path& path) {
  struct stat entry {};
  // `lstat` describes the entry itself, so a link is seen as a link and refused below, whatever it
  // points to.
  if (::lstat(path.c_str(), &entry) != 0) {
    // ENOTDIR means that a part of the path is not a folder; the entry cannot exist then, which is
    // a miss and not a failure.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (!S_ISREG(entry.st_mode)) throw tavmir::Error(path.string() + ": not a regular file");
  return tavmir::read_regular_file<std::string>(path, kMaxCachedResultBytes);
}

// Whole or not at all, and on the drive once written (tavmir::write_whole_file): a result
// read back is one the task gave. Entries are this user's alone.
void write_whole(const std::filesystem::path& folder, const std::string& key, const std::string& text) {
  const std::filesystem::path target = folder / key;
  try {
    tavmir::write_whole_file(target, text, 0600);
  } catch (const std::system_error& e) {
    // Thrown again with the same code but with the entry's path as the text, so the log line names
    // the file.
    throw std::system_error(e.code(), target.string());
  } catch (const tavmir::Error& e) {
    throw tavmir::Error::context_over(std::current_exception(), target.string() + ": " + std::string(e.text()));
  }
}

}  // namespace

// The caller gets the same empty answer for a miss, a refused key, a failed read and a text that
// does not parse; the log tells them apart.
tavmir_async::Task<std::optional<tavmir_task::TaskResultPtr>> FolderTaskCache::get(std::string key) {
  if (!folder_) {
    tavmir_log::warn(kCacheTarget, "Unable to get cache entry, no cache directory set");
    co_return std::nullopt;
  }
  if (!plain_key(key)) {
    tavmir_log::error(kCacheTarget, "Failed to read task cache file: {}", refused_key(key));
    co_return std::nullopt;
  }
  // The job owns its path and uses nothing of this object.
  auto read = tavmir_async::spawn_blocking([path = *folder_ / key]() { return read_entry(path); });
  std::optional<std::string> text;
  try {
    text = co_await read.join();
  } catch (const std::exception&) {
    tavmir_log::error(kCacheTarget, "Failed to read task cache file: {}", tavmir::Error::from_current().alternate_form());
    co_return std::nullopt;
  }
  // No file is an ordinary miss, and no line is logged.
  if (!text) co_return std::nullopt;
  try {
    // A text that does not parse is a miss as well. The file stays where it is until a `set` or
    // `remove` of the same key.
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
  // Not a failure, so it returns without a line.
  if (is_export_result(result)) co_return;
  std::string text;
  try {
    // Turned into text before the job starts, so the job works on its own copies of folder, key
    // and text and not on the shared result.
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
  // Removes a link itself and not what it points to. An entry that is not there counts as a
  // failure here and is logged, unlike in `get`.
  if (::unlink(path.c_str()) != 0) {
    tavmir_log::error(kCacheTarget, "Failed to remove task cache file: {}: {}", path.string(), std::strerror(errno));
  }
}

}  // namespace tavmir::process::main::runtime::actors::task
