#pragma once

// Local sockets between processes of this user. On Linux a local socket is a Unix stream
// socket bound to a file; every socket file of ours lives in the private runtime folder,
// and every accepted peer must run as this user (checked with SO_PEERCRED).
//
// A connection is split into a read half and a write half, each with one user, so that
// one task reads while another writes. Dropping the write half ends the stream towards the
// peer (it reads end of file); the connection closes when both halves are gone.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_async/task.hpp"

namespace tavmir::ipc {

using tavmir_async::Task;

// The platform name of a local socket: the path of its socket file.
class LocalSocketName {
 public:
  explicit LocalSocketName(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  bool operator==(const LocalSocketName&) const = default;

 private:
  std::filesystem::path path_;
};

// Who is at the other end of a connection, as the kernel recorded it when it connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Throws tavmir::Error when the peer runs as another user than `own_uid`.
void check_peer(const PeerCredentials& peer, uid_t own_uid);

namespace detail {
struct SocketImpl;
}

class ReadHalf {
 public:
  ReadHalf(ReadHalf&&) noexcept;
  ReadHalf& operator=(ReadHalf&&) noexcept;
  ~ReadHalf();

  // Reads at least one byte; 0 at the end of the stream. Throws std::system_error.
  Task<std::size_t> read_some(std::span<std::byte> buffer);
  // The descriptor, for shutting the connection down from outside (a pending read then
  // sees the end of the stream). Valid while this half lives.
  int native_handle() const;

 private:
  friend class LocalStream;
  explicit ReadHalf(std::unique_ptr<detail::SocketImpl> impl);
  std::unique_ptr<detail::SocketImpl> impl_;
};

class WriteHalf {
 public:
  WriteHalf(WriteHalf&&) noexcept;
  WriteHalf& operator=(WriteHalf&&) noexcept;
  // Shuts the stream down for writing, then closes this half.
  ~WriteHalf();

  // Writes at least one byte of a non-empty buffer. Throws std::system_error.
  Task<std::size_t> write_some(std::span<const std::byte> buffer);

  // Bytes written here that the peer has not read yet.
  std::size_t unread_by_peer() const;
  // True once the peer has closed its end of the connection.
  bool peer_closed() const;

 private:
  friend class LocalStream;
  explicit WriteHalf(std::unique_ptr<detail::SocketImpl> impl);
  std::unique_ptr<detail::SocketImpl> impl_;
};

class LocalStream {
 public:
  // Connects to the socket file. No time-out, no retry. Throws std::system_error (for
  // example "connect <path>: No such file or directory" when nobody listens there).
  static Task<LocalStream> connect(LocalSocketName name);
  // Two connected ends in this process (for tests).
  static std::pair<LocalStream, LocalStream> pair(const tavmir_async::Executor& executor);

  LocalStream(LocalStream&&) noexcept;
  LocalStream& operator=(LocalStream&&) noexcept;
  ~LocalStream();

  PeerCredentials peer_credentials() const;
  std::pair<ReadHalf, WriteHalf> into_split() &&;

 private:
  friend class LocalListener;
  explicit LocalStream(std::unique_ptr<detail::SocketImpl> impl);
  std::unique_ptr<detail::SocketImpl> impl_;
};

class LocalListener {
 public:
  // Binds the socket file and listens. Fails ("Address already in use") when another
  // listener holds the name; a socket file that nobody listens on any more (left behind by
  // a process that died) is replaced. Throws std::system_error.
  static LocalListener bind(const LocalSocketName& name, const tavmir_async::Executor& executor);

  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  // Closes the listener and removes its socket file (unless another one has replaced it).
  ~LocalListener();

  // The next connection whose peer runs as the allowed user (this process's effective
  // user unless told otherwise). A connection of another user is closed at once and
  // reported by throwing tavmir::Error; the listener goes on.
  Task<LocalStream> accept();

  // Waits for a connection, then takes every one that waits now (at most 4096). Of more than
  // `keep`, only the newest `keep` are kept: the older ones are closed at once, unserved and
  // unchecked, so that a flood costs an accept and a close per connection. Connections of
  // other users are closed, each with the reason in `refused`. Throws what accept throws
  // when not even the first connection can be taken.
  struct Batch {
    std::vector<LocalStream> streams;  // oldest first
    std::size_t dropped = 0;
    std::vector<std::string> refused;
  };
  Task<Batch> accept_batch(std::size_t keep);

  const LocalSocketName& name() const;
  void set_allowed_uid(uid_t uid);

 private:
  struct Impl;
  explicit LocalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmir::ipc
