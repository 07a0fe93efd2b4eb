/*
 * Builds and runs one capture session: microphones, cameras, screens and the cursor, all drawing
 * on one buffer pool and one frame budget. Packets flow from each source into the lane of its
 * kind, while cursor events and errors have channels of their own, and callers read them through
 * the subscribe methods. The constructor opens the sources and start() sets them going, so
 * receivers should subscribe in between to miss nothing. Sources can later be replaced or dropped
 * one by one, by their ids, while the rest go on. What a replacement needs (pool, formats, budget
 * limits) is therefore kept in Sessions.
 */
#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_threads.hpp"
#include "tavmir_capture/frame_budget.hpp"
#include "tavmir_capture/camera_session.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture::capture {

bool is_cursor_capture_supported() { return true; }

// A timeout is told by its name alone; for other kinds the wrapped error's long form is included.
std::string CaptureError::debug_text() const {
  if (kind_ == Kind::SCKTimeout) return "SCKTimeout";
  return "Other(" + error_.long_form() + ")";
}

// In the order of release: sources first, then the session's own senders.
struct Sessions {
  // The three lanes take their capacities from the options, which the session's constructor has
  // checked to be at least 1. The cursor and error channels have fixed ones.
  Sessions(const CaptureOptions& options)
      : high(options.high_priority_capacity),
        normal(options.normal_priority_capacity),
        low(options.low_priority_capacity),
        extras(100),
        errors(8) {}
  // The body runs before any member is destroyed, so the sources go while the senders, the pool
  // and the budget watches still exist. Left to the implicit order, the reverse of declaration,
  // the watches would go first and the cursor before the microphones.
  ~Sessions() {
    microphones.clear();
    cameras.clear();
    screens.clear();
    cursor.reset();
  }
  PacketSender high;
  PacketSender normal;
  PacketSender low;
  CursorSender extras;
  ErrorSender errors;
  std::string scope;
  // For the microphones and cameras captured again, and whether they start at once.
  std::optional<tavmir_shared_pool::SharedPool> pool;
  // This and the pool are empty until the constructor's last steps. Later methods dereference them
  // unchecked, which holds because sessions_ is set only after both are filled.
  std::optional<SessionBudget> frames;
  std::vector<tavmir_sample::VideoSampleFormat> video_formats;
  // These limits are for one source each, copied from the options so that a source captured again
  // gets the same ones as at first.
  std::uint64_t camera_budget_bytes = 0;
  std::uint32_t camera_budget_frames = 0;
  std::uint64_t screen_budget_bytes = 0;
  std::uint32_t screen_budget_frames = 0;
  // Unlike the limits above, this one can change after construction, through set_frames_budget().
  std::uint32_t minimum_budget_frames = 0;
  std::string budget_note;
  bool started = false;
  std::vector<std::unique_ptr<detail::MicrophoneSession>> microphones;
  // By their sources' ids.
  std::vector<std::pair<std::string, std::unique_ptr<camera::CameraSession>>> cameras;
  std::vector<std::unique_ptr<detail::ScreenSession>> screens;
  std::unique_ptr<detail::CursorCapture> cursor;
  // Each camera's and screen's budget, by its source's id: watches, so that a source that ends
  // (its thread gone with its budget) gives its room in the session back.
  std::vector<std::pair<std::string, FrameBudget>> budgets;
  // The cameras that could not be opened, with why: told as their sources' end at the start,
  // once the errors channel has its receivers.
  std::vector<std::pair<SharedSource, tavmir::Error>> unopened;
};

namespace {

// The sources' own log targets, for what their budget tells of them.
using detail::kCameraTarget;
using detail::kScreenTarget;

// Gives the public methods that use it one exception type. A CaptureError passes unchanged, so it
// is not wrapped twice; other standard exceptions become its cause. Error::from_current() reads
// the exception being handled, so it has to be called inside the catch block.
template <typename Body>
void as_capture_error(Body&& body) {
  try {
    body();
  } catch (const CaptureError&) {
    throw;
  } catch (const std::exception&) {
    throw CaptureError(tavmir::Error::from_current());
  }
}

// What a source whose minimum of frames does not fit is told, on the errors channel.
SessionBudget::TellShortfall shortfall_teller(ErrorSender errors, std::string note, std::string_view target,
                                              std::string what, SharedSource source) {
  // The closure owns its sender, texts and source, because it can be called long after the
  // caller's variables are gone. The target alone is a string_view and is not copied: pass only
  // one with a lasting text, such as the two constants used here.
  return [errors = std::move(errors), note = std::move(note), target, what = std::move(what),
          source = std::move(source)](const SessionBudget::Shortfall& short_of) {
    detail::tell_shortfall(short_of, target, what, note, source, errors);
  };
}

}  // namespace

