#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_store/store/project/media/transcription/weighted_split.hpp"

namespace weighted_split_test {

using namespace tavmir_store::store::project::media::transcription;
using ::testing::ElementsAre;

std::vector<std::string> split(std::string_view text, std::vector<double> durations) {
  return weighted_split(text, durations);
}

std::string error_of(std::string_view text, std::vector<double> durations) {
  try {
    split(text, durations);
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "(no error)";
}

TEST(WeightedSplit, Examples) {
  EXPECT_THAT(split("one two three four", {1, 1, 1}), ElementsAre("one two", "three", "four"));
  EXPECT_THAT(split("a b c d e", {1, 3}), ElementsAre("a b", "c d e"));
  // Not the largest remainder: the tenth word goes to the third piece.
  EXPECT_THAT(split("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", {1.2, 3.4, 0.7}),
              ElementsAre("w1 w2", "w3 w4 w5 w6 w7 w8", "w9 w10"));
  // 0.1 + 0.2 + 0.3 is 0.6000000000000001: shares 1, 2, 2 and the sixth word to the first.
  EXPECT_THAT(split("a b c d e f", {0.1, 0.2, 0.3}), ElementsAre("a b", "c d", "e f"));
  EXPECT_THAT(split("a b c", {0, 1}), ElementsAre("", "a b c"));
  EXPECT_THAT(split("", {1, 2}), ElementsAre("", ""));
  EXPECT_THAT(split(" \t\n ", {1, 2}), ElementsAre("", ""));
  EXPECT_THAT(split("a b c", {1, 1, 1, 1, 1}), ElementsAre("a", "b", "c", "", ""));
}

TEST(WeightedSplit, WhiteSpace) {
  // One duration: the text as it is, whatever the duration.
  EXPECT_THAT(split("  two  spaces ", {2.5}), ElementsAre("  two  spaces "));
  EXPECT_THAT(split("  two  spaces ", {0}), ElementsAre("  two  spaces "));
  // Otherwise every piece is normalised; non-ASCII white space separates words too.
  EXPECT_THAT(split("  a,\u00A0b\nc\u3000\u3000d  ", {1, 1}), ElementsAre("a, b", "c d"));
}

TEST(WeightedSplit, Failures) {
  EXPECT_EQ(error_of("a b", {}), "No durations provided");
  EXPECT_EQ(error_of("a b", {0, 0}), "Total duration is 0");
  EXPECT_EQ(error_of("a b", {0.0, -0.0}), "Total duration is 0");
}

TEST(WeightedSplit, OddWeights) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // A sum that is not a number passes; every score is then not a number: the first wins.
  EXPECT_THAT(split("a b c", {nan, 1}), ElementsAre("a b c", ""));
  // inf / (inf + 1) is not a number, so the finite weight wins every word.
  EXPECT_THAT(split("a b c", {inf, 1}), ElementsAre("", "a b c"));
  // Negative weights may hand out more words than there are: later pieces get what is left.
  EXPECT_THAT(split("a b c", {-1, 2}), ElementsAre("", "a b c"));
  EXPECT_THAT(split("a b c", {3, -1}), ElementsAre("a b c", ""));
  EXPECT_THAT(split("a b c d", {2, 2, -3}), ElementsAre("a b c d", "", ""));
}

// Non-negative weights: every word lands in exactly one piece, in order, and no piece gets
// more than one word above its proportional share.
TEST(WeightedSplit, KeepsEveryWordInOrder) {
  std::mt19937 random(3);
  for (int round = 0; round < 500; ++round) {
    const int word_count = std::uniform_int_distribution<int>(0, 40)(random);
    std::string text;
    std::vector<std::string> words;
    for (int i = 0; i < word_count; ++i) {
      words.push_back("w" + std::to_string(i));
      text += (i % 3 == 0 ? "  " : " ") + words.back();
    }
    std::vector<double> durations(std::uniform_int_distribution<int>(2, 6)(random));
    double total = 0;
    for (double& d : durations) {
      d = std::uniform_int_distribution<int>(0, 4)(random) == 0 ? 0.0
                                                                : std::uniform_real_distribution<double>(0.01, 30)(random);
      total += d;
    }
    if (total == 0) continue;
    const auto pieces = weighted_split(text, durations);
    ASSERT_EQ(pieces.size(), durations.size());
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::size_t count = 0;
      std::string_view rest = pieces[i];
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        seen.emplace_back(rest.substr(0, space));
        ++count;
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
      EXPECT_LE(static_cast<double>(count), durations[i] / total * word_count + 1.0 + 1e-9);
    }
    EXPECT_EQ(seen, words);
  }
}

}  // namespace weighted_split_test
