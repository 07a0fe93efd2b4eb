#pragma once

// The task result cache over a folder: one file per key (the manager's cache key, 64
// lower-case hex digits; any other key is refused with a line), holding the result's tagged
// JSON text. What the cache actor's handle runs its operations with; no operation fails:
// problems are logged and answered as "nothing stored". An entry is read only as a regular
// file (a link is not followed), at most 64 MiB, and written as a partial file beside its
// place that is renamed over it and synced with its folder (tavmir::write_whole_file); the
// folder is not created here. Results of the export kinds
// are not stored: an export must run again, its file may be gone.

#include <filesystem>
#include <optional>

#include "tavmir_task/manager.hpp"

namespace tavmir::process::main::runtime::actors::task {

inline constexpr std::uint64_t kMaxCachedResultBytes = std::uint64_t{64} << 20;

class FolderTaskCache final : public tavmir_task::TaskCache {
 public:
  // No folder: every operation logs that no cache directory is set.
  explicit FolderTaskCache(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

  tavmir_async::Task<std::optional<tavmir_task::TaskResultPtr>> get(std::string key) override;
  tavmir_async::Task<void> set(std::string key, tavmir_task::TaskResultPtr result) override;
  tavmir_async::Task<void> remove(std::string key) override;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace tavmir::process::main::runtime::actors::task
