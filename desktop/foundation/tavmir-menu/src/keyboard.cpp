#include "tavmir_menu/keyboard.hpp"

#include <algorithm>
#include <array>

namespace tavmir_menu {

namespace {

constexpr std::array<std::string_view, kKeyCodeCount> kNames = {
#define TAVMIR_MENU_KEY_NAME(name) #name,
    TAVMIR_MENU_KEY_CODES(TAVMIR_MENU_KEY_NAME)
#undef TAVMIR_MENU_KEY_NAME
};

struct Alias {
  std::string_view text;
  KeyCode key;
};

// Older names that still parse; they are never written.
constexpr std::array<Alias, 6> kLegacy = {{
    {"OSLeft", KeyCode::MetaLeft},
    {"OSRight", KeyCode::MetaRight},
    {"VolumeDown", KeyCode::AudioVolumeDown},
    {"VolumeMute", KeyCode::AudioVolumeMute},
    {"VolumeUp", KeyCode::AudioVolumeUp},
    {"LaunchMediaPlayer", KeyCode::MediaSelect},
}};

constexpr std::size_t kShortest = 2;
constexpr std::size_t kLongest = 20;
constexpr std::size_t kEntries = kKeyCodeCount + kLegacy.size();

// Every accepted text grouped by length, so that a lookup compares only texts of the
// input's length.
struct ByLength {
  std::array<Alias, kEntries> entries{};
  std::array<std::uint16_t, kLongest + 2> start{};
};

constexpr ByLength by_length() {
  std::array<Alias, kEntries> all{};
  for (std::size_t i = 0; i < kKeyCodeCount; ++i) all[i] = {kNames[i], static_cast<KeyCode>(i)};
  for (std::size_t i = 0; i < kLegacy.size(); ++i) all[kKeyCodeCount + i] = kLegacy[i];
  ByLength out;
  std::size_t n = 0;
  for (std::size_t len = 0; len <= kLongest; ++len) {
    out.start[len] = static_cast<std::uint16_t>(n);
    for (const auto& a : all)
      if (a.text.size() == len) out.entries[n++] = a;
  }
  out.start[kLongest + 1] = static_cast<std::uint16_t>(n);
  return out;
}

constexpr ByLength kByLength = by_length();
static_assert(kByLength.start[kLongest + 1] == kEntries, "a key name is outside 2 to 20 bytes");
static_assert(kByLength.start[kShortest] == 0, "a key name is shorter than 2 bytes");

}  // namespace

std::string_view name(KeyCode key) {
  const auto i = static_cast<std::size_t>(key);
  return i < kNames.size() ? kNames[i] : std::string_view("Unidentified");
}

std::optional<KeyCode> try_parse_key_code(std::string_view text) {
  if (text.size() < kShortest || text.size() > kLongest) return std::nullopt;
  for (std::size_t i = kByLength.start[text.size()]; i < kByLength.start[text.size() + 1]; ++i) {
    if (kByLength.entries[i].text == text) return kByLength.entries[i].key;
  }
  return std::nullopt;
}

KeyCode parse_key_code(std::string_view text) {
  if (auto key = try_parse_key_code(text)) return *key;
  throw UnrecognizedCode();
}

}  // namespace tavmir_menu
