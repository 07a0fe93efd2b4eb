/*
 * Builds text keys that sort between two neighbouring keys, so an item can be placed in a list
 * without renumbering the others. Both neighbours are decoded to code points and compared position
 * by position until a character fits between them; that midpoint, encoded back to UTF-8, is
 * followed by random characters. The LSeq methods turn their pointers into optional texts and take
 * the same path, a null pointer meaning an open end. A separate function reports a failed
 * placement by logging the list and throwing.
 */
#include "tavmir_store_core/sequence_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_store_core::sequence {

namespace {

constexpr std::string_view kTarget = "tavmir_store_core::sequence";

// UTF-8 to code points; each ill-formed sequence becomes U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  // A sequence of one to four bytes gives one code point, so the byte count is enough room.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = tavmir::utf8::detail::sequence_length(text, i);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      i += tavmir::utf8::detail::invalid_length(text, i);
      continue;
    }
    // The cast through unsigned char matters where char is signed: 0xC3 would otherwise widen to
    // 0xFFFFFFC3 and spoil the shifts.
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    switch (n) {
      case 1:
        out.push_back(byte(0));
        break;
      case 2:
        // For C3 A9 this is (0x03 << 6) | 0x29 = 0xE9, which is é.
        out.push_back(((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F));
        break;
      case 3:
        out.push_back(((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
        break;
      default:
        out.push_back(((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                      (byte(3) & 0x3F));
        break;
    }
    i += n;
  }
  return out;
}

// Appends one code point as UTF-8, the reverse of decode(). It does not check for surrogates,
// which is why middle() must not return one.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

// A character strictly between `low` and `high` (which differ by two or more), near their
// middle and never a surrogate; none when only surrogates lie between them.
std::optional<char32_t> middle(char32_t low, char32_t high) {
  // Rounds down: between '!' (33) and '~' (126) it gives 33 + 46 = 79, 'O'. The subtraction is
  // unsigned, so `high` must be the greater.
  const char32_t m = low + (high - low) / 2;
  if (m < kSurrogateFirst || m > kSurrogateLast) return m;
  // Steps to the nearest character outside the surrogates that still lies inside the bounds.
  // Between U+C000 and U+F000 the middle is U+D800, so U+D7FF is returned.
  if (low < kSurrogateFirst - 1) return kSurrogateFirst - 1;
  if (kSurrogateLast + 1 < high) return kSurrogateLast + 1;
  return std::nullopt;
}

std::string debug_option(std::optional<std::string_view> id) {
  if (!id) return "None";
  return "Some(" + tavmir::utf8::debug_quoted(*id) + ")";
}

// One generator per thread, seeded on that thread's first call, so drawing needs no lock.
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

std::string midpoint_text(std::optional<std::string_view> previous, std::optional<std::string_view> next) {
  // A missing bound becomes one filler character. A bound that is present but empty decodes to
  // nothing and gets the same filler from the resize below, unless both are empty: then n is 0 and
  // the result is "O".
  std::u32string lower = previous ? decode(*previous) : std::u32string(1, U'!');
  std::u32string upper = next ? decode(*next) : std::u32string(1, U'~');
  const std::size_t n = std::max(lower.size(), upper.size());
  lower.resize(n, U'!');
  upper.resize(n, U'~');

  std::string result;
  result.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t low = lower[i];
    const char32_t high = upper[i];
    // The order test comes first because the unsigned difference would wrap to a huge value when
    // `low` is above `high`.
    if (high > low && high - low >= 2) {
      if (const auto m = middle(low, high)) {
        encode(*m, result);
        return result;
      }
    }
    // Equal, one apart, or a lower bound above the upper one here: keep the lower character
    // and look at the next position.
    encode(low, result);
  }
  // No position had room, so the result is the padded lower bound plus one character, which sorts
  // after the lower bound: "a" and "b" give "aO". For equal bounds it sorts after both: "k" and
  // "k" give "kO".
  result.push_back('O');
  return result;
}

std::string random_suffix() {
  std::uniform_int_distribution<int> draw(kFirstKeyChar, kLastKeyChar);
  auto& generator = thread_generator();
  std::string suffix(kSuffixLength, ' ');
  for (char& c : suffix) c = static_cast<char>(draw(generator));
  return suffix;
}

// The suffix goes last, so the midpoint decides the place and two keys made for the same gap are
// still unlikely to be equal.
std::string key_between(std::optional<std::string_view> previous, std::optional<std::string_view> next) {
  std::string key = midpoint_text(previous, next);
  key += random_suffix();
  return key;
}

namespace {

// The view borrows the key's text, so the key must outlive its use.
std::optional<std::string_view> text_of(const LSeq* key) {
  if (key == nullptr) return std::nullopt;
  return std::string_view(key->value);
}

}  // namespace

LSeq LSeq::between(const LSeq* previous, const LSeq* next) {
  return LSeq{key_between(text_of(previous), text_of(next))};
}

LSeq LSeq::first() { return between(nullptr, nullptr); }

// Moves this key forward as well as returning the new one, so repeated calls keep climbing.
LSeq LSeq::after() {
  LSeq next = between(this, nullptr);
  *this = next;
  return next;
}

std::string LSeq::midpoint(const LSeq* previous, const LSeq* next) {
  return midpoint_text(text_of(previous), text_of(next));
}

namespace detail {

// Ends by throwing on every call. The two ids are printed quoted, so that an absent one reads
// differently from an empty one; the listed ids are printed as they are.
void fail_assign(std::optional<std::string_view> previous_id, std::optional<std::string_view> following_id,
                 const std::vector<std::string_view>& ordered_ids) {
  tavmir_log::warn(kTarget, "Unable to generate lseq for sequence, dumping items information:");
  tavmir_log::warn(kTarget, " Previous ID: {}", debug_option(previous_id));
  tavmir_log::warn(kTarget, " Following ID: {}", debug_option(following_id));
  tavmir_log::warn(kTarget, " Items:");
  for (std::size_t i = 0; i < ordered_ids.size(); ++i) tavmir_log::warn(kTarget, "  - {}: {}", i, ordered_ids[i]);
  throw tavmir::Error("Unable to generate lseq for sequence");
}

}  // namespace detail

}  // namespace tavmir_store_core::sequence
