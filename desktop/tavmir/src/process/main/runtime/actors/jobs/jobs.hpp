#pragma once

// Work of the actors that keeps a thread busy or waits on the file system. Each function
// owns its inputs and runs to its end on the blocking pool (tavmir_async::spawn_blocking);
// its starter applies what it returns.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_store/command.hpp"

namespace tavmir_store {
struct Media;
}

namespace tavmir::process::main::runtime::actors {

namespace media {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::media";

struct FoundMediaFiles {
  // One "media.location.update" or "media.status.update" per media, in the order given.
  std::vector<tavmir_store::GenericCommand> commands;
  // Media found on disk whose recording did not end cleanly, and media in `Error` for want of
  // their file ("No media file found for media: <id>") whose file is there and readable.
  std::vector<std::string> to_recover;
};

// True for an id that is one plain file-name component: not empty, not "." or "..", and
// without "/", "\" or NUL. Project files come from other people, and the id becomes a
// path; any other id finds no file.
bool is_plain_media_id(std::string_view id);

// Looks for each media's file in `media_folder` under its id (".mp4", ".mov", ".wav",
// ".m4a", in this order; regular files only, links followed) and its ".cursor" track.
// Never fails: a media without a file gets the error status, which the next search looks
// at again, unless its error says it never had one (a start that did not begin, a recording
// that nothing reached): that error stays as it is.
FoundMediaFiles find_media_files(std::string project_id, std::filesystem::path media_folder,
                                 std::vector<tavmir_store::Media> medias);

// When the files of these media in `media_folder` were last written (their latest
// modification time, Unix seconds), as find_media_files finds them with their cursor tracks;
// none when none is there.
std::optional<double> last_written(const std::filesystem::path& media_folder, const std::vector<std::string>& media_ids);

}  // namespace media

namespace module {

// The SHA-256 digest of the file as 64 lower-case hex digits; a file that cannot be opened
// or read fails, and so does anything but a regular file (a link too, whatever it points at).
std::string file_sha256_hex(const std::filesystem::path& path);

}  // namespace module

namespace cache {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::cache";
inline constexpr std::uint64_t kCacheSizeLimitMb = 1024;
inline constexpr std::size_t kCacheEntryLimit = 10000;

struct CacheGcOutcome {
  std::size_t removed = 0;
  std::uint64_t remaining_bytes = 0;
  std::size_t remaining_entries = 0;
};

// Removes the oldest files (by modification time; of equal times the one listed first) of
// the "tasks" folder of `cache_dir` until at most `entry_limit` files of at most `size_limit_mb` MB remain. Without a cache
// directory nothing happens. Only regular files and links count; a link is removed, never
// its target, and folders are left alone. A listing or removal failure throws.
CacheGcOutcome perform_cache_gc(const std::optional<std::filesystem::path>& cache_dir, std::uint64_t size_limit_mb,
                                std::size_t entry_limit);

// The collection as a job: its failure is logged ("Failed to perform cache GC: "), and
// `finished` runs at the end in every case, told whether entries were removed (the cache
// actor notes the end of a run, and holds the next one back only after a trim).
void run_cache_gc_job(std::optional<std::filesystem::path> cache_dir, std::uint64_t size_limit_mb,
                      std::size_t entry_limit, std::function<void(bool removed)> finished);

// Removes each folder with its contents, in order; the first failure stops and throws.
void remove_cache_folders(const std::vector<std::filesystem::path>& folders);

// The removal as a job: its failure is logged ("Failed to remove stale cache folders: ").
void remove_stale_cache_folders_job(std::vector<std::filesystem::path> folders);

}  // namespace cache

}  // namespace tavmir::process::main::runtime::actors
