#pragma once

// The cache actor: owns this version's cache folder ("<version>___<scope>" in the user's
// cache folder, with its "tasks" folder), publishes it to the task cache once both exist,
// removes once per run the folders other versions of the same scope left, and keeps the task
// cache within 1024 MB and 10 000 entries with a collection at most about once a minute.
// Its handle is the task manager's `TaskCache`: one file per cache key in "tasks".

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_task/manager.hpp"
#include "util/wait.hpp"

namespace tavmir::process::main::runtime::actors::cache {

inline constexpr std::size_t kCacheQueueCapacity = 8;

enum class CacheMessage { Gc, GcCompleted };

// Unset until the actor has made the folders; never unset again.
using CacheDirectorySlot = std::shared_ptr<tavmir_async::Mutex<std::optional<std::filesystem::path>>>;

class CacheActorHandle final : public tavmir_task::TaskCache {
 public:
  CacheActorHandle(tavmir_async::mpsc::Sender<CacheMessage> sender, CacheDirectorySlot slot)
      : sender_(std::move(sender)), slot_(std::move(slot)) {}

  // None of them fails: problems are logged and answered as a miss.
  tavmir_async::Task<std::optional<tavmir_task::TaskResultPtr>> get(std::string hash) override;
  tavmir_async::Task<void> set(std::string hash, tavmir_task::TaskResultPtr result) override;
  tavmir_async::Task<void> remove(std::string hash) override;

  const CacheDirectorySlot& slot() const { return slot_; }
  // The actor's own queue (its timer sends `Gc` there).
  const tavmir_async::mpsc::Sender<CacheMessage>& sender() const { return sender_; }

 private:
  tavmir_async::Task<std::optional<std::filesystem::path>> tasks_folder() const;
  tavmir_async::mpsc::Sender<CacheMessage> sender_;
  CacheDirectorySlot slot_;
};

struct CacheActorOptions {
  std::string version;                            // the build's version text
  std::optional<std::filesystem::path> cache_root;  // none: the user's cache folder
  const tavmir::util::wait::WaitClock* clock = &tavmir::util::wait::steady_clock();
  tavmir_async::Duration gc_period = std::chrono::seconds(60);
  tavmir_async::Duration stale_wait = std::chrono::seconds(10);
  std::uint64_t max_size_mb = 1024;
  std::size_t max_entries = 10000;
};

// The folder name of a version in the current execution scope: "<version>___<scope>".
std::string version_folder_name(const std::string& version);

// The version cache directory under `root`, with its "tasks" folder, made when missing.
// Throws "Failed to create version cache directory: <path>" or "Failed to create tasks
// directory: <path>" with the cause.
std::filesystem::path version_cache_dir(const std::filesystem::path& root, const std::string& version);

// The folders of `root` named "<other version>___<this scope>", in listing order. Only
// directories by their own metadata count: a link is never a cache folder.
std::vector<std::filesystem::path> other_version_cache_folders(const std::filesystem::path& root,
                                                               const std::string& version);

// Starts the actor on the current runtime; never fails (its own failures are logged).
CacheActorHandle spawn(CacheActorOptions options);

}  // namespace tavmir::process::main::runtime::actors::cache
