#include "service/services/local_capture/record/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "effempeg/error.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::service::services::local_capture::record {
namespace {

constexpr std::string_view kFileSyncTarget = "tavmir::service::services::local_capture::record::file_sync";

int system_data_sync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }
int system_whole_sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace

struct FileSync::Entry {
  Entry(int file_fd, int folder_fd, std::string name) : fd(file_fd), folder(folder_fd), shown(std::move(name)) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // The last holder closes: the syncer may be in a sync of it when its writer ends.
  ~Entry() {
    ::close(fd);
    if (folder >= 0) ::close(folder);
  }

  // The first failure is kept: the system tells a lost write once, to whichever sync comes
  // first, and the last sync must still know of it. False when one was kept already.
  bool keep(int error) {
    std::lock_guard lock(mutex);
    if (failure) return false;
    failure = tavmir::Error::context_over(std::make_exception_ptr(effempeg::EffempegError(-error)),
                                          fmt::format("Failed to sync {}", shown));
    return true;
  }
  void failed(const char* what, int error) {
    if (!keep(error)) return;
    tavmir_log::error(kFileSyncTarget, "Could not sync {} ({}): {}; what it holds since its last sync may not be "
                      "on the drive", shown, what, std::strerror(error));
  }

  // One owner of the file's syncs at a time: the syncer begins one only while the file has
  // not ended, and its writer's end waits for the one under way, whose answer is the file's
  // (the kernel tells a lost write to one sync only).
  bool begin_sync() {
    std::lock_guard lock(mutex);
    if (ended) return false;
    syncing = true;
    return true;
  }
  void end_sync() {
    {
      std::lock_guard lock(mutex);
      syncing = false;
    }
    synced.notify_all();
  }
  void end() {
    std::unique_lock lock(mutex);
    ended = true;
    if (!syncing) return;
    tavmir_log::debug(kFileSyncTarget, "The end of {} waits for its sync under way", shown);
    synced.wait(lock, [&] { return !syncing; });
  }

  const int fd;
  const int folder;
  const std::string shown;
  // Set under the mutex; read without it only to drop the file from the rounds.
  std::atomic<bool> ended{false};
  bool folder_synced = false;  // the syncer's
  std::mutex mutex;
  std::condition_variable synced;
  bool syncing = false;
  std::optional<tavmir::Error> failure;
};

struct FileSync::State {
  explicit State(FileSyncOptions o) : options(std::move(o)) {
    if (!options.data) options.data = system_data_sync;
    if (!options.whole) options.whole = system_whole_sync;
  }

  // One sync of a growing file, and of its folder until that has been synced once; none
  // once the file has ended (its writer owns its last sync).
  void sync(Entry& entry) {
    if (!entry.begin_sync()) return;
    if (const int error = options.data(entry.fd); error != 0) {
      entry.failed("its data", error);
    } else if (!entry.folder_synced && entry.folder >= 0) {
      if (const int error = tavmir::folder_sync_failure(options.whole(entry.folder)); error != 0) {
        entry.failed("its folder", error);
      } else {
        entry.folder_synced = true;
      }
    }
    entry.end_sync();
  }

  void run() {
    std::unique_lock lock(mutex);
    auto next = std::chrono::steady_clock::now() + options.period;
    while (!wake.wait_until(lock, next, [&] { return stopping; })) {
      const auto round = std::chrono::steady_clock::now();
      std::erase_if(files, [](const std::shared_ptr<Entry>& entry) { return entry->ended.load(); });
      std::vector<std::shared_ptr<Entry>> these = files;
      syncing = true;
      lock.unlock();
      for (const auto& entry : these) {
        if (!entry->ended.load()) sync(*entry);
        if (stopped.load()) break;
      }
      these.clear();
      lock.lock();
      syncing = false;
      // A round that took longer than the period is followed at once, never overlapped.
      next = std::max(round + options.period, std::chrono::steady_clock::now());
    }
  }

  FileSyncOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Entry>> files;
  bool stopping = false;
  std::atomic<bool> stopped{false};
  bool syncing = false;
};

FileSync::File::File(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

FileSync::File& FileSync::File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (entry_) entry_->ended = true;
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

FileSync::File::~File() {
  if (entry_) entry_->ended = true;
}

std::optional<tavmir::Error> FileSync::File::finish() {
  if (!entry_) return std::nullopt;
  const std::shared_ptr<Entry> entry = std::exchange(entry_, nullptr);
  entry->end();
  if (const int error = state_->options.whole(entry->fd); error != 0) entry->failed("its end", error);
  if (entry->folder >= 0) {
    if (const int error = tavmir::folder_sync_failure(state_->options.whole(entry->folder)); error != 0) {
      entry->failed("its folder", error);
    }
  }
  std::lock_guard lock(entry->mutex);
  return entry->failure;
}

FileSync::FileSync(FileSyncOptions options) : state_(std::make_shared<State>(std::move(options))) {
  thread_ = tavmir::thread::spawn("file-sync", [state = state_] { state->run(); });
}

FileSync::~FileSync() {
  bool busy = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->stopped = true;
    busy = state_->syncing;
  }
  state_->wake.notify_all();
  // A sync in progress may wait long for a slow or gone drive: the thread then ends on its own.
  if (busy) return;
  try {
    thread_.join();
  } catch (const std::exception& e) {
    tavmir_log::error(kFileSyncTarget, "The file sync thread ended with a failure: {}", e.what());
  }
}

FileSync::File FileSync::follow(int fd, const std::filesystem::path& path) {
  const std::string shown = tavmir::utf8::to_lossy(path.native());
  const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int folder_error = errno;
  auto entry = std::make_shared<Entry>(fd, folder, shown);
  // A folder that cannot be synced (one this user may write but not read) keeps the file off
  // the drive as far as anyone is told: its end is a failure, and its medium is repaired.
  if (folder < 0 && entry->keep(folder_error)) {
    tavmir_log::error(kFileSyncTarget, "Cannot open the folder of {} to sync it: {}; the file is not told on the drive",
                      shown, std::strerror(folder_error));
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->files.push_back(entry);
  }
  return File(state_, std::move(entry));
}

}  // namespace tavmir::service::services::local_capture::record
