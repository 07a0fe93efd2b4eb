#pragma once

// What a camera's or a screen's frames may hold of memory, in bytes, and the pictures a
// source leaves out when they hold it all.
//
// A frame lies in a pool buffer from its capture until the last of its holders lets go:
// the lane to the handler, the encoder's queue, the previews the handler keeps, the
// recording's latest frame. After that the pool hands the buffer out again only its delay
// later, and makes a new one meanwhile; the capture's pool does so only for a frame that was
// sent to another process (a preview), and hands out the others at once. A budget counts
// every frame of its source from its capture until the pool can hand its buffer out again
// (a budget told so counts only shared frames past their release), so that what the source
// holds in the pool, wherever its frames are, stays within the budget whatever the frame's
// size and however far the encoder falls behind. A source whose frames hold it all leaves
// the next picture out where it is captured: nothing is dropped later on the way, the
// pictures kept are taken at their own ticks, and the first one kept after a hole is the
// screen as it is then.
//
// The sources of one session share a SessionBudget, a bound on what all of their frames
// hold together (a share of the machine's memory, which the frames' tmpfs pages are, and of
// /dev/shm): each source keeps room for its minimum of frames, which the others may not
// take, and one whose minimum does not fit beside the others' is told of once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "tavmir_time/time.hpp"

namespace tavmir_capture::capture {

class SessionBudget;
class FrameHold;

class FrameBudget {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // The monotonic clock unless one is given (tests).
  using Clock = std::function<Instant()>;

  // A source alone, bound by nothing but its own budget. `bytes` per source; `delay`, the
  // pool's, for which a frame's buffer stays counted after its last holder let it go.
  // Whatever the frames' size, the budget grows to `frames` of them (two at the fewest:
  // with one, a source could never take its next picture before the last was gone), so that
  // a large screen's frames still fit as many as its pace needs. `delay_shared_only`: the
  // pool's (SharedPoolConfig), whose delay only a frame shared waits out.
  FrameBudget(std::uint64_t bytes, std::chrono::milliseconds delay, Clock clock = {}, std::uint32_t frames = 2,
              bool delay_shared_only = false);

  // A hold on `bytes` for one frame (its buffer's whole size): kept with the frame, it is
  // given back when the frame goes, or the pool's delay later when it goes shared
  // (FrameHold::share). None when the frames held leave no room for it within
  // the larger of the budget's bytes and its frames of this size, or within its session's
  // bound beside the room the session's other sources keep for their minimums, or while
  // its backlog says the pictures wait.
  std::shared_ptr<const FrameHold> take(std::uint64_t bytes);

  // Whether the source's pictures wait too long where they go (an encoder behind): while it
  // says so, takes are refused as for a full budget, so that no picture is copied only to
  // wait. Empty: never. Asked on the source's thread, outside the budget's lock.
  using Backlog = std::function<bool()>;
  void set_backlog(Backlog backlog);

  // How many frames of `bytes` the source may hold at most: within its own budget, and
  // within its session's bound beside the room the other sources keep for their minimums.
  // What it keeps of the pool for its frames follows it (a bound made smaller gives back).
  std::uint32_t frames_of(std::uint64_t bytes) const;
  // What the source's frames hold now, their pool delay included.
  std::uint64_t held() const;
  // The takes refused so far: the pictures its source left out.
  std::uint64_t refused() const;
  // Why a take was refused: the frames held leave no room in the source's own budget, or in
  // its session's bound (the memory the program is given), or the backlog said the pictures
  // wait (an encoder behind; asked only where there is room). The user is told each in its
  // words.
  enum class Refusal { Budget, Memory, Backlog };
  // Why the latest refused take was; Budget before any.
  Refusal last_refusal() const;
  std::uint64_t bytes() const { return bytes_; }

  // The same source's budget, for what only asks and tells it (refused, set_backlog): it
  // holds no place in the session. A source's place is held by its budgets that are not
  // watches; once the last of them has gone (its capture ended) it keeps no room for its
  // minimum, and its frames count only until they go.
  FrameBudget watch() const;

  struct State;

 private:
  friend class SessionBudget;
  FrameBudget(std::shared_ptr<State> state, std::size_t index, std::uint64_t bytes, std::uint32_t frames);

  std::uint64_t bytes_;
  std::uint32_t frames_;
  std::shared_ptr<State> state_;
  std::size_t index_ = 0;  // the source's, in its session
  std::shared_ptr<const void> place_;
  std::shared_ptr<const void> budgets_;  // shared by its copies and watches
};

// One frame's room in its budget, from FrameBudget::take until the frame goes.
class FrameHold {
 public:
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;
  ~FrameHold();
  // The frame was sent to another process: in a budget whose pool delays only frames shared,
  // its room stays counted for the delay once it goes. Called before it is sent, from any
  // thread while the frame lives.
  void share() const { shared_.store(true, std::memory_order_release); }

