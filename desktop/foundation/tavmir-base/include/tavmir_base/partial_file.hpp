#pragma once

// Files that appear under their name only when whole, and are on the drive when they do. A
// partial file is written under a hidden name beside its final one (".<name>.<16 hex
// digits>.part", the name cut on a character's boundary to fit the folder's file system) and
// renamed onto the final name by `commit`: its bytes synced, the rename made, the folder
// synced, and only then done, so that a drive pulled or a power cut after it keeps the file
// under its name; let go without it, it is removed. The folder is held open from the creation
// on and every later step works relative to it (openat, renameat, unlinkat): a folder that
// was moved, deleted or unmounted lazily meanwhile never gets the file by another road, its
// `commit` fails ("Output folder is no longer at its path"), and what a failure, a stop or the
// end of the object abandons goes from the folder it was made in.
//
// What a killed writer left is removed by `remove_abandoned_partials`, and only that: a
// hidden file is this program's by its mark, an extended attribute ("user.tavmir.partial")
// that names the file's final name, whether its bytes were whole and the file it was set on
// (its inode, on its file system as known on any mount of it, whatever device it is mounted
// through: `detail::file_identity`), which a user's file does not carry whatever its name,
// nor a copy of ours (`cp -a` copies the mark, not the inode). The file is made unnamed, locked and
// marked before it takes its hidden name (O_TMPFILE, then a link), so that no drive holds the
// name without the mark; where the file system makes no unnamed files it is named first.
// The writer holds a lock on its file, so a living writer's is left. A marked file whose
// bytes were whole (its rename was lost) is given its name, never removed. A file system
// without extended attributes (FAT, some network shares) keeps the files unmarked, and a
// sweep keeps them; so it does a file whose mark names no file (an older version's).
//
// Writes go in pieces of at most kWritePiece bytes, the stop asked before each, and what the
// kernel holds of the file unwritten is kept to about kUnwrittenLimit by waiting for the
// drive as the pieces go (the writing out of each piece's worth starts at once, the oldest
// are waited for). A stop, the removal of a stopped file (which waits for what is being
// written out) and the last fsync then each wait for about that much, however slow the
// drive: on a stick that takes 96 KiB a second, about 3 s, not the whole file's time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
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

  // Opens the folder of `path`, removes what dead writers left there, and creates, locks and
  // marks the hidden file (read and write; the mode of the regular file it replaces, else
  // `mode` less the umask). Throws tavmir::Error "Output file is a symbolic link" or "Output
  // file is not a regular file" for what lies at the path, std::system_error for a failure
  // of the system (ENAMETOOLONG for a name the folder cannot hold, before anything is made).
  static PartialFile create(const std::filesystem::path& path, StopCheck stopped = {}, unsigned mode = 0644);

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

  // Makes the file whole under its final name: written out (fsync), marked whole, its folder
  // checked to be the one at its path still, renamed, and the folder synced. Throws
  // std::system_error for a failure of the system (ECANCELED when stopped; the folder's sync
  // failed: the file is under its name then, but not known to be on the drive), tavmir::Error
  // "Output folder is no longer at its path" (over ENODEV) and "Failed to move the output
  // into place: <system text>". Once renamed, the file is no longer removed.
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
  bool marked_ = false;
  bool committed_ = false;
  // False for a folder held by O_PATH (searched, not read): it cannot be synced.
  bool dir_readable_ = true;
};

// Whether `name` has the form of a partial file's hidden name (which alone makes no file ours).
bool is_partial_name(std::string_view name);

// Sweeps `folder` of what this program's killed writers left there: hidden files of that form
// that carry its mark, are regular files of this user and that no writer holds. One whose
// bytes were whole is given its final name when nothing is there (the folder then synced),
// else kept; the rest are removed. Nothing else is touched; what cannot be looked at, what is
// not marked and what cannot be removed is left. The number removed.
std::size_t remove_abandoned_partials(const std::filesystem::path& folder);

// `bytes` as the whole file at `path`, through a partial file (created with `mode` as
// PartialFile::create says), so that the path holds the earlier file or the new one, and the
// new one is on the drive when this returns. Throws as PartialFile::create and commit do, and
// std::system_error for a failed write.
void write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// rename(2) of `from` onto `to`, then the folders of both synced: on the drive once it
// returns. Throws std::system_error.
void rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the folder `path` (mode 0777 less the umask) for this program's own output, marked so
// that a sweep knows it for one (`is_own_folder`), and syncs the folder it is made in. False
// when something is at the path already (nothing is made). Throws std::system_error.
bool create_own_folder(const std::filesystem::path& path);
// Whether `path` is a folder (links not followed) that create_own_folder made: its mark names
// that very folder, so a copy of it (`cp -a`) is a user's.
bool is_own_folder(const std::filesystem::path& path);

// The one rule of what counts as synced, for every road to the drive (partial files, renames,
// folders made, a take's files): a folder's fsync answer `error` (0 or the system's error
// number) as this program counts it. A file system without folder syncs answers EINVAL: it
// keeps names as it writes them, nothing more can be asked of it, and that counts as synced.
// Any other failure is not synced, and neither is a folder that could not be opened to be
// synced (one this user may search but not read): what is in it is not told on the drive.
int folder_sync_failure(int error);

namespace detail {
// A seam for tests, a drive of their own: called on the writing thread before every piece
// of every partial file, after its stop was asked, with the file's descriptor, the piece's
// offset and its size (at most; a copy may find less). It may take its time (a slow drive),
// and an error number it answers fails the piece as the drive would (a full drive: ENOSPC).
// Returns the hook it replaces; an empty one does nothing.
using PieceHook = std::function<int(int fd, std::int64_t offset, std::size_t size)>;
PieceHook set_piece_hook(PieceHook hook);

// Another, called before every sync that this file's functions make: a file's bytes (`File`)
// or a folder's names (`Folder`), with the descriptor synced. An error number it answers
// fails that sync as the drive would.
enum class SyncStep { File, Folder };
using SyncHook = std::function<int(int fd, SyncStep step)>;
SyncHook set_sync_hook(SyncHook hook);

// What a mark knows its file or folder by: the inode, on its file system as known by what
// stays with it on any mount of it, whatever device it is mounted through.
struct FileFacts {
  std::uint64_t device = 0;  // st_dev: the device it is mounted through now
  std::uint64_t inode = 0;
  std::uint64_t fsid = 0;  // statfs's f_fsid, as one number
  std::optional<std::array<std::uint8_t, 16>> uuid;  // the file system's, where the kernel tells it
};
// Whether the file system's id is no more than its device (XFS, FAT, ramfs) or nothing.
bool id_restates_device(const FileFacts& file);
// The file as a mark names it: "fsid:<id>:<inode>", else "uuid:<UUID>:<inode>", else (where
// neither lasts) "<device>:<inode>", in hex.
std::string file_identity(const FileFacts& file);
// Whether a mark's `identity` names `file`: as file_identity does, or as an earlier version
// did ("<device>:<inode>", which holds on that device).
bool names_file(std::string_view identity, const FileFacts& file);
}  // namespace detail

}  // namespace tavmir
