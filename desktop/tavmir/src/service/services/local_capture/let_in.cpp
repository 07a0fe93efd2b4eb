#include "service/services/local_capture/let_in.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace tavmir::service::services::local_capture {

std::function<bool()> waits_too_long(const std::shared_ptr<const record::PictureBacklog>& backlog) {
  using Instant = std::chrono::steady_clock::time_point;
  struct LetIn {
    std::deque<Instant> on_the_way;
    std::uint64_t queued = 0;  // the backlog's count when last looked at
    std::optional<Instant> last_in, last_ask;
    std::chrono::nanoseconds asks{0};  // the mean time between the source's asks
  };
  // Shared by the copies the capture makes of the rule.
  auto let_in = std::make_shared<LetIn>();
  return [weak = std::weak_ptr<const record::PictureBacklog>(backlog), let_in] {
    const auto held = weak.lock();
    if (!held) return false;
    const auto now = held->now();
    auto& in = *let_in;
    if (in.last_ask) {
      const auto one = now - *in.last_ask;
      in.asks = in.asks.count() == 0 ? one : (in.asks * 3 + one) / 4;
    }
    in.last_ask = now;
    for (const auto queued = held->queued_so_far(); in.queued < queued; ++in.queued) {
      if (!in.on_the_way.empty()) in.on_the_way.pop_front();
    }
    while (!in.on_the_way.empty() && now - in.on_the_way.front() > kOnTheWay) in.on_the_way.pop_front();
    const auto waiting = held->waiting();
    // Before the encoder is past its first picture, one more waits at most (those on their way
    // counted), let in kLongestHole after the first: a first picture that costs it much more
    // than the others (its codec opening, an 8K key picture) left a run behind it, and a hole
    // while the run was encoded; one let in at once, a hole of the first one's whole cost.
    if (!held->past_the_first()) {
      if (waiting + in.on_the_way.size() >= 1) return true;
      if (in.last_in && now - *in.last_in < kLongestHole) return true;
    }
    const auto cost = held->time_a_picture();
    const auto usual = held->time_a_usual_picture();
    const bool overdue = in.last_in && now - *in.last_in >= kLongestHole && usual && *usual < kLongestHole;
    if (waiting >= kBehindPictures + (overdue ? 1 : 0)) return true;
    if (!overdue) {
      const auto wait = held->wait();
      if (wait && *wait > kMostWait) return true;
      if (cost && *cost > in.asks) {
        // Behind a picture that costs more than half kMostWait, a second waiting would wait
        // past it, and keep the next ones out while it did: one waits.
        if (waiting + in.on_the_way.size() >= (*cost * 2 > kMostWait ? 1u : kBehindPictures)) return true;
        if (in.last_in && now - *in.last_in < *cost / 2) return true;
      }
    }
    in.last_in = now;
    in.on_the_way.push_back(now);
    return false;
  };
}

}  // namespace tavmir::service::services::local_capture
