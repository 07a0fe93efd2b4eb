// The transcriber: the speech cut and the token pipeline over scripted whisper.cpp results,
// then whole runs with the real whisper.cpp, a model of random weights, and either a graph
// whose speech probability is the window's largest sample or the real Silero model.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "tavmir_interval_utils/grow_segments.hpp"
#include "tavmir_test_graphs/graphs.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_transcribe/whisper.hpp"
#include "tavmir_vad/silero.hpp"
#include "tavmir_whisper/whisper.hpp"

// LeakSanitizer looks this function up by its exact C name, hence the extern "C".
extern "C" const char* __lsan_default_suppressions() { return tavmir_test_graphs::kOnnxRuntimeLeakSuppressions; }

namespace transcribe_whisper_test {

using namespace tavmir_transcribe::whisper;
using tavmir_interval_utils::grow_segments;
using tavmir_interval_utils::TickRange;
using tavmir_test_support::error_of;
using Ranges = std::vector<TickRange>;

struct Word {
  std::string text;
  double start;
  double end;
  friend bool operator==(const Word&, const Word&) = default;
};
std::ostream& operator<<(std::ostream& os, const Word& w) {
  return os << '"' << w.text << "\" " << w.start << ".." << w.end;
}

// Brings the tokens into the form of the tables' expected words.
std::vector<Word> words_of(const TranscribedSegment& s) {
  std::vector<Word> out;
  for (const auto& t : s.tokens) out.push_back({t.text, t.start, t.end});
  return out;
}

TEST(SpeechCut, CutsAndRetimes) {
  struct Case {
    const char* what;
    std::size_t samples;
    Ranges speech;
    Ranges grown;
    std::vector<std::pair<std::size_t, std::size_t>> cut;  // sample ranges kept
    Ranges retimed;
  };
  // In the first case 0.05 s on both sides makes 9500..20500 and 20300..30500, which overlap and
  // become one range. At 1.6 samples a tick that is 15200 to 48800, so 33600 samples or 21000
  // ticks on the buffer. In the last case growing stops at 0 in front, while the end at 10500 is
  // held back only by the cut, at sample 16000.
  std::vector<Case> cases = {
      {"a short gap joins", 64000, {{10000, 20000}, {20800, 30000}}, {{9500, 30500}}, {{15200, 48800}}, {{0, 21000}}},
      {"a long gap stays",
       80000,
       {{10000, 20000}, {30000, 40000}},
       {{9500, 20500}, {29500, 40500}},
       {{15200, 32800}, {47200, 64800}},
       {{0, 11000}, {11000, 22000}}},
      {"the start and the end of the input", 16000, {{300, 10000}}, {{0, 10500}}, {{0, 16000}}, {{0, 10000}}},
  };
  for (const Case& c : cases) {
    std::vector<float> samples(c.samples);
    // Each sample holds its own index, so comparing the buffers shows exactly which samples were
    // kept. A float is exact for whole numbers up to 2^24, far above these lengths.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    Ranges grown = grow_segments(c.speech, 500);
    EXPECT_EQ(grown, c.grown) << c.what;
    SpeechCut cut = cut_speech(samples, grown);
    std::vector<float> expected;
    for (auto [a, b] : c.cut) expected.insert(expected.end(), samples.begin() + a, samples.begin() + b);
    EXPECT_EQ(cut.samples, expected) << c.what;
    EXPECT_EQ(cut.retimed, c.retimed) << c.what;
  }
}

TEST(TokenPipeline, WordsOnTheRecordingsTimeLine) {
  // The ranges are those the cut test above arrives at. Here every token moves by 9500 ticks.
  const Ranges one_grown = {{9500, 30500}}, one_retimed = {{0, 21000}};
  // The first stretch moves by 9500 ticks, the second by 29500 - 11000 = 18500.
  const Ranges two_grown = {{9500, 20500}, {29500, 40500}}, two_retimed = {{0, 11000}, {11000, 22000}};
  // Both lists are the same range in the cases that use this, so times are only divided by 100 and
  // the case is about the text alone.
  const Ranges at_zero = {{0, 100000}};
  struct Case {
    const char* what;
    std::vector<RawSegment> raw;
    Ranges grown, retimed;
    // One list of words for each raw segment, in order; an empty list is a segment that kept no
    // word.
    std::vector<std::vector<Word>> words;
    std::vector<std::string> texts;
  };
  // Some cases sit right on a limit. For 0.5 s the times 0.25 and 0.75 are exact in binary, so the
  // gap is exactly 0.5 and not above it. A token at 220 is tick 22000, which the half-open last
  // range no longer holds; it falls back to that range and gets 22000 + 18500 = 40500, or 4.05 s.
  // Among the markers "[_T" opens a word without a leading space because it is the first token
  // kept, and "[_" joins "x" 0.01 s after it.
  std::vector<Case> cases = {
      {"a token moves by its segment's offset",
       {{" hi", {{" hi", 50, 80}}}}, one_grown, one_retimed, {{{"hi", 1.45, 1.75}}}, {"hi"}},
      {"a token at a retimed start belongs to that segment",
       {{" a b", {{" a", 20, 30}, {" b", 110, 120}}}}, two_grown, two_retimed,
       {{{"a", 1.15, 1.25}, {"b", 2.95, 3.05}}}, {"a b"}},
      {"pieces join into a word",
       {{" Hello world", {{" Hel", 0, 20}, {"lo", 30, 40}, {" world", 50, 70}}}}, at_zero, at_zero,
       {{{"Hello", 0.0, 0.4}, {"world", 0.5, 0.7}}}, {"Hello world"}},
      {"a piece more than 0.5 s later is dropped",
       {{" Hello world", {{" Hel", 0, 20}, {"lo", 71, 80}, {" world", 90, 99}}}}, at_zero, at_zero,
       {{{"Hel", 0.0, 0.2}, {"world", 0.9, 0.99}}}, {"Hello world"}},
      {"exactly 0.5 s joins",
       {{" ab", {{" a", 0, 25}, {"b", 75, 80}}}}, at_zero, at_zero, {{{"ab", 0.0, 0.8}}}, {"ab"}},
      {"markers are dropped, short texts kept",
       {{"  [_BEG_] x",
         {{"[_BEG_]", 0, 0}, {"[_TT_12]", 1, 1}, {"[_END_]x", 2, 2}, {"[_T", 3, 4}, {" x", 5, 6}, {"[_", 7, 8}}}},
       at_zero, at_zero, {{{"[_T", 0.03, 0.04}, {"x[_", 0.05, 0.08}}}, {"[_BEG_] x"}},
      {"a segment whose tokens are all dropped stays",
       {{" [_BEG_]", {{"[_BEG_]", 0, 0}, {"[_TT_1]", 0, 0}}}}, at_zero, at_zero, {{}}, {"[_BEG_]"}},
      {"words never reach across segments",
       {{" one", {{" one", 0, 10}}}, {"two", {{"two", 11, 20}}}}, at_zero, at_zero,
       {{{"one", 0.0, 0.1}}, {{"two", 0.11, 0.2}}}, {"one", "two"}},
      {"a white-space word stays, empty",
       {{" a  ", {{" a", 0, 10}, {" ", 12, 14}}}}, at_zero, at_zero, {{{"a", 0.0, 0.1}, {"", 0.12, 0.14}}}, {"a  "}},
      {"a token at the buffer's end takes the last segment's offset",
       {{" x", {{" x", 220, 225}}}}, two_grown, two_retimed, {{{"x", 4.05, 4.1}}}, {"x"}},
      {"a character split over two tokens",
       {{" \xE2\x82\xAC", {{" \xE2", 0, 10}, {"\x82\xAC", 10, 20}}}}, at_zero, at_zero,
       {{{"\xE2\x82\xAC", 0.0, 0.2}}}, {"\xE2\x82\xAC"}},
      {"a piece that stays invalid", {{" \xE2", {{" \xE2", 0, 10}}}}, at_zero, at_zero,
       {{{"\xEF\xBF\xBD", 0.0, 0.1}}}, {"\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    auto result = map_segments(c.raw, c.grown, c.retimed);
    // The sizes are asserted, not just expected, because the loops below index the table by the
    // result's positions.
    ASSERT_EQ(result.size(), c.words.size()) << c.what;
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].text, c.texts[i]) << c.what;
      auto words = words_of(result[i]);
      ASSERT_EQ(words.size(), c.words[i].size()) << c.what;
      for (std::size_t k = 0; k < words.size(); ++k) {
        EXPECT_EQ(words[k].text, c.words[i][k].text) << c.what;
        // Compared to within a few units in the last place, as the times come from a division.
        EXPECT_DOUBLE_EQ(words[k].start, c.words[i][k].start) << c.what;
        EXPECT_DOUBLE_EQ(words[k].end, c.words[i][k].end) << c.what;
      }
    }
  }
  // The token must not be a marker: markers are dropped before the ranges are looked at, and
  // nothing would be thrown.
  EXPECT_EQ(error_of([] { map_segments({{" x", {{" x", 0, 1}}}}, {}, {}); }),
            "retimed_time is not in any retimed_vad segment");
}

