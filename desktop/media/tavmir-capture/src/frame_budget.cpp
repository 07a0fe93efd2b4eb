#include "tavmir_capture/frame_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavmir_capture::capture {

struct FrameBudget::State {
  struct Source {
    std::uint64_t alive = 0;    // frames somebody holds
    std::uint64_t waiting = 0;  // frames gone, their buffers in the pool's delay
    std::uint64_t refused = 0;  // takes refused
    Refusal last_refusal = Refusal::Budget;
    std::uint64_t frame = 0;    // its latest frame's bytes; 0 before its first take
    std::uint32_t minimum = 2;  // frames whose room it keeps from the others
    bool told = false;          // its shortfall
    SessionBudget::TellShortfall tell;
    Backlog backlog;
    // Its budgets, watches too: with none left and nothing held, a new source takes the entry.
    std::weak_ptr<const void> budgets;
    std::uint64_t held() const { return alive + waiting; }
  };

  State(std::optional<std::uint64_t> b, std::chrono::milliseconds d, Clock c, bool shared_only)
      : bound(b), delay(d), delay_shared_only(shared_only), clock(std::move(c)) {}
  Instant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  // Under the lock: the frames whose buffers the pool may hand out again are no longer counted.
  void expire(Instant at) {
    while (!delayed.empty() && at - delayed.front().at >= delay) {
      sources[delayed.front().source].waiting -= delayed.front().bytes;
      delayed.pop_front();
    }
  }
  // What a source's minimum of frames comes to: none before its first take.
  static std::uint64_t minimum_of(const Source& s);
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& s : sources) sum += s.held();
    return sum;
  }

  std::optional<std::uint64_t> bound;  // under the lock
  const std::chrono::milliseconds delay;
  const bool delay_shared_only;
  const Clock clock;
  std::mutex mutex;
  std::vector<Source> sources;
  struct Delayed {
    Instant at;
    std::size_t source;
    std::uint64_t bytes;
  };
  std::deque<Delayed> delayed;
};

namespace {

std::uint64_t times(std::uint64_t count, std::uint64_t bytes) {
  return count != 0 && bytes > UINT64_MAX / count ? UINT64_MAX : count * bytes;
}

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A source's place in its session: when its last budget goes, its minimum is no longer kept.
struct Place {
  Place(std::shared_ptr<FrameBudget::State> s, std::size_t i) : state(std::move(s)), source(i) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    std::lock_guard lock(state->mutex);
    state->sources[source].frame = 0;
  }
  std::shared_ptr<FrameBudget::State> state;
  std::size_t source;
};

}  // namespace

std::uint64_t FrameBudget::State::minimum_of(const Source& s) { return times(s.minimum, s.frame); }

FrameHold::~FrameHold() {
  const auto at = state_->now();
  std::lock_guard lock(state_->mutex);
  auto& s = state_->sources[source_];
  s.alive -= bytes_;
  // A frame that never left this process: the pool has its buffer to hand out again now.
  if (state_->delay_shared_only && !shared_.load(std::memory_order_acquire)) return;
  s.waiting += bytes_;
  state_->delayed.push_back({at, source_, bytes_});
}

FrameBudget::FrameBudget(std::uint64_t bytes, std::chrono::milliseconds delay, Clock clock, std::uint32_t frames,
                         bool delay_shared_only)
    : bytes_(bytes),
      frames_(std::max<std::uint32_t>(frames, 2)),
      state_(std::make_shared<State>(std::nullopt, delay, std::move(clock), delay_shared_only)) {
  state_->sources.emplace_back();
}

FrameBudget::FrameBudget(std::shared_ptr<State> state, std::size_t index, std::uint64_t bytes, std::uint32_t frames)
    : bytes_(bytes),
      frames_(std::max<std::uint32_t>(frames, 2)),
      state_(std::move(state)),
      index_(index),
      place_(std::make_shared<const Place>(state_, index)),
      budgets_(std::make_shared<const int>(0)) {}

