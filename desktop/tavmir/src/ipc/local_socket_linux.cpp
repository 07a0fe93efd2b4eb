/*
 * Offers Unix stream sockets as coroutines: Boost.Asio does the waiting, and direct system calls
 * do what needs close-on-exec or kernel details. A listener binds a socket file and hands out
 * streams whose peer's uid it has checked; connect and pair make streams without that check.
 * Splitting a stream uses it up and leaves two halves with a descriptor each. A descriptor belongs
 * to an asio socket once it is assigned, and that socket lives in a heap object which moves from
 * stream to half.
 */
#include "ipc/local_socket.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include "tavmir_base/error.hpp"

namespace tavmir::ipc {
namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

std::system_error errno_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

// An aborted wait stays an asio abort, so that the runtime sees a cancelled task; every
// other failure becomes a plain system error with a readable text.
[[noreturn]] void throw_io(const boost::system::error_code& ec, const std::string& what) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // On Linux the values of these two categories are errno numbers, so they carry over unchanged.
  // Other categories, such as asio's own, number their errors differently: those become io_error
  // with the original message in the text.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    throw errno_error(ec.value(), what);
  }
  throw std::system_error(std::make_error_code(std::errc::io_error), what + ": " + ec.message());
}

// The runtime's own executor under a task's strand. Sockets outlive the task that made
// them and serve others; their completions go to the awaiting task's strand anyway.
tavmir_async::Executor io_executor(const tavmir_async::Executor& executor) {
  // target gives null when the executor is not such a strand; it is then used as it is.
  if (const auto* strand = executor.target<asio::strand<tavmir_async::Executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// Closes its descriptor on every way out until release() hands it over; -1 means that it holds
// none. It cannot be copied, as two owners would close the same number twice.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

sockaddr_un address_of(const std::filesystem::path& path, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The size must stay below that of sun_path to leave room for the final null: with its 108 bytes
  // on Linux, the longest path has 107. A null inside the path would cut the name short.
  if (p.empty() || p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos) {
    throw errno_error(ENAMETOOLONG, "invalid socket path " + p);
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  // Counts the family field, the path and its null, which the zeroed struct provides: a path of 6
  // bytes gives 2 + 6 + 1 = 9.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return addr;
}

int new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw errno_error(errno, "socket");
  return fd;
}

// Whether a process listens on the socket file right now.
bool somebody_listens(const std::filesystem::path& path) {
  // A trial connection is the test, because the file stays behind when its listener dies.
  // Non-blocking, so that a full backlog answers at once instead of holding up the caller.
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw errno_error(errno, "socket");
  socklen_t length = 0;
  sockaddr_un addr = address_of(path, length);
  // EAGAIN: a listener whose backlog is full.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) == 0 || errno == EAGAIN;
}

}  // namespace

// Compares for equality and exempts nobody: with own_uid 1000, a peer running as root (uid 0) is
// refused too.
void check_peer(const PeerCredentials& peer, uid_t own_uid) {
  if (peer.uid != own_uid) {
    throw Error::format("Refused a local connection of another user (uid {}, pid {})", peer.uid, peer.pid);
  }
}

namespace detail {

struct SocketImpl {
  explicit SocketImpl(Protocol::socket s) : socket(std::move(s)) {}
  Protocol::socket socket;
  // Set for write halves only; an unsplit stream or a read half just closes its descriptor.
  bool shutdown_on_drop = false;

  ~SocketImpl() {
    // Runs before the socket member closes the descriptor. Closing alone would not end the stream
    // towards the peer while the read half still holds its duplicate of the same connection.
    if (shutdown_on_drop && socket.is_open()) ::shutdown(socket.native_handle(), SHUT_WR);
  }
  // asio's native_handle() is not const, though it changes nothing here.
  int fd() const { return const_cast<Protocol::socket&>(socket).native_handle(); }
};

}  // namespace detail

// ---- halves -------------------------------------------------------------------------

ReadHalf::ReadHalf(std::unique_ptr<detail::SocketImpl> impl) : impl_(std::move(impl)) {}
// Defaulted in this file, where SocketImpl is complete: unique_ptr needs its destructor. A half
// that was moved from holds null and can only be assigned or destroyed.
ReadHalf::ReadHalf(ReadHalf&&) noexcept = default;
ReadHalf& ReadHalf::operator=(ReadHalf&&) noexcept = default;
ReadHalf::~ReadHalf() = default;

int ReadHalf::native_handle() const { return impl_->fd(); }

Task<std::size_t> ReadHalf::read_some(std::span<std::byte> buffer) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto buf = asio::buffer(buffer.data(), buffer.size());
  std::size_t n = co_await impl_->socket.async_read_some(buf, token);
  // The end of the stream becomes a plain 0, which read_exact turns into EndOfStream. The buffer
  // must not be empty, since a read of no bytes would look the same.
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw_io(ec, "read");
  co_return n;
}

