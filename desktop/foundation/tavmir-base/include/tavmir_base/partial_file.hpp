#pragma once

// Files that appear under their name only when whole. A partial file is written under a
// hidden name beside its final one (".<name>.<16 hex digits>.part", the name cut on a
// character's boundary to fit the folder's file system) and renamed onto the final name by
// `commit`; let go without it, it is removed. The folder is held open from the creation on
// and every later step works relative to it (openat, renameat, unlinkat): a folder that was
// moved, deleted or unmounted lazily meanwhile never gets the file by another road, its
// `commit` fails ("Output folder is no longer at its path"), and what a failure, a stop or
// the end of the object abandons goes from the folder it was made in. The writer holds a
// lock on its hidden file, so what a killed writer left is told from a living one's file and
// removed by `remove_abandoned_partials`.
//
// Writes go in pieces of at most kWritePiece bytes, the stop asked before each, and what the
// kernel holds of the file unwritten is kept to about kUnwrittenLimit by waiting for the
// drive as the pieces go (the writing out of each piece's worth starts at once, the oldest
// are waited for). A stop, the removal of a stopped file (which waits for what is being
// written out) and the last fsync then each wait for about that much, however slow the
// drive: on a stick that takes 96 KiB a second, about 3 s, not the whole file's time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tavmir {

inline constexpr std::size_t kWritePiece = std::size_t{64} << 10;
inline constexpr std::size_t kUnwrittenLimit = std::size_t{256} << 10;

class PartialFile {
 public:
  // Asked on the writing thread before every piece and before the rename: true stops there.
  using StopCheck = std::function<bool()>;

  // Opens the folder of `path`, removes what dead writers left there, and creates and locks
  // the hidden file (read and write, mode 0644 less the umask). Throws tavmir::Error "Output
  // file is a symbolic link" or "Output file is not a regular file" for what lies at the
  // path, std::system_error for a failure of the system (ENAMETOOLONG for a name the folder
  // cannot hold, before anything is made).
  static PartialFile create(const std::filesystem::path& path, StopCheck stopped = {});

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The hidden file's path (for log lines).
  std::filesystem::path hidden_path() const;
  bool stopped() const { return stopped_ && stopped_(); }

  // Writes all of `data` at the descriptor's offset, piece by piece: 0, or the error number
  // of the failed piece (ECANCELED when stopped before one).
  int write(const void* data, std::size_t size);
  // Copies the next piece of `in` (at most kWritePiece bytes from its offset) to the file's
  // offset by the kernel (copy_file_range), both offsets moving on: the bytes copied, 0 at
  // the end of `in`, or minus the error number (ECANCELED when stopped; EXDEV, EOPNOTSUPP,
  // EINVAL or ENOSYS where the kernel will not copy between these two files).
  std::int64_t copy_piece(int in);

  // The hidden file opened again, if it is still the one at the hidden name: -1 with errno
  // otherwise (EPERM for another file there).
  int reopen(int flags) const;

  // Makes the file whole under its final name: written out (fsync), its folder checked to be
  // the one at its path still, renamed. Throws std::system_error for a failure of the system
  // (ECANCELED when stopped), tavmir::Error "Output folder is no longer at its path" (over
  // ENODEV) and "Failed to move the output into place: <system text>". Once done, the file is
  // no longer removed.
  void commit();
  bool committed() const { return committed_; }

 private:
  PartialFile() = default;
  void release() noexcept;
  int before_piece(std::int64_t offset, std::size_t size) const;
  int pace(std::int64_t offset, std::size_t size);
  int start_writing(std::pair<std::int64_t, std::size_t> range);

  int dir_fd_ = -1;
  int fd_ = -1;
  std::filesystem::path path_;
  std::string hidden_name_;
  std::string final_name_;
  StopCheck stopped_;
  // Bytes written whose writing out has not started yet, and the ranges whose writing out
  // was started and not yet waited for, oldest first.
  std::pair<std::int64_t, std::size_t> pending_{0, 0};
  std::deque<std::pair<std::int64_t, std::size_t>> unwritten_;
  std::size_t unwritten_bytes_ = 0;
  bool committed_ = false;
};

// Whether `name` has the form of a partial file's hidden name.
bool is_partial_name(std::string_view name);

// Removes from `folder` the hidden files of partial files whose writer died: names of that
// form only, regular files of this user, and only those no writer holds (a file system
// without locks keeps them all). Nothing else is touched; what cannot be looked at or
// removed is left. The number removed.
std::size_t remove_abandoned_partials(const std::filesystem::path& folder);

namespace detail {
// A seam for tests, a drive of their own: called on the writing thread before every piece
// of every partial file, after its stop was asked, with the file's descriptor, the piece's
// offset and its size (at most; a copy may find less). It may take its time (a slow drive),
// and an error number it answers fails the piece as the drive would (a full drive: ENOSPC).
// Returns the hook it replaces; an empty one does nothing.
using PieceHook = std::function<int(int fd, std::int64_t offset, std::size_t size)>;
PieceHook set_piece_hook(PieceHook hook);
}  // namespace detail

}  // namespace tavmir
