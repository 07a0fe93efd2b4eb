/*
 * Gives the capture threads their common tools: a request queue they can poll, a way to wait for
 * their end, and the reporting of failures and left-out pictures. Control pairs a locked queue
 * with an eventfd, so a thread can sleep on requests and on other descriptors together. Failures
 * go both to the log and to the errors channel, and one that could not be sent is kept in
 * ThreadFailure for tell_failure() to send later. Pictures left out are gathered into stretches,
 * so that a long shortage does not give a message for each frame.
 */
#include "capture_threads.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tavmir_capture/capture.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture::capture::detail {

Control::Control() {
  // Non-blocking, because take() and wait() read it while holding the lock, even when its count
  // may be 0: a blocking read would then hang and keep post() out. Close-on-exec keeps it from
  // programs this process starts.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void ThreadEnd::mark() {
  std::lock_guard lock(mutex);
  ended = true;
  // Notified under the lock, so a waiter cannot see the end and destroy this object before the
  // call is done.
  done.notify_all();
}

// Returns false if the limit passes first. The predicate covers a mark() made before the wait
// began, as well as spurious wake-ups.
bool ThreadEnd::wait(std::chrono::seconds limit) {
  std::unique_lock lock(mutex);
  return done.wait_for(lock, limit, [&] { return ended; });
}

Control::~Control() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns false once closed, and the request is then dropped. Queue and eventfd change under one
// lock, so that the descriptor is readable while requests wait.
bool Control::post(Request request) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(request);
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
  return true;
}

// Takes all waiting requests in the order posted, without blocking. One read sets the count to 0
// however many were posted, so three posts need no three reads.
std::vector<Request> Control::take() {
  std::lock_guard lock(mutex_);
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
  std::vector<Request> out(queue_.begin(), queue_.end());
  queue_.clear();
  return out;
}

