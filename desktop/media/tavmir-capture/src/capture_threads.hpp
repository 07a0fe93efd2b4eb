#pragma once

// What the capture threads share: the request queue that wakes a thread (an eventfd it
// polls beside its own descriptors), the thread body's failure report, and the sessions of
// each kind as the capture session holds them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/frame_budget.hpp"
#include "tavmir_log/repeats.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir_capture::capture::detail {

enum class Request { Start, Stop, Release };

// The sources' log targets.
inline constexpr std::string_view kMicTarget = "tavmir_capture::windows::capture::microphone::session";
inline constexpr std::string_view kCameraTarget = "tavmir_capture::windows::capture::camera::session";
inline constexpr std::string_view kScreenTarget = "tavmir_capture::windows::capture::screen::session";

// Requests to one capture thread. The thread closes it when it ends, after which a post
// fails (the thread's receiving end is gone).
class Control {
 public:
  Control();
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  // False once the thread has ended.
  bool post(Request request);
  // Readable while requests wait.
  int fd() const { return fd_; }
  // Thread side: the waiting requests, oldest first.
  std::vector<Request> take();
  // Thread side: waits up to `timeout_ms` (-1: no limit) for a request.
  std::optional<Request> wait(int timeout_ms);
  void close();

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::deque<Request> queue_;
  bool closed_ = false;
};

// How a capture thread failed, kept for its session: whether it did, and the failure that
// nobody received (it came before the errors channel had its receivers), told at the start.
struct ThreadFailure {
  std::mutex mutex;
  bool failed = false;
  std::optional<tavmir::Error> undelivered;
};

// Logs a capture thread's failure at error level under `target` ("<prefix><error>") and puts
// it on the errors channel as its source's end; when nobody receives there, logs
// "<send_failure>channel closed" and keeps it in `kept` (when given). Called before the
// thread closes its control, so that a session that finds it closed finds the failure too.
void report_failure(std::string_view target, const std::string& prefix, const std::string& rendered,
                    const std::string& send_failure, const tavmir::Error& error, const SharedSource& source,
                    const ErrorSender& errors, ThreadFailure* kept = nullptr);

// Puts a source's end on the errors channel; logs only a send that fails.
void tell_end(std::string_view target, const tavmir::Error& error, const SharedSource& source,
              const ErrorSender& errors);
// Whether the thread failed; its failure that nobody received is told now, once.
bool tell_failure(ThreadFailure& failure, std::string_view target, const SharedSource& source,
                  const ErrorSender& errors);

// The thread name "<prefix><source name>" (cut to 15 bytes for the system by spawn).
std::string thread_name(std::string_view prefix, const SharedSource& source);

// A pool buffer of `size` bytes for the next frame or block of a source, or none when the
// pool cannot make one now (a full /dev/shm, the process's descriptor limit): the source
// leaves that one out and goes on, and takes the next one when buffers come back. Logged at
// warning level under `target` as "Failed to allocate shared buffer, leaving out a <what>:
// <error>", a line every few seconds with the count of those left out since.
// What a camera or a screen does with a picture of `at` that its budget kept or left out
// (why: `budget`'s latest refusal): a stretch of pictures left out is logged at warning level
// under `target` once it has ended ("Left out <n> of <m> pictures of <what> in <s> s: its
// frames held their budget", "...: its frames' memory was full" for the session's bound, or
// "...: its encoder was behind"), and told on the errors channel once it has gone on for a
// few seconds ("Leaving out pictures of <what>: its frames hold their budget (<n> of <m>
// left out in <s> s)", "...: its frames' memory is full (...)", or "...: its encoder is
// behind (...)").
void note_picture(LeftOutPictures& pictures, tavmir_time::Time at, bool kept, const FrameBudget& budget,
                  std::string_view target, const std::string& what, const SharedSource& source,
                  const ErrorSender& errors);