 private:
  friend class FrameBudget;
  FrameHold(std::shared_ptr<FrameBudget::State> state, std::size_t source, std::uint64_t bytes)
      : state_(std::move(state)), source_(source), bytes_(bytes) {}
  std::shared_ptr<FrameBudget::State> state_;
  std::size_t source_;
  std::uint64_t bytes_;
  mutable std::atomic<bool> shared_{false};
};

// What all the cameras and screens of one session may hold together.
class SessionBudget {
 public:
  // A source whose minimum cannot be held: told once, when a picture of it is left out
  // while it holds less than its minimum and the minimums of the session's sources (those
  // that have taken a frame) do not fit in its bound. Called on the source's thread,
  // outside the budget's lock.
  struct Shortfall {
    std::uint32_t minimum = 0;     // frames
    std::uint64_t frame = 0;       // bytes of one of its frames
    std::uint64_t others = 0;      // bytes the other sources' minimums keep
    std::uint64_t session = 0;     // the session's bound
  };
  using TellShortfall = std::function<void(const Shortfall&)>;

  // `bytes`: what the frames of all its sources may hold together; none: no bound but each
  // source's own. `delay`, `clock` and `delay_shared_only` as FrameBudget's.
  SessionBudget(std::optional<std::uint64_t> bytes, std::chrono::milliseconds delay, FrameBudget::Clock clock = {},
                bool delay_shared_only = false);

  // A source's budget, as FrameBudget's own (`bytes`, `frames`) and within the session's
  // bound: once it has taken a frame, the room for `minimum` frames of that size (two at the
  // fewest) is kept from the other sources, until the source ends (FrameBudget::watch).
  FrameBudget source(std::uint64_t bytes, std::uint32_t frames, std::uint32_t minimum, TellShortfall tell = {});

  // A new bound, and the frames each source keeps room for within it (a session that lasts
  // hours plans its memory again at each take's start). What its sources hold past it stays
  // held until it goes; their next frames are taken within it.
  void set(std::optional<std::uint64_t> bytes, std::uint32_t minimum);

  // What the frames of all its sources hold now.
  std::uint64_t held() const;

  // The entries of its table: the sources that a budget or a frame still refers to, at the
  // most (an entry of one gone is taken by the next source).
  std::size_t sources() const;

 private:
  std::shared_ptr<FrameBudget::State> state_;
};

// The pictures a source left out for its budget, in stretches: a stretch begins with a
// picture left out and ends once every picture was kept for kQuiet, so that an encoder that
// takes one picture in three makes one stretch, not one a tick. The times are the pictures'
// stamps (a tick's instant), so the counts follow the capture, not the wall clock.
//
// A stretch is told by why most of its pictures were left out: an encoder behind is not a
// shortage of memory, and its user is not told to record less for it; the session's bound
// (the memory the program is given) is not the source's own budget.
class LeftOutPictures {
 public:
  static constexpr std::chrono::seconds kQuiet{1};
  // How long a stretch goes on before the page is told, once for the stretch.
  static constexpr std::chrono::seconds kTellAfter{3};

  struct Stretch {
    std::uint64_t left_out = 0;
    std::uint64_t pictures = 0;  // kept and left out, from its first picture left out to its last
    double seconds = 0;          // from its first picture left out to its last
    std::uint64_t behind = 0;    // of those left out, the ones left out for the source's backlog
    std::uint64_t memory = 0;    // and those left out for the session's bound
    bool encoder_behind() const { return behind * 2 > left_out; }
    bool memory_full() const { return !encoder_behind() && memory * 2 > left_out - behind; }
  };
  struct Note {
    // The stretch that ended before this picture: to be logged once.
    std::optional<Stretch> ended;
    // The stretch this picture is left out of has gone on for kTellAfter: the page is told.
    std::optional<Stretch> tell;
  };

  // A picture of `at`, kept or left out (`why`: for what).
  Note note(tavmir_time::Time at, bool kept, FrameBudget::Refusal why = FrameBudget::Refusal::Budget);
  // The stretch still going on when the capture ends.
  std::optional<Stretch> finish();

 private:
  struct Open {
    std::int64_t first = 0, last = 0;  // nanoseconds of the first and the last left out
    std::uint64_t left_out = 0, pictures = 0, kept_since = 0, behind = 0, memory = 0;
    bool told = false;
  };
  Stretch stretch_of(const Open& open) const;
  std::optional<Open> open_;
};

}  // namespace tavmir_capture::capture