FrameBudget FrameBudget::watch() const {
  FrameBudget out = *this;
  out.place_.reset();
  return out;
}

std::shared_ptr<const FrameHold> FrameBudget::take(std::uint64_t bytes) {
  // The room first, then the backlog: a picture that the memory refuses is not one the
  // backlog let in (it would count it on its way, and keep the next ones out meanwhile).
  Refusal why = Refusal::Budget;
  SessionBudget::TellShortfall tell;
  SessionBudget::Shortfall shortfall;
  auto room = [&](bool tell_short) {
    const auto at = state_->now();
    state_->expire(at);
    auto& me = state_->sources[index_];
    me.frame = bytes;
    const std::uint64_t limit = std::max(bytes_, times(frames_, bytes));
    const std::uint64_t held = me.held();
    if (held > limit || bytes > limit - held) {
      why = Refusal::Budget;
      return false;
    }
    if (!state_->bound) return true;
    const std::uint64_t bound = *state_->bound;
    // The other sources' minimums, as far as they do not hold them yet, are theirs.
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < state_->sources.size(); ++i) {
      const auto& other = state_->sources[i];
      if (i != index_) kept += less(State::minimum_of(other), other.held());
    }
    const std::uint64_t free = less(bound, state_->total());
    const bool within_minimum = held + bytes <= State::minimum_of(me);
    if (bytes <= free && (within_minimum || bytes <= less(free, kept))) return true;
    why = Refusal::Memory;
    if (tell_short && within_minimum && !me.told) {
      std::uint64_t minimums = 0;
      for (const auto& source : state_->sources) minimums += State::minimum_of(source);
      if (minimums > bound) {
        me.told = true;
        tell = me.tell;
        shortfall = {me.minimum, bytes, minimums - State::minimum_of(me), bound};
      }
    }
    return false;
  };
  auto refuse = [&] {
    ++state_->sources[index_].refused;
    state_->sources[index_].last_refusal = why;
  };
  Backlog backlog;
  bool fits = false;
  {
    std::lock_guard lock(state_->mutex);
    fits = room(true);
    if (!fits) refuse();
    backlog = state_->sources[index_].backlog;
  }
  if (!fits) {
    if (tell) tell(shortfall);
    return nullptr;
  }
  const bool waits = backlog && backlog();
  {
    std::lock_guard lock(state_->mutex);
    if (waits) why = Refusal::Backlog;
    // Another source may have taken the room meanwhile.
    fits = !waits && room(false);
    if (fits) {
      state_->sources[index_].alive += bytes;
    } else {
      refuse();
    }
  }
  if (!fits) return nullptr;
  // Made outside the lock. A hold that cannot be made has no destructor to give its bytes
  // back (the shared pointer's own failure deletes the hold, which does): they go here.
  FrameHold* hold = nullptr;
  try {
    hold = new FrameHold(state_, index_, bytes);
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->sources[index_].alive -= bytes;
    throw;
  }
  return std::shared_ptr<const FrameHold>(hold);
}

void FrameBudget::set_backlog(Backlog backlog) {
  std::lock_guard lock(state_->mutex);
  state_->sources[index_].backlog = std::move(backlog);
}

std::uint32_t FrameBudget::frames_of(std::uint64_t bytes) const {
  if (bytes == 0) return 0;
  std::uint64_t limit = std::max(bytes_, times(frames_, bytes));
  std::lock_guard lock(state_->mutex);
  if (state_->bound) {
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < state_->sources.size(); ++i) {
      if (i != index_) kept += State::minimum_of(state_->sources[i]);
    }
    limit = std::min(limit, less(*state_->bound, kept));
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit / bytes, UINT32_MAX));
}

std::uint64_t FrameBudget::held() const {
  const auto at = state_->now();
  std::lock_guard lock(state_->mutex);
  state_->expire(at);
  return state_->sources[index_].held();
}