class TranscriberRun : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so both libraries are set up before a Transcriber is
  // made.
  static void SetUpTestSuite() {
    tavmir_test_graphs::use_bundled_runtime();
    tavmir_whisper::LibraryOptions options;
    options.library = TAVMIR_WHISPER_LIBRARY;
    tavmir_whisper::configure(options);
  }
  static std::filesystem::path scripted_vad() { return tavmir_test_graphs::test_graphs() / "vad" / "max.onnx"; }
};

// Loud from `from` to `to` seconds (speech to the scripted detector), silent elsewhere.
std::vector<float> loud(double seconds, double from, double to) {
  // The sine's period is about 126 samples, so a 480-sample window inside the loud part holds a
  // peak near 0.5, well over the detector's 0.2. `to` must not exceed `seconds`, or the loop would
  // write past the end.
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000), 0.0f);
  for (std::size_t i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i) {
    s[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  }
  return s;
}

TEST_F(TranscriberRun, RunsWithProgressAndLeavesNothingBehind) {
  Transcriber transcriber(TAVMIR_TEST_WHISPER_MODEL, scripted_vad());
  // Both callables hold a copy of this pointer, so its use count tells whether they are gone: back
  // at 1, only this variable is left.
  auto kept = std::make_shared<int>(0);
  std::vector<float> shares;
  int polls = 0;
  auto result = transcriber.transcribe(
      loud(6.0, 1.0, 3.0), [&, kept](float share) { shares.push_back(share); },
      [&, kept] {
        ++polls;
        return false;
      });
  EXPECT_EQ(kept.use_count(), 1) << "the callables outlive the run";
  ASSERT_FALSE(shares.empty());
  // About 2 s of speech are far less than whisper.cpp's window, so this also covers the cap on the
  // share.
  EXPECT_FLOAT_EQ(shares.back(), 1.0f);
  for (float s : shares) EXPECT_TRUE(s >= 0.0f && s <= 1.0f) << s;
  // The first poll is transcribe's own, before any work; more than one means whisper.cpp polled as
  // well.
  EXPECT_GT(polls, 1);
  // The speech, grown by 0.05 s: every word starts inside it.
  for (const auto& segment : result) {
    for (const auto& token : segment.tokens) {
      EXPECT_GE(token.start, 0.95);
      EXPECT_LE(token.start, 3.05);
      EXPECT_LE(token.start, token.end);
    }
  }
}

