#pragma once

// A capture session: one set of microphones, cameras, displays and windows captured
// together, each on a thread of its own, with the cursor over the captured screens.
//
// Everything a session produces travels on five broadcast channels (send never waits; a
// receiver that falls behind gets Lagged with the count of values it lost, then the oldest
// value kept): three packet lanes
// (microphones on the high-priority lane, cameras on the normal one, displays and windows on
// the low one), the extras channel of cursor events and the errors channel. Samples lie in
// the session's shared-memory pool (scope "capture-<execution scope>"), so a packet crosses
// to another process by reference.
//
// Order of use: `CaptureSession` (every source's thread exists and waits), subscribe, `start`,
// `stop`, release. Releasing never waits for a thread: each ends on its own.
//
// Each source's thread ("screen-capture-<name>", "microphone-session-<name>",
// "camera-capture-<name>", "cursor-capture") waits on its descriptors and on the eventfd of
// its requests (capture_threads.hpp); none spins and none is joined, so releasing a session
// ends every thread whether or not it started. A stop before the start is ignored, and so is
// a second start; a camera's stop (or second start) ends its capture. Without a receiver on
// its lane, a screen ends with the error "Error capturing screen <name>", a camera ends
// quietly and a microphone logs the blocks it drops (a line every few seconds). A window that closes ends its capture
// without an error. A screen that cannot be captured (its region, its depth, a window gone
// before the session) or whose capture fails ends alone, told on the errors channel as
// its source's end. A display keeps its first size and follows its monitor, found again by its
// name at every change of the layout: moved, resized, or gone (black, told on the errors
// channel as a notice, not its end) and back. A microphone's blocks are 20 ms each, stamped by microphone::BlockStamps
// (src/microphone_session_linux.cpp says how their instants are measured). A source that
// cannot have a pool buffer leaves that frame or block out and goes on, and so does a camera
// or a screen whose frames hold their budget (`CaptureOptions`). A lane keeps a packet
// (and its buffer) only until every receiver has read it. Cameras sit behind
// camera::CameraDevice (V4L2 on this system; tests hand in a double).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_capture/region.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_capture/source.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_time/time.hpp"