// Everything is built in a local Sessions and moved into sessions_ at the end, so a throw on the
// way releases the sources already opened. Microphones, screens and the cursor fail the whole
// construction; a camera does not.
CaptureSession::CaptureSession(CaptureOptions options) {
  as_capture_error([&] {
    // Done before Sessions is made, since its constructor creates the channels with these
    // capacities.
    for (uint64_t c : {options.high_priority_capacity, options.normal_priority_capacity, options.low_priority_capacity}) {
      if (c == 0) throw tavmir::Error("A lane's capacity must be at least 1");
    }
    auto s = std::make_unique<Sessions>(options);
    tavmir_shared_pool::SharedPoolConfig config;
    config.scope = "capture-" + std::string(tavmir_execution_scope::to_string(
                                    tavmir_execution_scope::current_execution_scope()));
    config.delay_ms = options.pool_delay_ms;
    config.delay_drop = false;
    // Most frames are only encoded here: only the previews sent wait out the delay.
    config.delay_shared_only = true;
    // Frames of a 4K screen would not fit a container's 64 MiB /dev/shm.
    config.memfd = true;
    tavmir_shared_pool::SharedPool pool(config);
    s->scope = pool.scope();
    for (const auto& m : options.microphones) {
      s->microphones.push_back(std::make_unique<detail::MicrophoneSession>(m, pool, s->high, s->errors));
    }
    // The budget is given the same delay and the same shared-only rule as the pool, so that both
    // go by the same terms for when a frame's memory is free again. Change them together.
    SessionBudget frames(options.session_budget_bytes, std::chrono::milliseconds(options.pool_delay_ms), {},
                         config.delay_shared_only);
    // Captures the local session by reference, so it is usable only within this constructor. The
    // teller it returns holds its own copies.
    auto tell = [&](std::string_view target, std::string what, SharedSource source) {
      return shortfall_teller(s->errors, options.session_budget_note, target, std::move(what), std::move(source));
    };
    for (const auto& c : options.cameras) {
      FrameBudget budget = frames.source(options.camera_budget_bytes, options.camera_budget_frames,
                                         options.minimum_budget_frames,
                                         tell(kCameraTarget, "camera " + c.source->name(), c.source));
      // Listed before the camera is opened, so pictures_left_out() finds an entry even for a
      // camera that fails. It is only a watch: the budget itself goes at the end of this round if
      // no camera took it.
      s->budgets.emplace_back(c.source->id(), budget.watch());
      camera::CameraSessionRequest request{options.video_formats, c.resolution, c.framerate, c.source, pool,
                                           s->normal, s->errors, nullptr, budget};
      // A camera that cannot be opened ends alone; the other sources go on.
      try {
        s->cameras.emplace_back(c.source->id(), std::make_unique<camera::CameraSession>(std::move(request)));
      } catch (const std::exception&) {
        auto error = tavmir::Error::from_current();
        tavmir_log::error(kCameraTarget, "Error capturing camera {}: {}", c.source->name(), error.long_form());
        // Kept rather than sent: nobody can have subscribed to the errors while the constructor
        // runs. start() sends it.
        s->unopened.emplace_back(c.source, std::move(error));
      }
    }
    for (const auto& sc : options.screens) {
      FrameBudget budget = frames.source(options.screen_budget_bytes, options.screen_budget_frames,
                                         options.minimum_budget_frames,
                                         tell(kScreenTarget, "screen " + sc.source->name(), sc.source));
      s->budgets.emplace_back(sc.source->id(), budget.watch());
      s->screens.push_back(
          std::make_unique<detail::ScreenSession>(sc, options.video_formats, pool, s->low, s->errors, budget));
    }
    // The cursor is followed on the screens left out too, though no pictures are captured from
    // them.
    std::vector<ScreenCaptureConfig> followed = options.screens;
    followed.insert(followed.end(), options.screens_left_out.begin(), options.screens_left_out.end());
    s->cursor = std::make_unique<detail::CursorCapture>(followed, s->extras);
    // Moved only now, because the sources above were built from the local pool and budget.
    s->pool = std::move(pool);
    s->frames = std::move(frames);
    s->video_formats = options.video_formats;
    s->camera_budget_bytes = options.camera_budget_bytes;
    s->camera_budget_frames = options.camera_budget_frames;
    s->screen_budget_bytes = options.screen_budget_bytes;
    s->screen_budget_frames = options.screen_budget_frames;
    s->minimum_budget_frames = options.minimum_budget_frames;
    s->budget_note = options.session_budget_note;
    sessions_ = std::move(s);
  });
}