TEST_F(TranscriberRun, EndsEarlyOrFails) {
  Transcriber transcriber(TAVMIR_TEST_WHISPER_MODEL, scripted_vad());
  auto kept = std::make_shared<int>(0);
  // An abort that is true from the start stops at the first check, before the detector runs, and
  // so gives the transcriber's own message.
  EXPECT_EQ(error_of([&] { transcriber.transcribe(loud(2.0, 0.0, 2.0), [kept](float) {}, [kept] { return true; }); }),
            "Transcription aborted");
  EXPECT_EQ(kept.use_count(), 1);

  // Equal bounds leave every sample at zero, so the detector finds no speech and the run ends
  // before whisper.cpp. The empty callables must be accepted too.
  EXPECT_TRUE(transcriber.transcribe(loud(3.0, 0.0, 0.0), {}, {}).empty()) << "silence";
  EXPECT_TRUE(transcriber.transcribe({}, {}, {}).empty()) << "nothing";

  // Abort once whisper.cpp runs: its code, as the binding gives it.
  int calls = 0;
  // The first call returns false and gets past the transcriber's own check; the second comes from
  // whisper.cpp and stops the run there.
  EXPECT_EQ(error_of([&] {
              transcriber.transcribe(loud(2.0, 0.0, 2.0), [kept](float) {}, [&, kept] { return ++calls > 1; });
            }),
            "Generic whisper error. Varies depending on the function. Error code: -6");
  EXPECT_EQ(kept.use_count(), 1);
}