std::uint64_t FrameBudget::refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->sources[index_].refused;
}

FrameBudget::Refusal FrameBudget::last_refusal() const {
  std::lock_guard lock(state_->mutex);
  return state_->sources[index_].last_refusal;
}

SessionBudget::SessionBudget(std::optional<std::uint64_t> bytes, std::chrono::milliseconds delay,
                             FrameBudget::Clock clock, bool delay_shared_only)
    : state_(std::make_shared<FrameBudget::State>(bytes, delay, std::move(clock), delay_shared_only)) {}

FrameBudget SessionBudget::source(std::uint64_t bytes, std::uint32_t frames, std::uint32_t minimum,
                                  TellShortfall tell) {
  const auto at = state_->now();
  std::lock_guard lock(state_->mutex);
  state_->expire(at);
  // The table keeps to the live sources: a session that captures a source again and again
  // (a camera that cannot be opened) reuses the entries of those gone.
  auto& sources = state_->sources;
  auto free = std::find_if(sources.begin(), sources.end(),
                           [](const FrameBudget::State::Source& s) { return s.budgets.expired() && s.held() == 0; });
  if (free == sources.end()) free = sources.emplace(sources.end());
  *free = FrameBudget::State::Source{};
  free->minimum = std::max<std::uint32_t>(minimum, 2);
  free->tell = std::move(tell);
  FrameBudget budget(state_, static_cast<std::size_t>(free - sources.begin()), bytes, frames);
  free->budgets = budget.budgets_;
  return budget;
}

std::size_t SessionBudget::sources() const {
  std::lock_guard lock(state_->mutex);
  return state_->sources.size();
}

void SessionBudget::set(std::optional<std::uint64_t> bytes, std::uint32_t minimum) {
  std::lock_guard lock(state_->mutex);
  state_->bound = bytes;
  for (auto& source : state_->sources) source.minimum = std::max<std::uint32_t>(minimum, 2);
}

std::uint64_t SessionBudget::held() const {
  const auto at = state_->now();
  std::lock_guard lock(state_->mutex);
  state_->expire(at);
  return state_->total();
}

LeftOutPictures::Stretch LeftOutPictures::stretch_of(const Open& open) const {
  return Stretch{open.left_out, open.pictures - open.kept_since, static_cast<double>(open.last - open.first) / 1e9,
                 open.behind, open.memory};
}

LeftOutPictures::Note LeftOutPictures::note(tavmir_time::Time at, bool kept, FrameBudget::Refusal why) {
  Note out;
  const std::int64_t nanos = at.timescale == 1'000'000'000
                                 ? at.value
                                 : static_cast<std::int64_t>(static_cast<double>(at.value) / at.timescale * 1e9);
  const std::int64_t quiet = std::chrono::nanoseconds(kQuiet).count();
  if (open_ && nanos - open_->last >= quiet) {
    out.ended = stretch_of(*open_);
    open_.reset();
  }
  if (kept) {
    if (open_) {
      ++open_->pictures;
      ++open_->kept_since;
    }
    return out;
  }
  if (!open_) open_ = Open{nanos, nanos, 0, 0, 0, 0, 0, false};
  open_->last = std::max(open_->last, nanos);
  ++open_->left_out;
  if (why == FrameBudget::Refusal::Backlog) ++open_->behind;
  if (why == FrameBudget::Refusal::Memory) ++open_->memory;
  ++open_->pictures;
  open_->kept_since = 0;
  if (!open_->told && open_->last - open_->first >= std::chrono::nanoseconds(kTellAfter).count()) {
    open_->told = true;
    out.tell = stretch_of(*open_);
  }
  return out;
}

std::optional<LeftOutPictures::Stretch> LeftOutPictures::finish() {
  if (!open_) return std::nullopt;
  Stretch s = stretch_of(*open_);
  open_.reset();
  return s;
}

}  // namespace tavmir_capture::capture
