#include "service/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"

extern char** environ;

namespace tavmir::service::process {
namespace {

// Through the system calls themselves: this C library's header declares them without C
// linkage.
int pidfd_open(pid_t pid, unsigned int flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::system_error system_error(int err, const char* what) { return std::system_error(err, std::generic_category(), what); }

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Whether the pidfd is readable now: its process has ended.
bool reports_end(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Waits until the pidfd (a copy of the child's own) reports the end by becoming readable,
// then cancels `ended`. A completed wait is only a hint: the reactor reuses the record of a
// descriptor closed just before this one was registered, and a readiness still on its way
// to that one (a connection's end, another child's reaping) completes this wait instead.
tavmir_async::Task<void> watch_end(OwnedFd pidfd, tavmir_async::CancellationToken ended) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::posix::stream_descriptor descriptor(executor, pidfd.release());
  boost::system::error_code ec;
  do {
    co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) co_return;
  } while (!ec && !reports_end(descriptor.native_handle()));
  ended.cancel();
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) {
    const char* abbrev = ::sigabbrev_np(signal);
    return fmt::format("signal: {} (SIG{})", signal, abbrev != nullptr ? abbrev : "?");
  }
  return fmt::format("exit code: {}", code);
}

struct Child::Impl {
  pid_t pid = 0;
  int pidfd = -1;
  bool reaped = false;
  ExitStatus status;
  std::optional<tavmir_async::CancellationToken> ended;
  tavmir_async::JoinHandle<void> watcher;

  ~Impl() {
    if (watcher) watcher.abort();
    if (!reaped && pidfd >= 0) {
      pidfd_send_signal(pidfd, SIGKILL);
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Child Child::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions)) throw system_error(err, "posix_spawn_file_actions_init");
  struct Destroy {
    posix_spawn_file_actions_t* a;
    ~Destroy() { ::posix_spawn_file_actions_destroy(a); }
  } destroy{&actions};
  if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3)) {
    throw system_error(err, "posix_spawn_file_actions_addclosefrom_np");
  }
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)) {
    throw system_error(err, ("spawn " + program.string()).c_str());
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  // Ours and not reaped: the pid cannot name another process yet.
  impl->pidfd = pidfd_open(pid, 0);
  if (impl->pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    throw system_error(err, "pidfd_open");
  }
  ::fcntl(impl->pidfd, F_SETFD, FD_CLOEXEC);
  return Child(std::move(impl));
}

pid_t Child::pid() const { return impl_->pid; }

tavmir_async::CancellationToken Child::ended() {
  if (!impl_->ended) {
    impl_->ended.emplace();
    if (impl_->reaped) {
      impl_->ended->cancel();
    } else {
      // A descriptor of its own (not a copy sharing the file's flags): the watcher makes it
      // non-blocking, and the reaping below wants the blocking one. The pid is not reaped
      // yet, so it still names our child.
      int copy = pidfd_open(impl_->pid, 0);
      if (copy < 0) {
        impl_->ended->cancel();  // cannot watch: wait() then blocks until it can reap
      } else {
        impl_->watcher = tavmir_async::spawn(watch_end(OwnedFd(copy), *impl_->ended));
      }
    }
  }
  return *impl_->ended;
}

void Child::kill() {
  if (impl_->reaped) return;
  if (pidfd_send_signal(impl_->pidfd, SIGKILL) < 0 && errno != ESRCH) {
    throw system_error(errno, "pidfd_send_signal");
  }
}

Task<ExitStatus> Child::wait() {
  if (impl_->reaped) co_return impl_->status;
  co_await ended().cancelled();
  siginfo_t info{};
  // The pidfd turns readable when the main thread has exited; the process can be reaped
  // once its other threads have too, a moment later.
  while (true) {
    info = siginfo_t{};
    int r = ::waitid(P_PIDFD, static_cast<id_t>(impl_->pidfd), &info, WEXITED | WNOHANG);
    if (r == 0 && info.si_pid != 0) break;
    if (r < 0 && errno != EINTR && errno != EAGAIN) throw system_error(errno, "waitid");
    co_await tavmir_async::sleep(std::chrono::milliseconds(1));
  }
  impl_->reaped = true;
  if (info.si_code == CLD_EXITED) {
    impl_->status = ExitStatus{info.si_status, 0};
  } else {
    impl_->status = ExitStatus{0, info.si_status};
  }
  co_return impl_->status;
}

}  // namespace tavmir::service::process
