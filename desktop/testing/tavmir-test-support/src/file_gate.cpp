/*
 * Watches a folder with fanotify permission events, so that a process opening or reading a file in
 * it blocks until pass() lets it go on. The constructor ends with either a live descriptor or a
 * text in reason_; without the descriptor, pass() and the destructor do nothing.
 */
#include "tavmir_test_support/file_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tavmir_test_support {

FileGate::FileGate(const std::filesystem::path& folder) {
  fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd_ < 0) {
    reason_ = std::string("fanotify is not available here: ") + std::strerror(errno);
    return;
  }
  if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      folder.c_str()) != 0) {
    reason_ = std::string("fanotify cannot watch the folder: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

FileGate::~FileGate() {
  if (fd_ >= 0) ::close(fd_);
}

void FileGate::pass(std::chrono::milliseconds timeout,
                    const std::function<void(pid_t, const std::filesystem::path&, bool)>& seen) {
  if (fd_ < 0) return;
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return;
  alignas(fanotify_event_metadata) std::array<char, 8192> buffer{};
  // The descriptor is non-blocking: once the queue is drained, read() fails with EAGAIN and the
  // loop ends.
  for (;;) {
    const ssize_t length = ::read(fd_, buffer.data(), buffer.size());
    if (length <= 0) return;
    auto left = length;
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data()); FAN_EVENT_OK(event, left);
         event = FAN_EVENT_NEXT(event, left)) {
      // An event without a descriptor reports a queue overflow: it has no file and no process
      // waiting for an answer.
      if (event->fd < 0) continue;
      std::error_code ec;
      const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(event->fd), ec);
      // Called before the answer below, so the process is still held while the callback looks; the
      // flag is true for an open, false for a read.
      seen(event->pid, path, (event->mask & FAN_OPEN_PERM) != 0);
      const fanotify_response response{event->fd, FAN_ALLOW};
      // A fortified write (Ubuntu's default) warns even through a (void) cast.
      [[maybe_unused]] const auto answered = ::write(fd_, &response, sizeof response);
      ::close(event->fd);
    }
  }
}

}  // namespace tavmir_test_support