// The end of a camera's or a screen's capture: a stretch still going on is logged.
void finish_pictures(LeftOutPictures& pictures, std::string_view target, const std::string& what);
// A camera or a screen whose minimum of frames does not fit in its session's budget beside
// the other sources': logged at warning level under `target` and told on the errors channel
// ("Leaving out pictures of <what>: its <n> frames of <m> MiB do not fit beside the other
// sources' <o> MiB in the <s> MiB that the session's frames may hold", then ". " and `note`
// when there is one).
void tell_shortfall(const SessionBudget::Shortfall& shortfall, std::string_view target, const std::string& what,
                    const std::string& note, const SharedSource& source, const ErrorSender& errors);

std::optional<tavmir_shared_pool::SharedBuffer> allocate_or_leave_out(const tavmir_shared_pool::SharedPool& pool,
                                                                      uint64_t size, std::string_view target,
                                                                      const std::string& what,
                                                                      tavmir_log::RepeatLimiter& repeats);

class MicrophoneSession {
 public:
  // Throws "Failed to downcast source to NativeMicrophoneSource".
  MicrophoneSession(const MicrophoneCaptureConfig& config, tavmir_shared_pool::SharedPool pool, PacketSender lane,
                    ErrorSender errors);
  // Sends stop and lets the thread go, whether or not it has ended.
  ~MicrophoneSession();
  MicrophoneSession(const MicrophoneSession&) = delete;
  MicrophoneSession& operator=(const MicrophoneSession&) = delete;
  // A thread that failed (the microphone could not be opened) has ended its source, told
  // now if nobody received it before, and the other sources go on. Throws "sending on a closed channel" when
  // the thread has ended without one (after a stop).
  void start();
  // Logs "Error sending stop request to microphone session: sending on a closed channel".
  void stop();
  const SharedSource& source() const { return source_; }

 private:
  SharedSource source_;
  ErrorSender errors_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<ThreadFailure> failure_;
};

// Set once a capture thread has let go of everything it held (the pool, its display): a
// process that ends, or a display closed, right after a release finds nothing of it in use.
struct ThreadEnd {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  void mark();
  // False when the thread had not ended within `limit`.
  bool wait(std::chrono::seconds limit);
};

// How long a release waits for its thread.
inline constexpr auto kEndLimit = std::chrono::seconds(2);

class ScreenSession {
 public:
  // Waits until the thread has set up its capture or failed. Throws "Failed to downcast
  // source to NativeScreenSource" or "No supported color format found for screen capture".
  // A screen that cannot be captured (its region, its depth, a window gone) ends at once,
  // and the other sources of the session go on: its error is told at the start, once the
  // errors channel has its receivers.
  ScreenSession(const ScreenCaptureConfig& config, const std::vector<tavmir_sample::VideoSampleFormat>& formats,
                tavmir_shared_pool::SharedPool pool, PacketSender lane, ErrorSender errors, FrameBudget budget);
  // Ends the thread whether or not it started, and waits a little for it to let go of the
  // pool.
  ~ScreenSession();
  ScreenSession(const ScreenSession&) = delete;
  ScreenSession& operator=(const ScreenSession&) = delete;
  // Starts the capture, or tells the set-up's failure on the errors channel (its source's
  // end). A thread that has ended since has told why: nothing fails here, nor at the stop.
  void start_capture();
  void stop_capture();
  const SharedSource& source() const { return source_; }

 private:
  SharedSource source_;
  ErrorSender errors_;
  std::shared_ptr<Control> control_;
  std::optional<tavmir::Error> failed_;
  std::shared_ptr<ThreadEnd> end_;
  std::shared_ptr<ThreadFailure> failure_;
};

class CursorCapture {
 public:
  CursorCapture(const std::vector<ScreenCaptureConfig>& screens, CursorSender extras);
  ~CursorCapture();
  CursorCapture(const CursorCapture&) = delete;
  CursorCapture& operator=(const CursorCapture&) = delete;
  void start();
  void stop();

 private:
  std::shared_ptr<Control> control_;
  std::shared_ptr<ThreadEnd> end_;
};

}  // namespace tavmir_capture::capture::detail