namespace tavmir_capture::capture {

// How the error packet of a source leaving pictures out for its budget or for its encoder
// behind begins: the source works and its recording goes on whole, so this is a diagnostic,
// not a failure of the source.
inline constexpr std::string_view kLeavingOutPictures = "Leaving out pictures of ";
inline bool is_leaving_out_pictures(std::string_view error_text) { return error_text.starts_with(kLeavingOutPictures); }

struct CameraResolution {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct CameraCaptureConfig {
  SharedSource source;
  std::optional<CameraResolution> resolution;
  std::optional<float> framerate;
};

struct MicrophoneCaptureConfig {
  SharedSource source;
  // The sound server has no raw mode to ask for: the flag is only logged.
  bool keep_system_effects = false;
};

struct ScreenCaptureConfig {
  SharedSource source;  // a display or a window
  // In the source's pixels. One without a pixel of the source inside, or narrower or lower
  // than 1, ends the screen's capture with "Region <debug text> lies outside the captured
  // screen". A frame keeps the region's size (without one, the first frame's): a display's
  // shows its monitor where it is now (a region from the monitor's corner), black past it,
  // and the screen beyond an edge that the region reached past at the start, black where the
  // screen ends; a window's is black where the window ends.
  std::optional<ScreenCaptureRegion> region;
  // Frames per second at most (the recording service passes 60): the pace is the smaller of
  // this and the monitor's refresh rate; 0 means the monitor's rate, 60 when neither is known.
  uint32_t max_frame_rate = 60;
  // Blend the cursor into the frames (X images never hold it).
  bool capture_cursor = false;
  // Carried through, unused on this platform.
  bool flag = false;
  bool legacy_capture = false;
};

struct CaptureOptions {
  // The pool's reuse delay, which only the frames and blocks sent to another process wait out
  // (SharedPoolConfig::delay_shared_only): the others are handed out again as they come back.
  uint64_t pool_delay_ms = 500;
  // Pixel formats that cameras and screens may produce, most preferred first.
  std::vector<tavmir_sample::VideoSampleFormat> video_formats{tavmir_sample::VideoSampleFormat::BGRA};
  std::vector<CameraCaptureConfig> cameras;
  std::vector<MicrophoneCaptureConfig> microphones;
  std::vector<ScreenCaptureConfig> screens;
  // Screens not captured at the start (the memory the program is given leaves them out):
  // only their cursor is followed, so that a take that captures them later (capture_again)
  // has it.
  std::vector<ScreenCaptureConfig> screens_left_out;
  // Each at least 1 ("A lane's capacity must be at least 1").
  uint64_t high_priority_capacity = 20;
  uint64_t normal_priority_capacity = 6;
  uint64_t low_priority_capacity = 4;
  // The bytes that the frames of one screen and of one camera may hold wherever they are
  // (frame_budget.hpp): past it a source leaves its next pictures out, and says so once a
  // stretch has gone on for a few seconds (an error packet "Leaving out pictures of <what>:
  // ...") and logs the stretch once when it ends ("Left out <n> of <m> pictures of <what> in
  // <s> s: its frames held their budget").
  // Microphones have none: their blocks are never left out for it.
  uint64_t screen_budget_bytes = uint64_t{256} << 20;
  uint64_t camera_budget_bytes = uint64_t{64} << 20;
  // Whatever their size, the frames a screen's or a camera's budget has room for at least:
  // past the bytes above, a large frame's budget is that many of its buffers.
  uint32_t screen_budget_frames = 2;
  uint32_t camera_budget_frames = 2;
  // What the frames of all the cameras and screens may hold together (none: no bound but
  // each source's own), and the frames each keeps room for within it, which the others may
  // not take (frame_budget.hpp's SessionBudget). A source whose minimum does not fit beside
  // the others' says so once, an error packet "Leaving out pictures of <what>: its <n>
  // frames of <m> MiB do not fit beside the other sources' <o> MiB in the <s> MiB that the
  // session's frames may hold", and goes on with the room it gets.
  std::optional<uint64_t> session_budget_bytes;
  uint32_t minimum_budget_frames = 2;
  // What such a source's text ends with, after ". ": where the bound comes from and what to
  // do (the handler's words of the memory the program is given); none: nothing.
  std::string session_budget_note;
};

struct CapturePacket {
  struct Video {
    std::shared_ptr<const tavmir_sample::VideoSample> sample;
    SharedSource source;
  };
  struct Audio {
    std::shared_ptr<const tavmir_sample::AudioSample> sample;
    SharedSource source;
  };
  std::variant<Video, Audio> value;
};

enum class CursorEventKind : uint8_t { Pressed = 0, Released = 1, Moved = 2 };

struct CursorEvent {
  SharedSource source;  // the display or window whose area holds the pointer
  tavmir_time::Time time;
  float x = 0;  // from the area's top-left corner
  float y = 0;
  float width = 0;  // the area's size
  float height = 0;
  uint8_t shape = 0;  // 0 to 18
  uint8_t kind = 0;   // CursorEventKind
};

// The error of a session's operations and of its error packets.
class CaptureError : public std::exception {
 public:
  enum class Kind { SCKTimeout, Other };
  // Declared for the callers' sake; this platform never makes it.
  static CaptureError sck_timeout() { return CaptureError(Kind::SCKTimeout, tavmir::Error("sck timeout")); }
  explicit CaptureError(tavmir::Error error) : CaptureError(Kind::Other, std::move(error)) {}
  Kind kind() const { return kind_; }
  const tavmir::Error& error() const { return error_; }
  const char* what() const noexcept override { return error_.what(); }
  // "Other(<the error's long form>)" or "SCKTimeout".
  std::string debug_text() const;

