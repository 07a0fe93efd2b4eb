#pragma once

// What a take writes reaches the drive as it grows, so that a drive pulled, a power cut or a
// kernel panic keeps all but the last seconds of every file (the kernel on its own may hold
// them unwritten for half a minute or more). One thread per recording syncs each file that
// its workers write, every `period`, and its folder once, since the file was made during
// the take. No writer waits for it: on a slow drive a sync takes long, the next one waits
// for it and the files' synced part falls behind, while the encoders go on writing. At its
// end a file is synced with its folder by its own writer (`File::finish`), so that the
// worker tells it finished only once it is on the drive. A file has one owner of its syncs
// at a time: the end waits for a sync under way and takes its answer (the kernel tells a
// lost write to one sync only), and no sync of it begins in the background after its end.
// A folder sync counts as tavmir::folder_sync_failure says (tavmir_base/partial_file.hpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"

namespace tavmir::service::services::local_capture::record {

// Between two syncs of a file: a recording's fragment reaches its file about every second of
// pictures, so that what a cut loses stays within about two seconds.
inline constexpr std::chrono::milliseconds kSyncPeriod{500};

struct FileSyncOptions {
  std::chrono::milliseconds period = kSyncPeriod;
  // The syncs, each giving 0 or the system's error number: `data` for a growing file
  // (fdatasync), `whole` for a file at its end and for a folder (fsync). The system's calls
  // unless given (tests).
  std::function<int(int fd)> data;
  std::function<int(int fd)> whole;
};

class FileSync {
  struct State;
  struct Entry;

 public:
  // One file in the syncs; dropping it ends its syncs without the last one.
  class File {
   public:
    File() = default;
    File(File&&) noexcept = default;
    File& operator=(File&& other) noexcept;
    ~File();

    // The file's end, on its writer's thread once the writer has written it all: no more
    // syncs in the background (the one under way waited for), then the file and its folder
    // synced. Gives the first failure of any sync of this file ("Failed to sync <path>", its
    // system error as the cause; a folder that could not be opened is one), or none; a
    // second call does nothing and gives none.
    std::optional<tavmir::Error> finish();

   private:
    friend class FileSync;
    File(std::shared_ptr<State> state, std::shared_ptr<Entry> entry);
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  explicit FileSync(FileSyncOptions options = {});
  FileSync(const FileSync&) = delete;
  FileSync& operator=(const FileSync&) = delete;
  // Ends the thread; one in the middle of a sync (a slow or gone drive) is left to end on its
  // own, so that nothing waits for it.
  ~FileSync();

  // Takes `fd`, the file at `path` open for writing, into the syncs (it is closed with the
  // last of them); the file's folder is opened here, by its path (one that cannot be opened
  // fails the file's end). Never waits for a sync.
  File follow(int fd, const std::filesystem::path& path);

 private:
  std::shared_ptr<State> state_;
  tavmir::thread::JoinHandle<void> thread_;
};

}  // namespace tavmir::service::services::local_capture::record
