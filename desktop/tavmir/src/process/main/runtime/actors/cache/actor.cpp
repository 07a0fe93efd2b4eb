/*
 * Prepares the cache folder of the running version, publishes its path and then serves a small
 * message queue that decides when the cache is trimmed. spawn returns a handle at once, while
 * run_cache_actor makes the folders; the two share the directory slot, which stays empty until
 * then. File work of the actor runs as blocking jobs, so its loop only passes messages and keeps
 * the timing. A trim job reports back through the same queue that the timer uses.
 */
#include "process/main/runtime/actors/cache/actor.hpp"

#include <sys/stat.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "process/main/runtime/actors/task/cache.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/log.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionSeparator = "___";

// Missing parents are made too, the cache root among them. The path itself is examined, so a link
// counts as existing whatever it points to. If the lookup fails for another reason than a missing
// path, the creation below is still tried and reports the error. The failure text must end where
// the path can be appended.
void make_cache_folder(const fs::path& path, const char* failure) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec) return;  // an existing path is used as it is
  fs::create_directories(path, ec);
  if (ec) {
    throw tavmir::Error::from(fs::filesystem_error(ec.message(), path, ec))
        .context(std::string(failure) + tavmir::utf8::to_lossy(path.native()));
  }
}

// Shared by the actor's loop and the trim job's callback, which run on different threads; hence
// the atomic and the shared ownership.
struct GcState {
  std::atomic<bool> running{false};
};

// Runs once and does not retry. The clock is held by reference in a detached task, so it must
// outlive that task; the root and version are copies.
tavmir_async::Task<void> remove_stale_folders_later(fs::path root, std::string version,
                                                    const tavmir::util::wait::WaitClock& clock,
                                                    tavmir_async::Duration wait) {
  co_await clock.sleep(wait);
  std::vector<fs::path> stale;
  std::optional<tavmir::Error> failure;
  try {
    // The job is named first: this compiler destroys temporaries of a co_await expression twice.
    auto listing = tavmir_async::spawn_blocking([root, version] { return other_version_cache_folders(root, version); });
    stale = co_await listing.join();
  } catch (const std::exception&) {
    failure = tavmir::Error::from_current();
  }
  if (failure) {
    tavmir_log::error(kLogTarget, "Failed to get other version cache folders: {}", failure->alternate_form());
    co_return;
  }
  if (stale.empty()) co_return;
  tavmir_async::spawn_blocking([stale = std::move(stale)]() mutable { remove_stale_cache_folders_job(std::move(stale)); })
      .detach();
}

// The timer: a Gc at once, then one per period.
tavmir_async::Task<void> tick_cache_gc(tavmir_async::mpsc::Sender<CacheMessage> sender,
                                       const tavmir::util::wait::WaitClock& clock, tavmir_async::Duration period) {
  for (;;) {
    // Waits for room when the queue is full, so ticks don't pile up. The loop has no exit of its
    // own.
    co_await sender.send(CacheMessage::Gc);
    co_await clock.sleep(period);
  }
}

tavmir_async::Task<void> run_cache_actor(CacheActorOptions options, CacheDirectorySlot slot,
                                         tavmir_async::mpsc::Sender<CacheMessage> sender,
                                         tavmir_async::mpsc::Receiver<CacheMessage> requests) {
  fs::path directory;
  fs::path root;
  std::optional<tavmir::Error> failure;
  try {
    root = options.cache_root ? *options.cache_root : tavmir::util::directory::cache_dir();
    auto making = tavmir_async::spawn_blocking([root, version = options.version] { return version_cache_dir(root, version); });
    directory = co_await making.join();
  } catch (const std::exception&) {
    failure = tavmir::Error::from_current();
  }
  // The slot stays empty after this, so tasks_folder answers none for the rest of the run.
  if (failure) {
    tavmir_log::error(kLogTarget, "Failed to initialize cache actor: {}", failure->alternate_form());
    co_return;
  }
  {
    // The lock is held for this block only. Kept through the loop below, it would block every
    // tasks_folder call.
    auto guard = co_await slot->lock();
    *guard = directory;
  }
  const auto& clock = *options.clock;
  tavmir_async::spawn(remove_stale_folders_later(root, options.version, clock, options.stale_wait)).detach();
  tavmir_async::spawn(tick_cache_gc(sender, clock, options.gc_period)).detach();

  auto gc = std::make_shared<GcState>();
  std::optional<tavmir_async::Instant> last_completed;
  while (auto message = co_await requests.recv()) {
    // With a period of 60 s, a Gc at 0 s whose trim completes at 2 s makes the tick at 60 s too
    // early, as only 58 s have passed; the tick at 120 s starts the next collection. A collection
    // that removed nothing leaves last_completed alone, so the next tick may run.
    if (*message == CacheMessage::GcCompleted) {
      last_completed = clock.now();
      continue;
    }
    if (gc->running.load()) continue;
    if (last_completed && clock.now() - *last_completed < options.gc_period) continue;
    // Set here and not in the job, so that a Gc already queued behind this one sees it. Only the
    // callback below clears it: until that is called, further Gc messages are skipped.
    gc->running.store(true);
    auto finished = [gc, sender](bool removed) {
      // Only a trim holds the next collection back.
      if (removed) {
        // A failed send must not leave this callback early, or running would stay true and no
        // collection would start again.
        try {
          sender.blocking_send(CacheMessage::GcCompleted);
        } catch (const std::exception&) {
          tavmir_log::error(kLogTarget, "Failed to perform cache GC: {}", tavmir::Error::from_current().alternate_form());
        }
      }
      // Cleared after the completion is queued. The other way round, a Gc could get ahead of
      // GcCompleted and start a second trim within the period.
      gc->running.store(false);
    };
    tavmir_async::spawn_blocking([directory, max_mb = options.max_size_mb, max_entries = options.max_entries,
                                  finished = std::move(finished)]() mutable {
      run_cache_gc_job(directory, max_mb, max_entries, std::move(finished));
    }).detach();
  }
}

}  // namespace

