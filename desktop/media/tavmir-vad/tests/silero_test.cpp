// The detector over graphs of the model's interface whose probability is the window's largest
// sample, and over the real Silero model with speech of espeak-ng.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "tavmir_test_graphs/graphs.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_vad/silero.hpp"

// Built with LeakSanitizer, the runtime calls this hook by its plain C name, so it needs C
// linkage; in other builds nothing calls it.
extern "C" const char* __lsan_default_suppressions() { return tavmir_test_graphs::kOnnxRuntimeLeakSuppressions; }

namespace silero_test {

using tavmir_test_support::error_of;
using tavmir_vad::SileroVad;
using tavmir_vad::SpeechSegment;
using Segments = std::vector<SpeechSegment>;

std::filesystem::path graph(const char* name) {
  return tavmir_test_graphs::test_graphs() / "vad" / (std::string(name) + ".onnx");
}

// Samples whose window w has the largest value windows[w] (the rest zero), `n` in all.
std::vector<float> windows_of(const std::vector<float>& windows, std::size_t n) {
  // A window is 480 samples and only its first sample is set. A window starting at or past `n` is
  // dropped; with n = 1000 the third starts at 960 and keeps its value in a tail of 40 samples.
  std::vector<float> s(n, 0.0f);
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (w * 480 < n) s[w * 480] = windows[w];
  }
  return s;
}

class SileroScripted : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the runtime is chosen before a detector is built.
  static void SetUpTestSuite() { tavmir_test_graphs::use_bundled_runtime(); }
};

// Expected bounds count 0.1 ms, so one window of 480 samples at 16000 Hz is 300. The cases pin the
// edges: 0.2 is not yet speech but 0.21 is, NaN is not speech, and a short last window counts in
// full, so 1000 samples (625 units) end at 900.
TEST_F(SileroScripted, WindowsBecomeSegments) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> samples;
    Segments expected;
  };
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one sample", {0.5f}, {{0, 300}}},
      {"two speech windows", windows_of({0.5f, 0.5f}, 960), {{0, 600}}},
      {"only the second", windows_of({0.1f, 0.5f}, 960), {{300, 600}}},
      {"only the first", windows_of({0.5f, 0.1f}, 960), {{0, 300}}},
      {"exactly the threshold", windows_of({0.2f, 0.21f}, 960), {{300, 600}}},
      {"not a number", std::vector<float>(480, nan), {}},
      {"a short buffer's third window", windows_of({0.5f, 0.5f, 0.5f}, 1000), {{0, 900}}},
      {"two runs", windows_of({0.9f, 0.0f, 0.9f, 0.9f, 0.0f}, 2400), {{0, 300}, {600, 1200}}},
  };
  for (const Case& c : cases) {
    // A new detector for each case, so no state is carried from one to the next.
    SileroVad vad(graph("max"));
    EXPECT_EQ(vad.speech_segments(c.samples), c.expected) << c.what;
  }
}

TEST_F(SileroScripted, BadModels) {
  tavmir_test_support::TempDir dir;
  EXPECT_EQ(error_of([&] { SileroVad vad(dir / "missing.onnx"); }),
            "Model path does not exist: " + (dir / "missing.onnx").string());
  // Opening a FIFO for reading normally waits for a writer, so the file's type has to be looked at
  // before the open or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo.onnx").c_str(), 0600), 0);
  EXPECT_NE(error_of([&] { SileroVad vad(dir / "fifo.onnx"); }).find("not a regular file"), std::string::npos);
  tavmir_test_support::write_file(dir / "junk.onnx", "not a graph");
  // Only the presence of an error is checked, not its wording.
  EXPECT_NE(error_of([&] { SileroVad vad(dir / "junk.onnx"); }), "");

  struct Case {
    const char* graph;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{"max_no_hn", "Failed to get hn"},
                                         {"max_no_cn", "Failed to get cn"},
                                         {"max_no_output", "Failed to get output"},
                                         {"int_output", "is not a float tensor"}}) {
    // Built outside error_of: these graphs load, and the fault in their outputs shows only when a
    // window is run.
    SileroVad vad(graph(c.graph));
    EXPECT_NE(error_of([&] { vad.speech_segments(std::vector<float>(480, 0.5f)); }).find(c.error), std::string::npos)
        << c.graph;
  }
}

std::vector<float> read_f32(const std::filesystem::path& path) {
  std::string bytes = tavmir_test_support::read_file(path);
  // Bytes beyond a whole number of floats are dropped. The copy takes the host's byte order to be
  // that of f32le, little-endian.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

TEST(SileroModel, SilenceSplitsSpeech) {
  tavmir_test_graphs::use_bundled_runtime();
  tavmir_test_support::TempDir dir;
  auto wav = (dir / "speech.wav").string();
  auto r = tavmir_test_support::run({"espeak-ng", "-w", wav, "Recording the screen takes a moment"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The speech alone, trimmed of espeak's own silence, to learn its length.
  auto one = (dir / "one.f32").string();
  // silenceremove with start_periods cuts only the beginning, so the sound is reversed, cut again
  // and reversed back. Resampling comes first, so lengths count samples at 16000 Hz.
  const std::string trim = "aresample=16000,aformat=channel_layouts=mono,silenceremove=start_periods=1:"
                           "start_threshold=0.01,areverse,silenceremove=start_periods=1:start_threshold=0.01,areverse";
  tavmir_test_support::ffmpeg({"-i", wav, "-af", trim, "-f", "f32le", one});
  const std::size_t speech = read_f32(one).size();
  auto both = (dir / "both.f32").string();
  // Both inputs get the same trim, so the first part is `speech` samples long; the 1.5 s of
  // padding adds 24000 zeros before the second.
  tavmir_test_support::ffmpeg({"-i", wav, "-i", wav, "-filter_complex",
                               "[0:a]" + trim + ",apad=pad_dur=1.5[a];[1:a]" + trim + "[b];[a][b]concat=n=2:v=0:a=1",
                               "-f", "f32le", both});
  std::vector<float> samples = read_f32(both);
  // Multiplying before dividing keeps the integer result: 480 * 10000 / 16000 = 300, while
  // dividing first would give 0.
  const auto ticks = [](std::size_t n) { return static_cast<std::int64_t>(n) * 10000 / 16000; };
  const std::int64_t silence_start = ticks(speech), silence_end = ticks(speech + 24000);

  SileroVad vad(TAVMIR_SILERO_MODEL);
  Segments segments = vad.speech_segments(samples);
  // Stops the test here, since front() and back() below need a segment.
  ASSERT_GE(segments.size(), 2u);
  // Speech on both sides of the silence and none inside it. The model starts from a zero
  // state and lags a few windows behind the sound: here the first speech is heard after
  // 0.15 s, the silence 0.08 s late and the second speech at once.
  const std::int64_t lag = 4 * 300;
  EXPECT_LE(segments.front().start, 2000);
  EXPECT_GE(segments.back().end, ticks(samples.size()) - 600);
  bool closed = false, reopened = false;
  // Pauses within the sentence may give more than two segments, so each is checked for its side of
  // the silence, and the flags record whether some segment ends near its start and some begins
  // near its end.
  for (const auto& s : segments) {
    EXPECT_LT(s.start, s.end);
    EXPECT_TRUE(s.end <= silence_start + lag || s.start >= silence_end - lag) << s.start << ".." << s.end;
    closed |= s.end >= silence_start - 600 && s.end <= silence_start + lag;
    reopened |= s.start >= silence_end - lag && s.start <= silence_end + 600;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(reopened);
}

}  // namespace silero_test