TEST_F(TranscriberRun, BadModels) {
  tavmir_test_support::TempDir dir;
  // Nobody writes to this FIFO, so a plain blocking open would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo((dir / "model.bin").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { Transcriber t(dir / "model.bin", scripted_vad()); }),
            "Speech-to-text model is not a regular file: " + (dir / "model.bin").string());
  // The file check leaves a path it cannot open to whisper.cpp, so the message is the binding's.
  EXPECT_EQ(error_of([&] { Transcriber t(dir / "missing.bin", scripted_vad()); }),
            "Failed to create a new whisper context.");
  // The whisper model loads first, so a good one is needed to get as far as the detector's error.
  EXPECT_EQ(error_of([&] { Transcriber t(TAVMIR_TEST_WHISPER_MODEL, dir / "missing.onnx"); }),
            "Model path does not exist: " + (dir / "missing.onnx").string());
}

// Takes the file's little-endian floats as the machine's own, so the host must be little-endian
// too. Bytes left over after the last whole float are dropped.
std::vector<float> read_f32(const std::filesystem::path& path) {
  std::string bytes = tavmir_test_support::read_file(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The model's weights are random, so the words mean nothing and only their times are checked.
// Needs espeak-ng and ffmpeg on the machine.
TEST_F(TranscriberRun, WordsLieInsideTheSpeech) {
  tavmir_test_support::TempDir dir;
  auto wav = (dir / "speech.wav").string();
  auto r = tavmir_test_support::run({"espeak-ng", "-w", wav, "Open the project and transcribe the microphone"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto raw = (dir / "speech.f32").string();
  // Two seconds of silence in front and one behind move the speech away from the start: a time
  // left on the speech-only buffer would tend to fall outside the ranges.
  tavmir_test_support::ffmpeg({"-i", wav, "-af", "adelay=2000,apad=pad_dur=1", "-ar", "16000", "-ac", "1", "-f",
                               "f32le", raw});
  std::vector<float> samples = read_f32(raw);
  Ranges speech;
  // A detector of its own, because the recurrent state carries over between calls. This one and
  // the transcriber's both start from zeros and see the same samples, so they find the same
  // speech.
  for (const auto& s : tavmir_vad::SileroVad(TAVMIR_SILERO_MODEL).speech_segments(samples)) {
    speech.push_back({s.start, s.end});
  }
  Ranges grown = grow_segments(speech, 500);
  ASSERT_FALSE(grown.empty());
  Transcriber transcriber(TAVMIR_TEST_WHISPER_MODEL, TAVMIR_SILERO_MODEL);
  auto result = transcriber.transcribe(samples, {}, {});
  std::size_t tokens = 0;
  for (const auto& segment : result) {
    for (const auto& token : segment.tokens) {
      ++tokens;
      // Back to whole ticks by rounding, as the division by 10000 may leave a value just below the
      // tick.
      auto at = static_cast<std::int64_t>(std::llround(token.start * 10000));
      bool inside = false;
      // The end counts as inside: a token at the very end of the buffer maps onto the last range's
      // end.
      for (const auto& g : grown) inside |= g.start <= at && at <= g.end;
      EXPECT_TRUE(inside) << token.text << " at " << token.start;
    }
  }
  // With no token at all the loop above would pass without checking anything.
  EXPECT_GT(tokens, 0u);
}

}  // namespace transcribe_whisper_test