// Takes one request, the oldest, and waits only if there is none. An empty result does not prove
// that the whole timeout has passed, so callers should be ready to wait again.
std::optional<Request> Control::wait(int timeout_ms) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      Request r = queue_.front();
      queue_.pop_front();
      // The count is cleared only with the last request. After two posts, the first call leaves
      // the descriptor readable and the second clears it; otherwise the next poll would return at
      // once with nothing queued.
      if (queue_.empty()) {
        uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
      }
      return r;
    }
  }
  pollfd p{fd_, POLLIN, 0};
  // Polled without the lock, or post() could not get in to wake it. A negative timeout waits
  // without limit, and 0 only looks.
  int r = ::poll(&p, 1, timeout_ms);
  // Covers the timeout (0) and errors (-1), among them a signal interrupting the poll.
  if (r <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
  // Another taker may have emptied the queue between the poll and the lock.
  if (queue_.empty()) return std::nullopt;
  Request first = queue_.front();
  queue_.pop_front();
  // The read above cleared the count for all requests, so it is raised again for those still
  // queued. With three posted, the count goes from 3 to 0 and back to 1, and the two left still
  // wake a poll.
  if (!queue_.empty()) {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  return first;
}

// Only refuses new requests: those already queued can still be taken, and nobody waiting is woken.
// The descriptor itself stays open until the destructor.
void Control::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void report_failure(std::string_view target, const std::string& prefix, const std::string& rendered,
                    const std::string& send_failure, const tavmir::Error& error, const SharedSource& source,
                    const ErrorSender& errors, ThreadFailure* kept) {
  tavmir_log::error(target, "{}{}", prefix, rendered);
  bool delivered = true;
  try {
    errors.send(CaptureErrorPacket{std::make_shared<const CaptureError>(error), source, true});
  } catch (const std::exception& e) {
    tavmir_log::error(target, "{}{}", send_failure, e.what());
    delivered = false;
  }
  // Written after the attempt to send, and under one lock, so tell_failure() sees the failure
  // together with whether its error is still to be delivered. Callers with nothing to keep pass
  // null.
  if (kept != nullptr) {
    std::lock_guard lock(kept->mutex);
    kept->failed = true;
    if (!delivered) kept->undelivered = error;
  }
}

void tell_end(std::string_view target, const tavmir::Error& error, const SharedSource& source,
              const ErrorSender& errors) {
  try {
    errors.send(CaptureErrorPacket{std::make_shared<const CaptureError>(error), source, true});
  } catch (const std::exception& e) {
    tavmir_log::error(target, "Failed to send error packet: {}", e.what());
  }
}

// Returns whether the thread has failed, on every call. The kept error is swapped out under the
// lock, so only one call sends it, and the sending is done after the lock is let go.
bool tell_failure(ThreadFailure& failure, std::string_view target, const SharedSource& source,
                  const ErrorSender& errors) {
  std::optional<tavmir::Error> undelivered;
  {
    std::lock_guard lock(failure.mutex);
    if (!failure.failed) return false;
    undelivered.swap(failure.undelivered);
  }
  if (undelivered) tell_end(target, *undelivered, source, errors);
  return true;
}

std::string thread_name(std::string_view prefix, const SharedSource& source) {
  return std::string(prefix) + source->name();
}

// A failed allocation costs one picture or block, not the thread: the caller gets an empty result
// and goes on. The limiter decides which failures are logged, and the suffix accounts for those it
// held back.
std::optional<tavmir_shared_pool::SharedBuffer> allocate_or_leave_out(const tavmir_shared_pool::SharedPool& pool,
                                                                      uint64_t size, std::string_view target,
                                                                      const std::string& what,
                                                                      tavmir_log::RepeatLimiter& repeats) {
  try {
    return pool.allocate(size);
  } catch (const std::exception&) {
    const auto error = tavmir::Error::from_current();
    if (auto left_out = repeats.admit("allocate")) {
      tavmir_log::warn(target, "Failed to allocate shared buffer, leaving out a {}: {}{}", what, error.alternate_form(),
                       tavmir_log::RepeatLimiter::suffix(*left_out));
    }
    return std::nullopt;
  }
}

namespace {

// Why most of a stretch was left out, in the past (the log, at its end) or the present.
std::string_view why_left_out(const LeftOutPictures::Stretch& stretch, bool past) {
  // The order decides when several causes hold: the encoder comes first, then the memory, and the
  // budget is what remains.
  if (stretch.encoder_behind()) return past ? "its encoder was behind" : "its encoder is behind";
  if (stretch.memory_full()) return past ? "its frames' memory was full" : "its frames' memory is full";
  return past ? "its frames held their budget" : "its frames hold their budget";
}

void log_stretch(const LeftOutPictures::Stretch& stretch, std::string_view target, const std::string& what) {
  tavmir_log::warn(target, "Left out {} of {} pictures of {} in {:.3f} s: {}", stretch.left_out, stretch.pictures,
                   what, stretch.seconds, why_left_out(stretch, true));
}

}  // namespace

void note_picture(LeftOutPictures& pictures, tavmir_time::Time at, bool kept, const FrameBudget& budget,
                  std::string_view target, const std::string& what, const SharedSource& source,
                  const ErrorSender& errors) {
  // The budget's last refusal is read only for a picture left out; for a kept one it would be the
  // reason of an earlier picture.
  const LeftOutPictures::Note note =
      kept ? pictures.note(at, true) : pictures.note(at, false, budget.last_refusal());
  if (note.ended) log_stretch(*note.ended, target, what);
  if (note.tell) {
    auto error = std::make_shared<const CaptureError>(tavmir::Error(
        fmt::format("{}{}: {} ({} of {} left out in {:.3f} s)", kLeavingOutPictures, what,
                    why_left_out(*note.tell, false),
                    note.tell->left_out, note.tell->pictures, note.tell->seconds)));
    try {
      errors.send(CaptureErrorPacket{std::move(error), source});
    } catch (const tavmir_async::ChannelClosed&) {
      // Nobody listens for errors: the log says it at the stretch's end.
    }
  }
}

void tell_shortfall(const SessionBudget::Shortfall& shortfall, std::string_view target, const std::string& what,
                    const std::string& note, const SharedSource& source, const ErrorSender& errors) {
  // Sizes are shown in whole MiB: a frame of 8,294,400 bytes is 7.91 MiB and reads as 8.
  constexpr double kMiB = 1 << 20;
  std::string text = fmt::format(
      "{}{}: its {} frames of {:.0f} MiB do not fit beside the other sources' {:.0f} MiB in the {:.0f} MiB that the "
      "session's frames may hold",
      kLeavingOutPictures, what, shortfall.minimum, static_cast<double>(shortfall.frame) / kMiB,
      static_cast<double>(shortfall.others) / kMiB, static_cast<double>(shortfall.session) / kMiB);
  if (!note.empty()) text += ". " + note;
  tavmir_log::warn(target, "{}", text);
  try {
    errors.send(CaptureErrorPacket{std::make_shared<const CaptureError>(tavmir::Error(text)), source});
  } catch (const tavmir_async::ChannelClosed&) {
    // Nobody listens for errors: the log says it.
  }
}

// Call it when a capture ends: a stretch still open then has no later picture to close it, and
// would not reach the log.
void finish_pictures(LeftOutPictures& pictures, std::string_view target, const std::string& what) {
  if (auto stretch = pictures.finish()) log_stretch(*stretch, target, what);
}

}  // namespace tavmir_capture::capture::detail