 private:
  CaptureError(Kind kind, tavmir::Error error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  tavmir::Error error_;
};

struct CaptureErrorPacket {
  std::shared_ptr<const CaptureError> error;
  SharedSource source;
  // The source's capture is over: it sends nothing more (a source that could not be set
  // up, or whose thread failed). Otherwise a notice of a source that goes on.
  bool ended = false;
};

// The format a microphone is opened in: by rate, then channels, the first at 48000 or 44100
// Hz, else the highest. Throws "Failed to get the best supported configuration for the
// microphone source" (cause "No supported configs found") for none.
microphone::SupportedConfig best_microphone_config(std::vector<microphone::SupportedConfig> formats);

// Whether frames can be captured without the cursor: always, X images never hold it.
bool is_cursor_capture_supported();

// The cursor shape index of an X cursor name (left_ptr 0, xterm 2, ...); 0 for any other.
uint8_t cursor_shape_for_name(std::string_view name);

// The area of a cursor source: `bounds`, or with a region its part at `scale` (a display's
// scale factor, 1 for a window). None, with the warning "Invalid region for cursor capture:
// <region>", for a region narrower or lower than 1.
std::optional<screen::ScreenBounds> cursor_area(const screen::ScreenBounds& bounds,
                                                const std::optional<ScreenCaptureRegion>& region, float scale);

using PacketSender = tavmir_async::broadcast::Sender<CapturePacket>;
using PacketReceiver = tavmir_async::broadcast::Receiver<CapturePacket>;
using CursorSender = tavmir_async::broadcast::Sender<CursorEvent>;
using ErrorSender = tavmir_async::broadcast::Sender<CaptureErrorPacket>;

struct Sessions;

class CaptureSession {
 public:
  // Makes the lanes, the pool, then the microphone, camera and screen sessions and the
  // cursor capture, in this order; all or nothing, but for a screen that cannot be captured,
  // which ends alone (told at the start). Throws CaptureError.
  explicit CaptureSession(CaptureOptions options);
  ~CaptureSession();
  CaptureSession(CaptureSession&&) noexcept;
  CaptureSession& operator=(CaptureSession&&) noexcept;

  // Microphones, cameras, screens, then the cursor; the first failure ends the call.
  void start();
  void stop();
  // Captures the microphone of `config` again on a thread of its own, in place of the
  // session's capture of that source (one that has ended; a running one is let go) or beside
  // the others when the session had none of it: a microphone that the sound server has again
  // after it went. Started at once when the session is; its end is told on the errors channel
  // as any source's. Throws CaptureError for a source that is no microphone.
  void capture_again(const MicrophoneCaptureConfig& config);
  // The same for a camera that the machine lists again after it went (a camera plugged
  // back, perhaps on another node: `config`'s source is the one listed now): its frames get
  // a budget of the session's as at the start, in place of the capture that ended. Throws
  // CaptureError for one that cannot be opened, which is then no camera of the session.
  void capture_again(const CameraCaptureConfig& config);

  // The same for a screen that the session does not capture (left out at its start, or by
  // leave_out): its frames get a budget of the session's as at the start. Throws
  // CaptureError for one that is no screen.
  void capture_again(const ScreenCaptureConfig& config);
  // Ends the capture of the camera or screen `source_id`, which the memory the program is
  // given leaves out: its thread lets go of its frames and its budget's room goes back to
  // the session. Nothing for another source, or one not captured.
  void leave_out(const std::string& source_id);

  PacketReceiver subscribe_high_priority() const;
  PacketReceiver subscribe_normal_priority() const;
  PacketReceiver subscribe_low_priority() const;
  tavmir_async::broadcast::Receiver<CursorEvent> subscribe_extras() const;
  tavmir_async::broadcast::Receiver<CaptureErrorPacket> subscribe_errors() const;

  // The pool's full scope ("capture-<execution scope>-<random>").
  const std::string& pool_scope() const;

  // The pictures the camera or screen `source_id` left out for its budget so far (0 for any
  // other source): one that leaves its pictures out is still capturing.
  std::uint64_t pictures_left_out(const std::string& source_id) const;
  // While `backlog` says so, the camera or screen `source_id` leaves its pictures out as for
  // its budget (FrameBudget::set_backlog), told as its encoder behind ("Leaving out pictures
  // of <what>: its encoder is behind (...)"); it replaces the one set before.
  void set_backlog(const std::string& source_id, std::function<bool()> backlog);
  // What the frames of its cameras and screens hold together now, and a new bound on it with
  // the frames each keeps room for within it (CaptureOptions' session_budget_bytes and
  // minimum_budget_frames; SessionBudget::set): a take plans the memory again as it starts.
  std::uint64_t frames_held() const;
  void set_frames_budget(std::optional<std::uint64_t> bytes, std::uint32_t minimum);

 private:
  std::unique_ptr<Sessions> sessions_;
};

}  // namespace tavmir_capture::capture