WriteHalf::WriteHalf(std::unique_ptr<detail::SocketImpl> impl) : impl_(std::move(impl)) {
  // The flag sits in the heap object, so it survives moves of the half, and the shutdown happens
  // once, when the last owner lets go.
  impl_->shutdown_on_drop = true;
}
WriteHalf::WriteHalf(WriteHalf&&) noexcept = default;
WriteHalf& WriteHalf::operator=(WriteHalf&&) noexcept = default;
WriteHalf::~WriteHalf() = default;

Task<std::size_t> WriteHalf::write_some(std::span<const std::byte> buffer) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto buf = asio::buffer(buffer.data(), buffer.size());
  std::size_t n = co_await impl_->socket.async_write_some(buf, token);
  if (ec) throw_io(ec, "write");
  co_return n;
}

std::size_t WriteHalf::unread_by_peer() const {
  int queued = 0;
  if (::ioctl(impl_->fd(), SIOCOUTQ, &queued) != 0) throw errno_error(errno, "ioctl SIOCOUTQ");
  return queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

bool WriteHalf::peer_closed() const {
  // No events are asked for, because poll reports POLLHUP and POLLERR regardless. The time-out of
  // 0 makes this a look at the present state, without waiting.
  pollfd p{impl_->fd(), 0, 0};
  if (::poll(&p, 1, 0) < 0) throw errno_error(errno, "poll");
  return (p.revents & (POLLHUP | POLLERR)) != 0;
}

// ---- streams ------------------------------------------------------------------------

LocalStream::LocalStream(std::unique_ptr<detail::SocketImpl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

Task<LocalStream> LocalStream::connect(LocalSocketName name) {
  // The socket is tied to the inner executor and not to the strand of the task that happens to
  // connect.
  auto executor = io_executor(co_await asio::this_coro::executor);
  socklen_t length = 0;
  address_of(name.path(), length);  // refuses a path that does not fit
  Protocol::socket socket(executor);
  // Opened by hand to get close-on-exec, which asio's own open does not set.
  socket.assign(Protocol(), new_socket());
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  Protocol::endpoint endpoint(name.path().native());
  co_await socket.async_connect(endpoint, token);
  if (ec) throw_io(ec, "connect " + name.path().string());
  co_return LocalStream(std::make_unique<detail::SocketImpl>(std::move(socket)));
}

std::pair<LocalStream, LocalStream> LocalStream::pair(const tavmir_async::Executor& executor) {
  int fds[2];
  // No name and no socket file are involved, and both ends report this process as their peer.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw errno_error(errno, "socketpair");
  Protocol::socket a(io_executor(executor)), b(io_executor(executor));
  a.assign(Protocol(), fds[0]);
  b.assign(Protocol(), fds[1]);
  return {LocalStream(std::make_unique<detail::SocketImpl>(std::move(a))),
          LocalStream(std::make_unique<detail::SocketImpl>(std::move(b)))};
}

PeerCredentials LocalStream::peer_credentials() const {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(impl_->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    throw errno_error(errno, "getsockopt SO_PEERCRED");
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::pair<ReadHalf, WriteHalf> LocalStream::into_split() && {
  // Each half gets a descriptor of its own, so that neither shares a socket object with
  // the task that uses the other.
  int dup = ::fcntl(impl_->fd(), F_DUPFD_CLOEXEC, 0);
  // Thrown before impl_ is moved, so a failed split leaves the stream whole.
  if (dup < 0) throw errno_error(errno, "fcntl F_DUPFD_CLOEXEC");
  // Takes the executor from impl_, so this must come before impl_ moves into the read half.
  Protocol::socket write_socket(impl_->socket.get_executor());
  write_socket.assign(Protocol(), dup);
  ReadHalf read(std::move(impl_));
  WriteHalf write(std::make_unique<detail::SocketImpl>(std::move(write_socket)));
  return {std::move(read), std::move(write)};
}

// ---- listener -----------------------------------------------------------------------

struct LocalListener::Impl {
  Impl(LocalSocketName n, Protocol::acceptor a) : name(std::move(n)), acceptor(std::move(a)) {}
  LocalSocketName name;
  Protocol::acceptor acceptor;
  // Device and inode identify the bound file; bind fills them in after construction, and the
  // destructor compares them.
  dev_t device = 0;
  ino_t inode = 0;
  uid_t allowed_uid = ::geteuid();

  ~Impl() {
    acceptor.close();
    // Remove the file only while it is still the one this listener bound.
    struct stat st {};
    // lstat looks at the path itself and does not follow a symbolic link put there. A file bound
    // later by another listener has a different inode and stays; if the path is gone, nothing is
    // left to do.
    if (::lstat(name.path().c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
      ::unlink(name.path().c_str());
    }
  }
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

LocalListener LocalListener::bind(const LocalSocketName& name, const tavmir_async::Executor& executor) {
  const auto& path = name.path();
  OwnedFd fd(new_socket());
  socklen_t length = 0;
  sockaddr_un addr = address_of(path, length);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    // Saved because the trial connection in somebody_listens overwrites errno.
    int err = errno;
    // Any error but EADDRINUSE is thrown without a trial connection. With it, the file exists, and
    // only a listener behind it makes the name taken.
    if (err != EADDRINUSE || somebody_listens(path)) throw errno_error(err, "bind " + path.string());
    // A file left behind by a listener that is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errno_error(errno, "unlink " + path.string());
    // Tried once more and not in a loop: if another process takes the name after the unlink, this
    // bind fails and reports it.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
      throw errno_error(errno, "bind " + path.string());
    }
  }
  struct stat st {};
  // Records which file this bind created, for the destructor's comparison.
  if (::lstat(path.c_str(), &st) != 0) throw errno_error(errno, "lstat " + path.string());
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved because the unlink may change errno.
    int err = errno;
    ::unlink(path.c_str());
    throw errno_error(err, "listen " + path.string());
  }
  Protocol::acceptor acceptor(io_executor(executor));
  acceptor.assign(Protocol(), fd.release());
  // A wake-up with nothing left to accept must not block the runtime's thread.
  acceptor.non_blocking(true);
  auto impl = std::make_unique<Impl>(name, std::move(acceptor));
  impl->device = st.st_dev;
  impl->inode = st.st_ino;
  return LocalListener(std::move(impl));
}

Task<LocalStream> LocalListener::accept() {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Accepted here rather than by asio, which accepts without close-on-exec: a service
  // process spawned meanwhile must not inherit the connection.
  int fd = -1;
  // Being readable is only a hint. The acceptor is non-blocking, so an accept that finds nothing
  // returns EAGAIN and the loop waits again.
  while (fd < 0) {
    co_await impl_->acceptor.async_wait(Protocol::acceptor::wait_read, token);
    if (ec) throw_io(ec, "accept");
    fd = ::accept4(impl_->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    // Nothing to take after all, or a peer that gave up while queued: wait for the next.
    if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      throw errno_error(errno, "accept");
    }
  }
  OwnedFd owned(fd);
  Protocol::socket socket(impl_->acceptor.get_executor());
  // owned lets go only after assign has succeeded; if assign throws, owned still closes the
  // descriptor.
  socket.assign(Protocol(), owned.get());
  owned.release();
  LocalStream stream(std::make_unique<detail::SocketImpl>(std::move(socket)));
  // When this throws, the local stream closes the connection on the way out. The acceptor is
  // untouched, so the next call can go on.
  check_peer(stream.peer_credentials(), impl_->allowed_uid);
  co_return stream;
}

Task<LocalListener::Batch> LocalListener::accept_batch(std::size_t keep) {
  constexpr std::size_t kMaxBatch = 4096;
  Batch batch;
  std::optional<LocalStream> first;
  // Only a refused peer is caught here; a failed wait or accept is a system error and leaves the
  // function.
  try {
    first.emplace(co_await accept());
  } catch (const Error&) {
    // Another user's: the connection is closed already.
    batch.refused.push_back(Error::from_current().alternate_form());
  }
  // The ones after the first; older ones are closed as newer ones come, so that a flood
  // never holds more than `keep` descriptors here.
  std::deque<int> fds;
  // Starts at 1 for the connection that accept() took. Nothing is awaited in this loop: it empties
  // the queue in one go, and aborted attempts count towards the bound too.
  for (std::size_t taken = 1; taken < kMaxBatch; ++taken) {
    int fd = ::accept4(impl_->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // nothing more waiting, or out of descriptors: the next wait finds out
    }
    fds.push_back(fd);
    // With keep 2 and arrivals A, B, C, D: A is in first and B fits; C makes three, so A is
    // closed; D makes three again, so B is closed. C and D remain and dropped is 2.
    if (fds.size() + (first ? 1 : 0) <= keep) continue;
    ++batch.dropped;
    if (first) {
      first.reset();
    } else {
      ::close(fds.front());
      fds.pop_front();
    }
  }
  // Older than everything in fds, so it goes in front to keep the oldest first.
  if (first) batch.streams.push_back(std::move(*first));
  for (int fd : fds) {
    Protocol::socket socket(impl_->acceptor.get_executor());
    boost::system::error_code ec;
    // The error code form keeps one failure from throwing out of the loop, which would leave the
    // remaining plain descriptors open.
    socket.assign(Protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    LocalStream stream(std::make_unique<detail::SocketImpl>(std::move(socket)));
    try {
      check_peer(stream.peer_credentials(), impl_->allowed_uid);
    } catch (const std::exception&) {
      // One refusal must not cost the others their connection. Credentials that cannot be read
      // count as a refusal too; continue destroys the stream, which closes it.
      batch.refused.push_back(Error::from_current().alternate_form());
      continue;
    }
    batch.streams.push_back(std::move(stream));
  }
  co_return batch;
}

const LocalSocketName& LocalListener::name() const { return impl_->name; }
// Also applies to an accept() that is already waiting, as the uid is read only once a connection
// has been taken.
void LocalListener::set_allowed_uid(uid_t uid) { impl_->allowed_uid = uid; }

}  // namespace tavmir::ipc
