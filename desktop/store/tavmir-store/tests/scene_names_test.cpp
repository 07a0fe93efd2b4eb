#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tavmir_store/store/project/utils/scene_names.hpp"

namespace scene_names_test {

using namespace tavmir_store::store::project::utils::scene_names;

struct Case {
  std::optional<std::string> name;
  std::vector<std::string> existing;
  std::string expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::optional<std::string_view> name =
        c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
    EXPECT_EQ(unique_scene_name(name, c.existing), c.expected) << "name: " << c.name.value_or("(none)");
  }
}

TEST(UniqueSceneName, Examples) {
  check({
      {std::nullopt, {}, "Scene 2"},
      {std::nullopt, {"Scene 2", "Scene 7"}, "Scene 8"},
      {std::nullopt, {"Scene", "Scene +4"}, "Scene 5"},
      {"Intro", {"Intro"}, "Intro 2"},
      {"Scene 3", {"Scene 3", "Scene 5"}, "Scene 6"},
      {"Scene3", {"Scene3"}, "Scene4"},
      {"Scene 007", {"Scene 007"}, "Scene 8"},
      {"Take 2 (final)", {"Take 2 (final)"}, "Take 3"},
      {"Scene 2", {"Scene 2", "Scenery 9"}, "Scene 10"},
      {"  Outro  ", {"  Outro  "}, "Outro 2"},
      {"2024", {"2024", "Scene 3"}, "2025"},
  });
}

TEST(UniqueSceneName, EdgeCases) {
  check({
      // An empty or blank name: the base is one space and every numbered name counts.
      {"", {"Scene 4"}, " 5"},
      {"   ", {}, " 2"},
      // Case-sensitive prefix matching.
      {"intro 4", {"Intro 9", "intro 4"}, "intro 5"},
      {std::nullopt, {"scene 3"}, "Scene 2"},
      // Negative numbers count as they read.
      {"Scene 1", {"Scene -5", "Scene 1"}, "Scene 2"},
      {"Scene 1", {"Scene -5"}, "Scene 2"},
      // Too large for 32 bits: starting number 1, and such a name does not count.
      {"Scene 99999999999", {"Scene 99999999999"}, "Scene 2"},
      {"Scene 2147483648", {}, "Scene 2"},
      // Signs: one leading sign only.
      {std::nullopt, {"Scene +-5", "Scene ++5", "Scene -", "Scene 3x"}, "Scene 2"},
      {std::nullopt, {"Scene -0", "Scene +0"}, "Scene 2"},
  });
}

TEST(UniqueSceneName, NonAsciiText) {
  check({
      // A superscript two is numeric but not a decimal: the starting number is 1.
      {"Scene \u00B2", {"Scene \u00B2"}, "Scene 2"},
      // Arabic-Indic three (Nd), Roman numeral four (Nl) and a circled five (No) are numbers
      // of the stem but do not read as one; existing names with them do not count.
      {"Szene \u0663", {"Szene \u0663", "Szene \u0664"}, "Szene 2"},
      {"Akt \u2163", {}, "Akt 2"},
      {"Teil \u2464", {}, "Teil 2"},
      // A numeric run may mix them: the whole run leaves the base.
      {"Part 1\u0663", {}, "Part 2"},
      // A letter right before the number stays in the base.
      {"Caf\u00E95", {"Caf\u00E95"}, "Caf\u00E96"},
      {"\u0421\u0446\u0435\u043D\u0430 7", {"\u0421\u0446\u0435\u043D\u0430 7"}, "\u0421\u0446\u0435\u043D\u0430 8"},
      {"\u5834\u9762", {}, "\u5834\u9762 2"},
      // Non-ASCII white space: trimmed off the name, and it separates the last word.
      {"\u3000Intro\u00A0", {"Intro\u30007", "Intro\u20034"}, "Intro 8"},
      {"Intro\u30003", {"Intro\u30003"}, "Intro\u30004"},
      {"Intro\u2028" "9", {}, "Intro\u2028" "10"},
      // Zero-width space (U+200B) is not White_Space: "Intro\u200B5" is one word.
      {"Intro", {"Intro\u200B5"}, "Intro 2"},
      // Ill-formed bytes are neither white space nor numeric.
      {"Scene\xFF" "3", {"Scene\xFF" "3"}, "Scene\xFF" "4"},
  });
}

// The fixes over the plain rules: the number never overflows, and the result is never the
// name of an existing scene.
TEST(UniqueSceneName, NeverReturnsAnExistingName) {
  check({
      // The count sees only the last word, so "A2" is not counted; the next free is A3.
      {"A1", {"A1", "A2"}, "A3"},
      {"A1", {"A1", "A2", "A3", "A5"}, "A4"},
      {std::nullopt, {"Scene 2147483647"}, "Scene 2147483648"},
      {"Scene 2147483647", {"Scene 2147483647"}, "Scene 2147483648"},
      {"Scene 2147483647", {"Scene 2147483647", "Scene 2147483648"}, "Scene 2147483649"},
      // A name whose number no longer reads as 32 bits still gets a free successor.
      {"Scene 2147483648", {"Scene 2147483647", "Scene 2147483648"}, "Scene 2147483649"},
  });
}

TEST(SceneNameNumber, CountsTheLastWordUnderTheTrimmedBase) {
  EXPECT_EQ(scene_name_number("Scene ", "Scene 12"), 12);
  EXPECT_EQ(scene_name_number("Scene ", "Scenery 9"), 9);
  EXPECT_EQ(scene_name_number("Scene ", "Scene twelve"), std::nullopt);
  EXPECT_EQ(scene_name_number("Scene ", " Scene 12"), std::nullopt);
  EXPECT_EQ(scene_name_number(" ", " Scene 12 "), 12);
  EXPECT_EQ(scene_name_number("", "   "), std::nullopt);
  EXPECT_EQ(scene_name_number("", "-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(scene_name_number("", "2147483647"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(scene_name_number("", "2147483648"), std::nullopt);
}

}  // namespace scene_names_test