// other_version_cache_folders takes these names apart again, so the two must change together.
std::string version_folder_name(const std::string& version) {
  return version + std::string(kVersionSeparator) +
         std::string(tavmir_execution_scope::to_string(tavmir_execution_scope::current_execution_scope()));
}

fs::path version_cache_dir(const fs::path& root, const std::string& version) {
  const fs::path directory = root / version_folder_name(version);
  make_cache_folder(directory, "Failed to create version cache directory: ");
  tavmir_log::info(kLogTarget, "Initializing cache in {}", tavmir::utf8::to_lossy(directory.native()));
  make_cache_folder(directory / "tasks", "Failed to create tasks directory: ");
  return directory;
}

// The name is cut at the first separator, and the scope ends at the next one or at the end. With
// running version 2.0 and scope s, "1.0___s" and "1.0___s___x" are listed, while "2.0___s",
// "1.0___t" and "1.0" are not. An error while listing drops what was found so far and is thrown.
std::vector<fs::path> other_version_cache_folders(const fs::path& root, const std::string& version) {
  const std::string scope(tavmir_execution_scope::to_string(tavmir_execution_scope::current_execution_scope()));
  std::vector<fs::path> folders;
  try {
    for (const auto& entry : fs::directory_iterator(root)) {
      if (!entry.is_directory() || entry.is_symlink()) continue;  // its own metadata only
      const std::string name = tavmir::utf8::to_lossy(entry.path().filename().native());
      const auto split = name.find(kVersionSeparator);
      if (split == std::string::npos) continue;
      const std::string folder_version = name.substr(0, split);
      std::string rest = name.substr(split + kVersionSeparator.size());
      const std::string folder_scope = rest.substr(0, rest.find(kVersionSeparator));
      if (folder_version != version && folder_scope == scope) folders.push_back(entry.path());
    }
  } catch (const fs::filesystem_error&) {
    throw tavmir::Error::from_current();
  }
  return folders;
}

tavmir_async::Task<std::optional<fs::path>> CacheActorHandle::tasks_folder() const {
  // The local copy keeps the mutex alive while this coroutine waits for it and holds the guard.
  auto slot = slot_;
  auto guard = co_await slot->lock();
  if (!*guard) co_return std::nullopt;
  co_return **guard / "tasks";
}

// The folder is asked for on each call and not remembered, so a handle used before the folders
// exist starts to find them later without being told.
tavmir_async::Task<std::optional<tavmir_task::TaskResultPtr>> CacheActorHandle::get(std::string hash) {
  task::FolderTaskCache folder(co_await tasks_folder());
  co_return co_await folder.get(std::move(hash));
}

tavmir_async::Task<void> CacheActorHandle::set(std::string hash, tavmir_task::TaskResultPtr result) {
  task::FolderTaskCache folder(co_await tasks_folder());
  co_await folder.set(std::move(hash), std::move(result));
}

tavmir_async::Task<void> CacheActorHandle::remove(std::string hash) {
  task::FolderTaskCache folder(co_await tasks_folder());
  co_await folder.remove(std::move(hash));
}

CacheActorHandle spawn(CacheActorOptions options) {
  auto [tx, rx] = tavmir_async::mpsc::channel<CacheMessage>(kCacheQueueCapacity);
  auto slot = std::make_shared<tavmir_async::Mutex<std::optional<fs::path>>>();
  // The actor gets a copy of the sender, for its timer and trim callbacks; the handle takes the
  // original afterwards.
  tavmir_async::spawn(run_cache_actor(std::move(options), slot, tx, std::move(rx))).detach();
  return CacheActorHandle(std::move(tx), std::move(slot));
}

}  // namespace tavmir::process::main::runtime::actors::cache
