/*
 * Trims the files directly inside a cache's "tasks" folder to a size and a count limit, and
 * deletes whole cache folders. Both tasks pair a function that throws with a job wrapper that logs
 * what it throws, so a failure of the work does not reach the job's caller. The trim lists and
 * sorts everything first, then deletes from the back of the list; its totals come from that
 * listing, so files added meanwhile are not counted.
 */
#include <algorithm>
#include <exception>
#include <utility>

#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::main::runtime::actors::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMb = 1024 * 1024;  // log lines show whole megabytes

struct Entry {
  fs::path path;
  std::uint64_t size = 0;
  fs::file_time_type modified;
};

}  // namespace

CacheGcOutcome perform_cache_gc(const std::optional<fs::path>& cache_dir, std::uint64_t size_limit_mb,
                                std::size_t entry_limit) {
  tavmir_log::debug(kLogTarget, "Starting cache GC");
  CacheGcOutcome outcome;
  if (!cache_dir) {
    tavmir_log::warn(kLogTarget, "Unable to perform cache GC, no cache directory set");
    return outcome;
  }
  const fs::path tasks = *cache_dir / "tasks";
  std::vector<Entry> entries;
  try {
    std::error_code ec;
    const fs::file_status tasks_status = fs::symlink_status(tasks, ec);
    // A task folder that does not exist yet is an empty cache, not a failure: the outcome stays
    // all zero.
    if (!fs::exists(tasks_status)) return outcome;
    // A link in the folder's place is not followed: its target is not the cache.
    if (fs::is_symlink(tasks_status)) throw tavmir::Error("The cache's task folder is a link: " + tasks.string());
    for (const auto& item : fs::directory_iterator(tasks)) {
      // The entry itself, never where a link leads.
      const fs::file_status status = item.symlink_status();
      if (fs::is_regular_file(status)) {
        entries.push_back({item.path(), item.file_size(), item.last_write_time()});
      } else if (fs::is_symlink(status)) {
        // The earliest possible time puts links at the back of the sorted list, so they are
        // removed before regular files. With size 0 they count towards the entry limit only.
        entries.push_back({item.path(), 0, fs::file_time_type::min()});
      }
    }
  } catch (const fs::filesystem_error&) {
    // A file that vanishes between its listing and the reading of its size or time can end up here
    // too; nothing has been removed at this point.
    throw tavmir::Error::from_current().context("Failed to list cache entries");
  }
  // Oldest first, stably, then reversed: newest first, and of equal times the one listed
  // first ends up last, so it goes first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  std::reverse(entries.begin(), entries.end());
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  // A limit of 1024 gives 1073741824 bytes. The limit must stay below 2^44 MB for the product to
  // fit 64 bits.
  const std::uint64_t size_limit = size_limit_mb * 1024 * 1024;
  outcome.remaining_bytes = total;
  outcome.remaining_entries = entries.size();
  // Both limits are inclusive: a cache exactly at them is left as it is.
  if (total <= size_limit && entries.size() <= entry_limit) return outcome;

  tavmir_log::info(kLogTarget, "Removing old entries from cache (current size: {} MB, current entries: {})",
                   total / kMb, entries.size());
  // With a limit of 100 MB and files of 60, 50 and 30 MB, newest first, the total of 140 falls to
  // 110, then to 60, and only the newest file stays.
  while (!entries.empty() && (total > size_limit || entries.size() > entry_limit)) {
    const Entry& oldest = entries.back();
    std::error_code ec;
    fs::remove(oldest.path, ec);
    // A file that is already gone sets no error, so it is still subtracted and counted as removed.
    if (ec) {
      throw tavmir::Error::from(fs::filesystem_error("Failed to remove cache entry", oldest.path, ec));
    }
    // This must come before pop_back, which destroys the entry that the reference names.
    total -= oldest.size;
    entries.pop_back();
    ++outcome.removed;
  }
  outcome.remaining_bytes = total;
  outcome.remaining_entries = entries.size();
  tavmir_log::info(kLogTarget, "Cache GC completed, removed {} entries (total size: {} MB, total entries: {})",
                   outcome.removed, total / kMb, entries.size());
  return outcome;
}

void run_cache_gc_job(std::optional<fs::path> cache_dir, std::uint64_t size_limit_mb, std::size_t entry_limit,
                      std::function<void(bool removed)> finished) {
  bool removed = false;
  try {
    // If the collection throws, the flag stays false even when some files were removed before the
    // failure.
    removed = perform_cache_gc(cache_dir, size_limit_mb, entry_limit).removed > 0;
  } catch (...) {
    tavmir_log::error(kLogTarget, "Failed to perform cache GC: {:#}", tavmir::Error::from_current());
  }
  // The cache actor must learn of the end even after a failure, or it never collects again.
  if (finished) finished(removed);
}

void remove_cache_folders(const std::vector<fs::path>& folders) {
  std::string list;
  for (const auto& folder : folders) list += (list.empty() ? "" : ", ") + folder.string();
  tavmir_log::info(kLogTarget, "Removing stale cache folders: [{}]", list);
  for (const auto& folder : folders) {
    tavmir_log::info(kLogTarget, "Removing cache folder: {}", folder.string());
    std::error_code ec;
    fs::remove_all(folder, ec);  // a link is removed itself, never followed
    // A folder that does not exist sets no error, so the ones after it are still removed.
    if (ec) throw tavmir::Error::from(fs::filesystem_error("Failed to remove cache folder", folder, ec));
  }
}

void remove_stale_cache_folders_job(std::vector<fs::path> folders) {
  try {
    remove_cache_folders(folders);
  } catch (...) {
    tavmir_log::error(kLogTarget, "Failed to remove stale cache folders: {:#}", tavmir::Error::from_current());
  }
}

}  // namespace tavmir::process::main::runtime::actors::cache
