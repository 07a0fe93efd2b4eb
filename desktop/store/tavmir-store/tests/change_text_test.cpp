#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <random>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_store/store/project/media/transcription/change_text.hpp"

namespace change_text_test {

using namespace tavmir_store;
using tavmir_store::store::project::media::transcription::change_text;
using tavmir_interval_utils::Ticks;

struct Token {
  std::string text;
  double start;
  double end;
};

Transcription transcription_of(const std::vector<std::vector<Token>>& segments) {
  Transcription t;
  for (const auto& tokens : segments) {
    auto& segment = t.segments.emplace_back();
    for (const auto& token : tokens) segment.tokens.push_back({token.text, token.start, token.end});
  }
  return t;
}

// "text start-end" per token, segment by segment; times to three decimals.
std::vector<std::vector<std::string>> view(const Transcription& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& segment : t.segments) {
    auto& tokens = out.emplace_back();
    for (const auto& token : segment.tokens) tokens.push_back(fmt::format("{} {:.3f}-{:.3f}", token.text, token.start, token.end));
  }
  return out;
}

std::string error_of(const std::string& text, const Transcription& t, Ticks start, Ticks end) {
  try {
    change_text(text, t, start, end);
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "(no error)";
}

using View = std::vector<std::vector<std::string>>;

const Transcription kHelloWorld = transcription_of({{{"Hello", 0.0, 0.4}, {"big", 0.4, 0.7}, {"world", 0.7, 1.2}}});

TEST(ChangeText, ReplacesTheTokensInsideTheRange) {
  // Two tokens, three words: the words share 0.4 to 1.2 evenly.
  EXPECT_EQ(view(change_text("small planet earth", kHelloWorld, 4000, 12000)),
            (View{{"Hello 0.000-0.400", "small 0.400-0.667", "planet 0.667-0.933", "earth 0.933-1.200"}}));
  // As many words as tokens: each word takes a token's times.
  EXPECT_EQ(view(change_text("  tiny \n\u00A0 globe  ", kHelloWorld, 4000, 12000)),
            (View{{"Hello 0.000-0.400", "tiny 0.400-0.700", "globe 0.700-1.200"}}));
  // No words: the edit only deletes.
  EXPECT_EQ(view(change_text(" \t ", kHelloWorld, 4000, 12000)), (View{{"Hello 0.000-0.400"}}));
  EXPECT_EQ(view(change_text("", kHelloWorld, 0, 12000)), (View{{}}));
  // Punctuation stays with its word.
  EXPECT_EQ(view(change_text("Hi, you", kHelloWorld, 0, 4000)),
            (View{{"Hi, 0.000-0.200", "you 0.200-0.400", "big 0.400-0.700", "world 0.700-1.200"}}));
  // The input stays as it was.
  EXPECT_EQ(kHelloWorld.segments[0].tokens.size(), 3u);
}

TEST(ChangeText, RangeBoundsAreInclusiveAndCompareAsTicks) {
  EXPECT_EQ(view(change_text("x", kHelloWorld, 4000, 7000)),
            (View{{"Hello 0.000-0.400", "x 0.400-0.700", "world 0.700-1.200"}}));
  // One tick short at either end: the token stays, and nothing else is inside.
  EXPECT_EQ(error_of("x", kHelloWorld, 4001, 7000), "Unable to find transcription injection point");
  EXPECT_EQ(error_of("x", kHelloWorld, 4000, 6999), "Unable to find transcription injection point");
  // 0.39996 s rounds to tick 4000.
  const Transcription rounded = transcription_of({{{"a", 0.0, 0.39996}, {"b", 0.39996, 0.70004}}});
  EXPECT_EQ(view(change_text("x", rounded, 4000, 7000)), (View{{"a 0.000-0.400", "x 0.400-0.700"}}));
}

TEST(ChangeText, NoTokenInsideTheRange) {
  // Between two tokens, beyond the last one, inside a single long token.
  EXPECT_EQ(error_of("x", kHelloWorld, 4100, 6900), "Unable to find transcription injection point");
  EXPECT_EQ(error_of("x", kHelloWorld, 13000, 20000), "Unable to find transcription injection point");
  EXPECT_EQ(error_of("x", kHelloWorld, 8000, 11000), "Unable to find transcription injection point");
  EXPECT_EQ(error_of("x", Transcription{}, 0, 100000), "Unable to find transcription injection point");
}

TEST(ChangeText, TokensFromSeveralSegments) {
  const Transcription t = transcription_of({{{"one", 0, 1}, {"two", 1, 2}}, {{"three", 2, 3}}, {{"four", 3, 4}}});
  EXPECT_EQ(view(change_text("uno dos tres", t, 10000, 40000)),
            (View{{"one 0.000-1.000", "uno 1.000-2.000", "dos 2.000-3.000", "tres 3.000-4.000"}, {}, {}}));
  EXPECT_EQ(view(change_text("a b", t, 10000, 30000)),
            (View{{"one 0.000-1.000", "a 1.000-2.000", "b 2.000-3.000"}, {}, {"four 3.000-4.000"}}));
}

TEST(ChangeText, OverlappingTokens) {
  // B overlaps the range and stays; the new words stand where A stood, before B.
  const Transcription t = transcription_of({{{"A", 1.0, 1.5}, {"B", 1.4, 2.6}, {"C", 2.0, 2.5}}});
  EXPECT_EQ(view(change_text("x y", t, 10000, 25000)),
            (View{{"x 1.000-1.500", "y 2.000-2.500", "B 1.400-2.600"}}));
  EXPECT_EQ(view(change_text("x y z", t, 10000, 25000)),
            (View{{"x 1.000-1.500", "y 1.500-2.000", "z 2.000-2.500", "B 1.400-2.600"}}));
}

// Random edits of contiguous transcriptions: kept tokens stay as they were and in order, the
// new tokens follow each other without gaps over the replaced stretch, and so the total
// duration of the transcription does not change.
TEST(ChangeText, KeepsTheTotalDuration) {
  std::mt19937 random(23);
  auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  for (int round = 0; round < 500; ++round) {
    std::vector<std::vector<Token>> segments(pick(1, 4));
    double t = 0;
    int count = 0;
    for (auto& segment : segments) {
      const int tokens = pick(1, 5);
      for (int i = 0; i < tokens; ++i) {
        const double length = pick(1, 100) / 100.0;
        segment.push_back({"t" + std::to_string(count++), t, t + length});
        t += length;
      }
    }
    const Transcription before = transcription_of(segments);
    const int first = pick(0, count - 1);
    const int last = pick(first, count - 1);
    std::vector<const TranscriptionToken*> flat;
    for (const auto& segment : before.segments) {
      for (const auto& token : segment.tokens) flat.push_back(&token);
    }
    const Ticks range_start = tavmir_interval_utils::seconds_to_ticks(flat[first]->start);
    const Ticks range_end = tavmir_interval_utils::seconds_to_ticks(flat[last]->end);
    std::string text;
    const int words = pick(1, 8);
    for (int i = 0; i < words; ++i) text += "w" + std::to_string(i) + "  ";

    const Transcription after = change_text(text, before, range_start, range_end);
    ASSERT_EQ(after.segments.size(), before.segments.size());
    std::vector<const TranscriptionToken*> result;
    for (const auto& segment : after.segments) {
      for (const auto& token : segment.tokens) result.push_back(&token);
    }
    ASSERT_EQ(static_cast<int>(result.size()), count - (last - first + 1) + words);
    for (int i = 0; i < first; ++i) EXPECT_EQ(*result[i], *flat[i]);
    for (int i = last + 1; i < count; ++i) EXPECT_EQ(*result[i - (last - first + 1) + words], *flat[i]);
    EXPECT_DOUBLE_EQ(result[first]->start, flat[first]->start);
    EXPECT_NEAR(result[first + words - 1]->end, flat[last]->end, 1e-9);
    for (int k = 1; k < words; ++k) EXPECT_NEAR(result[first + k]->start, result[first + k - 1]->end, 1e-9);
    double total_before = 0;
    double total_after = 0;
    for (const auto* token : flat) total_before += token->end - token->start;
    for (const auto* token : result) total_after += token->end - token->start;
    EXPECT_NEAR(total_after, total_before, 1e-9);
  }
}

}  // namespace change_text_test