// Defaulted here, where Sessions is a complete type, as deleting it requires. A session that was
// moved from must not be used: the methods dereference sessions_ without a check.
CaptureSession::~CaptureSession() = default;
CaptureSession::CaptureSession(CaptureSession&&) noexcept = default;
CaptureSession& CaptureSession::operator=(CaptureSession&&) noexcept = default;

// The ends of unopened cameras are told first, then forgotten, so that a second start does not
// repeat them. Subscribe to the errors before calling this.
void CaptureSession::start() {
  as_capture_error([&] {
    for (const auto& [source, error] : sessions_->unopened) detail::tell_end(kCameraTarget, error, source, sessions_->errors);
    sessions_->unopened.clear();
    // From here on capture_again() starts its source at once; before, it only puts it in place for
    // this method to start.
    sessions_->started = true;
    for (auto& m : sessions_->microphones) m->start();
    for (auto& [id, c] : sessions_->cameras) c->start();
    for (auto& s : sessions_->screens) s->start_capture();
    sessions_->cursor->start();
  });
}

// The new microphone is opened before the old one is touched, so if opening throws, the session
// keeps what it had. Cameras and screens go the other way round, because they need the old one's
// budget room.
void CaptureSession::capture_again(const MicrophoneCaptureConfig& config) {
  as_capture_error([&] {
    auto again = std::make_unique<detail::MicrophoneSession>(config, *sessions_->pool, sessions_->high, sessions_->errors);
    auto& microphones = sessions_->microphones;
    auto same = std::find_if(microphones.begin(), microphones.end(),
                             [&](const auto& m) { return m->source()->id() == config.source->id(); });
    // The one it replaces lets its thread go (it has ended, or ends now).
    if (same != microphones.end()) {
      *same = std::move(again);
    } else {
      microphones.push_back(std::move(again));
      // push_back() may have moved the vector's storage, so the iterator is taken anew.
      same = std::prev(microphones.end());
    }
    if (sessions_->started) (*same)->start();
  });
}

void CaptureSession::capture_again(const CameraCaptureConfig& config) {
  as_capture_error([&] {
    Sessions& s = *sessions_;
    const std::string id = config.source->id();
    // The one it replaces has ended: it goes first, so that its budget's room is the new
    // one's. One that cannot be opened is then no camera of the session, as one that ended.
    std::erase_if(s.cameras, [&](const auto& c) { return c.first == id; });
    // The old watch goes as well, so pictures_left_out() counts from the new capture on and does
    // not add the refusals of the one before.
    std::erase_if(s.budgets, [&](const auto& entry) { return entry.first == id; });
    FrameBudget budget =
        s.frames->source(s.camera_budget_bytes, s.camera_budget_frames, s.minimum_budget_frames,
                         shortfall_teller(s.errors, s.budget_note, kCameraTarget, "camera " + config.source->name(),
                                          config.source));
    camera::CameraSessionRequest request{s.video_formats, config.resolution, config.framerate, config.source, *s.pool,
                                         s.normal, s.errors, nullptr, budget};
    // If this throws, the caller gets the error directly; it is not put aside in unopened as in
    // the constructor. The watch is listed only afterwards, so a failed camera leaves neither a
    // camera nor a budget entry under its id.
    auto again = std::make_unique<camera::CameraSession>(std::move(request));
    s.budgets.emplace_back(id, budget.watch());
    s.cameras.emplace_back(id, std::move(again));
    if (s.started) s.cameras.back().second->start();
  });
}

