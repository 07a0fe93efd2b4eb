/*
 * Limits how often one cause is logged. admit() returns nothing while the cause is to stay quiet,
 * otherwise the number of calls held back since the last admitted one, which suffix() turns into
 * text.
 */
#include "tavmir_log/repeats.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavmir_log {
namespace {

// Causes are few (a source, a stream); a stranger flood of them is bounded all the same.
constexpr std::size_t kMaxCauses = 256;

}  // namespace

RepeatLimiter::RepeatLimiter(std::chrono::steady_clock::duration interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

RepeatLimiter::Instant RepeatLimiter::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

std::optional<std::uint64_t> RepeatLimiter::admit(std::string_view cause) {
  const Instant at = now();
  auto found = causes_.find(std::string(cause));
  if (found == causes_.end()) {
    if (causes_.size() >= kMaxCauses) {
      // Causes whose interval has passed go first. If 256 are still left, all are dropped, and
      // their counts with them.
      std::erase_if(causes_, [&](const auto& entry) { return at - entry.second.logged >= interval_; });
      if (causes_.size() >= kMaxCauses) causes_.clear();
    }
    causes_.emplace(std::string(cause), Cause{at, 0});
    return 0;
  }
  Cause& known = found->second;
  if (at - known.logged < interval_) {
    ++known.left_out;
    return std::nullopt;
  }
  // Three calls held back return 3 here, and the count restarts at 0.
  const std::uint64_t left_out = std::exchange(known.left_out, 0);
  known.logged = at;
  return left_out;
}

std::string RepeatLimiter::suffix(std::uint64_t left_out) {
  if (left_out == 0) return {};
  return fmt::format(" ({} more left out of the log)", left_out);
}

}  // namespace tavmir_log
