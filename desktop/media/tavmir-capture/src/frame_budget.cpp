#include "tavmir_capture/frame_budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace tavmir_capture::capture {

struct FrameBudget::State {
  State(std::chrono::milliseconds d, Clock c) : delay(d), clock(std::move(c)) {}
  Instant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  // Under the lock: the frames whose buffers the pool may hand out again are no longer counted.
  void expire(Instant at) {
    while (!delayed.empty() && at - delayed.front().first >= delay) {
      waiting -= delayed.front().second;
      delayed.pop_front();
    }
  }

  const std::chrono::milliseconds delay;
  const Clock clock;
  std::mutex mutex;
  std::uint64_t alive = 0;    // frames somebody holds
  std::uint64_t waiting = 0;  // frames gone, their buffers in the pool's delay
  std::uint64_t refused = 0;  // takes refused
  std::deque<std::pair<Instant, std::uint64_t>> delayed;
};

namespace {

struct Hold {
  Hold(std::shared_ptr<FrameBudget::State> s, std::uint64_t b) : state(std::move(s)), bytes(b) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    const auto at = state->now();
    std::lock_guard lock(state->mutex);
    state->alive -= bytes;
    state->waiting += bytes;
    state->delayed.emplace_back(at, bytes);
  }
  std::shared_ptr<FrameBudget::State> state;
  std::uint64_t bytes;
};

}  // namespace

FrameBudget::FrameBudget(std::uint64_t bytes, std::chrono::milliseconds delay, Clock clock, std::uint32_t frames)
    : bytes_(bytes), frames_(std::max<std::uint32_t>(frames, 2)), state_(std::make_shared<State>(delay, std::move(clock))) {}

std::shared_ptr<const void> FrameBudget::take(std::uint64_t bytes) {
  const auto at = state_->now();
  std::lock_guard lock(state_->mutex);
  state_->expire(at);
  const std::uint64_t limit = std::max(bytes_, bytes > UINT64_MAX / frames_ ? UINT64_MAX : frames_ * bytes);
  const std::uint64_t held = state_->alive + state_->waiting;
  if (held > limit || bytes > limit - held) {
    ++state_->refused;
    return nullptr;
  }
  state_->alive += bytes;
  return std::make_shared<const Hold>(state_, bytes);
}

std::uint64_t FrameBudget::held() const {
  const auto at = state_->now();
  std::lock_guard lock(state_->mutex);
  state_->expire(at);
  return state_->alive + state_->waiting;
}

std::uint64_t FrameBudget::refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

LeftOutPictures::Stretch LeftOutPictures::stretch_of(const Open& open) const {
  return Stretch{open.left_out, open.pictures - open.kept_since,
                 static_cast<double>(open.last - open.first) / 1e9};
}

LeftOutPictures::Note LeftOutPictures::note(tavmir_time::Time at, bool kept) {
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
  if (!open_) open_ = Open{nanos, nanos, 0, 0, 0, false};
  open_->last = std::max(open_->last, nanos);
  ++open_->left_out;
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