// The cursor capture is left as it is: it was given its screens at construction, including those
// left out, so one of these can be captured later and is followed already.
void CaptureSession::capture_again(const ScreenCaptureConfig& config) {
  as_capture_error([&] {
    // Checked before leave_out(), so a source of the wrong kind changes nothing in the session.
    if (config.source->kind().tag != SourceKind::Tag::Screen) {
      throw tavmir::Error("Source " + config.source->id() + " is no screen");
    }
    Sessions& s = *sessions_;
    const std::string id = config.source->id();
    // The old capture must go before a budget is asked for; otherwise its frames' share would
    // still count against the new one.
    leave_out(id);
    FrameBudget budget =
        s.frames->source(s.screen_budget_bytes, s.screen_budget_frames, s.minimum_budget_frames,
                         shortfall_teller(s.errors, s.budget_note, kScreenTarget, "screen " + config.source->name(),
                                          config.source));
    auto again = std::make_unique<detail::ScreenSession>(config, s.video_formats, *s.pool, s.low, s.errors, budget);
    s.budgets.emplace_back(id, budget.watch());
    s.screens.push_back(std::move(again));
    if (s.started) s.screens.back()->start_capture();
  });
}

// Removes every camera, screen and watch with this id; an unknown id changes nothing. Microphones
// are not looked at.
void CaptureSession::leave_out(const std::string& source_id) {
  Sessions& s = *sessions_;
  // Each goes with its thread, and its budget with it: the session keeps only watches.
  std::erase_if(s.cameras, [&](const auto& c) { return c.first == source_id; });
  std::erase_if(s.screens, [&](const auto& screen) { return screen->source()->id() == source_id; });
  std::erase_if(s.budgets, [&](const auto& entry) { return entry.first == source_id; });
}

void CaptureSession::stop() {
  as_capture_error([&] {
    // Cleared first, so that a source captured again after a stop waits for the next start(). The
    // stopped sources stay in their lists.
    sessions_->started = false;
    for (auto& m : sessions_->microphones) m->stop();
    for (auto& [id, c] : sessions_->cameras) c->stop();
    for (auto& s : sessions_->screens) s->stop_capture();
    sessions_->cursor->stop();
  });
}

// Microphones send on the high lane, cameras on the normal one and screens on the low one, so a
// flood of screen frames cannot take the room of sound.
PacketReceiver CaptureSession::subscribe_high_priority() const { return sessions_->high.subscribe(); }
PacketReceiver CaptureSession::subscribe_normal_priority() const { return sessions_->normal.subscribe(); }
PacketReceiver CaptureSession::subscribe_low_priority() const { return sessions_->low.subscribe(); }
tavmir_async::broadcast::Receiver<CursorEvent> CaptureSession::subscribe_extras() const {
  return sessions_->extras.subscribe();
}
tavmir_async::broadcast::Receiver<CaptureErrorPacket> CaptureSession::subscribe_errors() const {
  return sessions_->errors.subscribe();
}
// The reference points into the session and is valid only as long as the session lives.
const std::string& CaptureSession::pool_scope() const { return sessions_->scope; }

std::uint64_t CaptureSession::frames_held() const { return sessions_->frames->held(); }

// Sets the limit for the session as a whole; the byte and frame limits of the single sources stay
// as the options gave them.
void CaptureSession::set_frames_budget(std::optional<std::uint64_t> bytes, std::uint32_t minimum) {
  sessions_->frames->set(bytes, minimum);
  // A camera captured again later keeps as many.
  sessions_->minimum_budget_frames = minimum;
}

// Adds up every watch with this id. The constructor does not merge sources with equal ids, so two
// that refused 3 and 4 pictures give 7; an unknown id gives 0.
std::uint64_t CaptureSession::pictures_left_out(const std::string& source_id) const {
  std::uint64_t count = 0;
  for (const auto& [id, budget] : sessions_->budgets) {
    if (id == source_id) count += budget.refused();
  }
  return count;
}

// Each matching budget gets its own copy of the callback. It reaches only the budgets listed now:
// capture_again() lists a new one for its source, so set the callback again after it.
void CaptureSession::set_backlog(const std::string& source_id, std::function<bool()> backlog) {
  for (auto& [id, budget] : sessions_->budgets) {
    if (id == source_id) budget.set_backlog(backlog);
  }
}

}  // namespace tavmir_capture::capture
