#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tavmir_base/error.hpp"
#include "tavmir_store/store/project/media/transcription/weighted_split.hpp"
#include "tavmir_rich_text/text/unicode.hpp"

namespace text = tavmir_rich_text::text;

namespace tavmir_store::store::project::media::transcription {

namespace {

// Truncation toward zero into a count: negative and not-a-number give 0, too large values
// the largest count.
std::uint64_t to_count(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::vector<std::string> weighted_split(std::string_view text, std::span<const double> durations) {
  if (durations.size() == 1) return {std::string(text)};
  if (durations.empty()) throw tavmir::Error("No durations provided");

  double total = 0.0;
  for (const double d : durations) total += d;
  if (total == 0.0) throw tavmir::Error("Total duration is 0");

  const auto words = text::split_words(text);
  const auto word_count = static_cast<std::uint64_t>(words.size());

  std::vector<std::uint64_t> counts(durations.size());
  std::uint64_t assigned = 0;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    counts[i] = to_count((durations[i] / total) * static_cast<double>(word_count));
    assigned = saturating_sum(assigned, counts[i]);
  }

  // The words left over go one at a time to the piece whose share of the weight most
  // exceeds its share of the words so far; a tie goes to the earlier piece.
  while (assigned < word_count) {
    const double so_far = static_cast<double>(assigned);
    std::size_t winner = 0;
    double best = 0.0;
    bool found = false;
    for (std::size_t i = 0; i < durations.size(); ++i) {
      const double score = durations[i] / (total + 1.0) - static_cast<double>(counts[i]) / (so_far + 1.0);
      if (std::isnan(score)) continue;
      if (!found || score > best) {
        winner = i;
        best = score;
        found = true;
      }
    }
    ++counts[winner];
    ++assigned;
  }

  // Negative weights can hand out more words than there are: later pieces then get what
  // is left, possibly nothing.
  std::vector<std::string> pieces;
  pieces.reserve(durations.size());
  std::size_t next = 0;
  for (const std::uint64_t count : counts) {
    std::string piece;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, words.size() - next));
    for (std::size_t k = 0; k < take; ++k) {
      if (k > 0) piece += ' ';
      piece += words[next + k];
    }
    next += take;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace tavmir_store::store::project::media::transcription
