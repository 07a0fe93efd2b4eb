/*
 * Checks that key names and key codes convert both ways, that some older names are accepted as
 * input only, and that parsing takes exact whole names.
 */
#include "tavmir_menu/keyboard.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavmir_menu {
namespace keyboard_test {

TEST(KeyCodes, EveryNameParsesToItsKeyAndBack) {
  std::set<std::string_view> seen;
  // Relies on the enum values running from 0 without gaps. The set stores views, so the names must
  // outlive the loop; a failed insert means two keys share a name.
  for (std::size_t i = 0; i < kKeyCodeCount; ++i) {
    const auto key = static_cast<KeyCode>(i);
    const auto text = name(key);
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_GE(text.size(), 2u);
    EXPECT_LE(text.size(), 20u);
    EXPECT_EQ(parse_key_code(text), key) << text;
  }
  EXPECT_EQ(seen.size(), 215u);
  EXPECT_EQ(name(KeyCode::ZoomToggle), "ZoomToggle");
  EXPECT_EQ(name(KeyCode::Backquote), "Backquote");
}

TEST(KeyCodes, LegacyNamesParseButAreNeverWritten) {
  const std::pair<const char*, KeyCode> legacy[] = {
      {"OSLeft", KeyCode::MetaLeft},         {"OSRight", KeyCode::MetaRight},
      {"VolumeDown", KeyCode::AudioVolumeDown}, {"VolumeMute", KeyCode::AudioVolumeMute},
      {"VolumeUp", KeyCode::AudioVolumeUp},  {"LaunchMediaPlayer", KeyCode::MediaSelect},
  };
  for (const auto& [text, key] : legacy) EXPECT_EQ(parse_key_code(text), key) << text;
  // Writing back an old name gives the current one, so a round trip normalises it.
  EXPECT_EQ(name(parse_key_code("OSRight")), "MetaRight");
  EXPECT_EQ(parse_key_code("LaunchMediaPlayer"), parse_key_code("MediaSelect"));
}

TEST(KeyCodes, OnlyExactWholeNamesParse) {
  for (const char* good : {"F1", "F9", "Fn", "F35", "NumpadMemorySubtract", "KeyboardLayoutSelect",
                           "MicrophoneMuteToggle", "Super", "Unidentified"})
    EXPECT_TRUE(try_parse_key_code(good)) << good;
  // Near misses: wrong case, stray spaces, bare prefixes, numbers outside the range and trailing
  // characters.
  for (const char* bad : {"", "keya", "KEYA", " KeyA", "KeyA ", "Numpad", "Key", "F36", "F0", "F", "OSleft",
                          "NumpadMemorySubtractX", "Key\0A"})
    EXPECT_FALSE(try_parse_key_code(bad)) << bad;
  // The throwing parser reports a bad name with an exception, where the try variant returns an
  // empty result.
  try {
    parse_key_code("Shift");
    ADD_FAILURE() << "parsed";
  } catch (const UnrecognizedCode& e) {
    EXPECT_STREQ(e.what(), "Unrecognized code");
  }
}

}  // namespace keyboard_test
}  // namespace tavmir_menu
