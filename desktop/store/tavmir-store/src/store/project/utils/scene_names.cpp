#include "tavmir_store/store/project/utils/scene_names.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavmir_base/utf8.hpp"
#include "tavmir_rich_text/text/unicode.hpp"

namespace text = tavmir_rich_text::text;

namespace tavmir_store::store::project::utils::scene_names {

namespace {

// ASCII digits only, with at most one leading sign; the whole text must be read.
std::optional<std::int32_t> read_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (error != std::errc{}) return std::nullopt;  // beyond 64 bits, so beyond 32 as well
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (!std::in_range<std::int32_t>(value)) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

struct Stem {
  std::string base;
  std::int64_t start = 1;
};

// The name up to its last run of numeric characters, and that run's value (1 when it does
// not read as a signed 32-bit number). A name without a numeric character is its own stem
// followed by a space.
Stem stem_of(std::string_view name) {
  const std::string_view trimmed = tavmir::utf8::trim(name);
  const auto chars = text::characters(trimmed);
  auto last = std::find_if(chars.rbegin(), chars.rend(), [](const text::Character& c) {
    return text::is_numeric(c.code_point);
  });
  if (last == chars.rend()) return {std::string(trimmed) + " ", 1};
  const std::size_t run_end = last->offset + last->length;
  auto first = last;
  while (std::next(first) != chars.rend() && text::is_numeric(std::next(first)->code_point)) ++first;
  const std::size_t run_start = first->offset;
  const auto number = read_i32(trimmed.substr(run_start, run_end - run_start));
  return {std::string(trimmed.substr(0, run_start)), number.value_or(1)};
}

}  // namespace

std::optional<std::int32_t> scene_name_number(std::string_view base, std::string_view existing) {
  if (!existing.starts_with(tavmir::utf8::trim(base))) return std::nullopt;
  const auto words = text::split_words(existing);
  if (words.empty()) return std::nullopt;
  return read_i32(words.back());
}

std::string unique_scene_name(std::optional<std::string_view> name, std::span<const std::string> existing) {
  const Stem stem = name ? stem_of(*name) : Stem{"Scene", 1};

  std::optional<std::int64_t> highest;
  for (const std::string& other : existing) {
    if (const auto number = scene_name_number(stem.base, other)) {
      highest = std::max<std::int64_t>(highest.value_or(*number), *number);
    }
  }
  // 64 bits: one above the largest 32-bit number still counts up.
  std::int64_t number = std::max(highest.value_or(1), stem.start) + 1;

  auto name_with = [&](std::int64_t n) {
    if (name) return stem.base + std::to_string(n);
    return std::string(tavmir::utf8::trim(stem.base)) + " " + std::to_string(n);
  };
  // The count of the existing names only looks at their last word, so "A1" can number its
  // successor "A2" while a scene "A2" exists: go on to the first free number.
  const std::unordered_set<std::string_view> taken(existing.begin(), existing.end());
  std::string result = name_with(number);
  while (taken.contains(result)) result = name_with(++number);
  return result;
}

}  // namespace tavmir_store::store::project::utils::scene_names
