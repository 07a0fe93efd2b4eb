#pragma once

// Lines logged again and again for one cause (a sample skipped on every packet while a
// disk is full, a stamp repaired on every picture) are limited: the first line of a cause
// is logged, then at most one per interval, each telling how many were left out since the
// last one. One owner uses a limiter from one thread at a time.
//
//   if (auto left_out = repeats.admit(id)) {
//     tavmir_log::warn(target, "Skipped audio sample for source {}{}", id, RepeatLimiter::suffix(*left_out));
//   }

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavmir_log {

class RepeatLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // The monotonic clock unless one is given (tests).
  using Clock = std::function<Instant()>;
  static constexpr std::chrono::seconds kInterval{5};

  explicit RepeatLimiter(std::chrono::steady_clock::duration interval = kInterval, Clock clock = {});

  // Whether a line of `cause` is logged now: the number of its lines left out since the
  // last one logged (0 for its first), or none while it is left out.
  std::optional<std::uint64_t> admit(std::string_view cause);

  // What a logged line adds: " (<n> more left out of the log)", or nothing for 0.
  static std::string suffix(std::uint64_t left_out);

 private:
  struct Cause {
    Instant logged;
    std::uint64_t left_out = 0;
  };
  Instant now() const;

  std::chrono::steady_clock::duration interval_;
  Clock clock_;
  std::unordered_map<std::string, Cause> causes_;
};

}  // namespace tavmir_log
