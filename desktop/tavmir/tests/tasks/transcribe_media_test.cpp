// The blocking job of "transcribe_media" over real files made with ffmpeg and espeak-ng, the
// real whisper.cpp with a model of random weights, and the real Silero model.

#include <gtest/gtest.h>

#include <atomic>

#include "tasks/transcribe_media.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_test_graphs/graphs.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_whisper/whisper.hpp"

// Tests transcription in layers: first the sample source that turns decoded media into single
// audio values, then the collection of those values into blocks, then the whole job from a media
// file to timed tokens. The source tests count values and need no model. The tests that transcribe
// load the bundled ONNX Runtime and whisper.cpp first, through use_bundled_libraries. The job
// tests share one speech file, made once for the suite, and change one path or the abort flag at a
// time. The function here is the hook LeakSanitizer calls for its list of leaks to ignore.
extern "C" const char* __lsan_default_suppressions() { return tavmir_test_graphs::kOnnxRuntimeLeakSuppressions; }

namespace transcribe_media_test {

using namespace tavmir::tasks::transcribe_media;

void use_bundled_libraries() {
  tavmir_test_graphs::use_bundled_runtime();
  tavmir_whisper::LibraryOptions options;
  options.library = TAVMIR_WHISPER_LIBRARY;
  tavmir_whisper::configure(options);
}

// Drains the source to its end. The decoder is asked for 16000 values a second, so the count
// follows from the length of the sound alone.
std::size_t count_values(const std::filesystem::path& file) {
  tavmir_decode::DecoderOptions options;
  options.path = file;
  options.audio.sample_rate = 16000;
  auto decoder = tavmir_decode::create_decoder(options);
  DecoderSampleSource source(*decoder);
  std::size_t n = 0;
  while (source.next()) ++n;
  return n;
}

TEST(TranscribeMediaSource, AudioValuesInOrderPicturesSkipped) {
  tavmir_test_support::TempDir dir;
  auto exact = (dir / "exact.wav").string();
  // Uncompressed sound keeps the count exact, as no encoder adds padding: 30 s x 16000 = 480000
  // values.
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "30", "-ac", "1", exact});
  EXPECT_EQ(count_values(exact), 480000u);
  auto video = (dir / "video.mkv").string();
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=16000", "-t", "2", "-c:v", "mjpeg", "-c:a", "pcm_f32le",
                               "-ac", "1", video});
  // 2 s x 16000 = 32000; the 20 pictures beside the sound must neither add values nor end the
  // count early.
  EXPECT_EQ(count_values(video), 32000u);
}

// Counts what the collection asks of it.
class CountingSource final : public SampleSource {
 public:
  explicit CountingSource(std::size_t n) : n_(n) {}
  std::optional<float> next() override {
    ++asked;
    // The asking that finds the end is counted too, so a full read of n values makes n + 1
    // askings, and asking again after the end would show as n + 2.
    if (given == n_) return std::nullopt;
    // Each value is zero whatever the count, which keeps the input silent.
    return static_cast<float>(given++ % 7) * 0.0f;
  }
  std::size_t asked = 0, given = 0;

 private:
  std::size_t n_;
};

TEST(TranscribeMediaSource, ExactBlocksEndWithAnEmptyPass) {
  use_bundled_libraries();
  tavmir_transcribe::whisper::Transcriber transcriber(TAVMIR_TEST_WHISPER_MODEL, TAVMIR_SILERO_MODEL);
  // Nothing at all, a part of a block, and one and two full blocks: after a full block only one
  // more asking can tell that the sound is over.
  for (std::size_t n : {std::size_t{0}, std::size_t{1000}, kBlockSamples, 2 * kBlockSamples}) {
    CountingSource source(n);
    // Silence: the detector hears nothing and whisper.cpp never runs.
    EXPECT_TRUE(transcribe_source(transcriber, source, {}, {}).empty());
    EXPECT_EQ(source.given, n);
    EXPECT_EQ(source.asked, n + 1) << n;
  }
}

class TranscribeMediaJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_bundled_libraries();
    auto wav = (dir_ / "speech.wav").string();
    auto r = tavmir_test_support::run({"espeak-ng", "-w", wav, "Start the recording and speak clearly"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The second of silence at the start, the two channels and the 44100 Hz make the job convert
    // the sound before it can transcribe it.
    tavmir_test_support::ffmpeg({"-i", wav, "-af", "adelay=1000", "-ac", "2", "-ar", "44100", media().string()});
  }
  static std::filesystem::path media() { return dir_ / "speech.m4a"; }
  static TranscribeMediaTaskArgs args() {
    return TranscribeMediaTaskArgs{media(), TAVMIR_TEST_WHISPER_MODEL, TAVMIR_SILERO_MODEL};
  }
  static inline tavmir_test_support::TempDir dir_;
};

// Gives the error's text with its context, or an empty string when nothing was thrown. Exceptions
// of other types pass through and fail the test.
std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const tavmir::Error& e) {
    return e.alternate_form();
  }
  return "";
}

TEST_F(TranscribeMediaJob, TranscribesWithProgress) {
  std::vector<float> progress;
  auto abort = std::make_shared<std::atomic<bool>>(false);
  TranscribeMediaTaskResult result = run_transcription_job(args(), [&](float p) { progress.push_back(p); }, abort);
  ASSERT_FALSE(progress.empty());
  for (float p : progress) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
  // Random weights give no meaningful words, so only the presence of tokens and the order of their
  // times are checked.
  std::size_t tokens = 0;
  for (const auto& segment : result.transcription.segments) {
    for (const auto& token : segment.tokens) {
      ++tokens;
      EXPECT_GE(token.start, 0.0);
      EXPECT_LE(token.start, token.end);
    }
  }
  EXPECT_GT(tokens, 0u);
}

TEST_F(TranscribeMediaJob, FailuresNameTheirStep) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  TranscribeMediaTaskArgs no_media = args();
  no_media.media_path = dir_ / "missing.m4a";
  EXPECT_EQ(failure_of([&] { run_transcription_job(no_media, {}, abort); }),
            "Failed to create decoder: Input file does not exist");
  TranscribeMediaTaskArgs no_model = args();
  no_model.whisper_model_path = dir_ / "missing.bin";
  EXPECT_EQ(failure_of([&] { run_transcription_job(no_model, {}, abort); }),
            "Failed to create transcriber: Failed to create a new whisper context.");

  // Cancelled before the speech-to-text pass, and during it.
  abort->store(true);
  EXPECT_EQ(failure_of([&] { run_transcription_job(args(), {}, abort); }), "Failed to process: Transcription aborted");
  // The jobs share this flag; left set, it would stop the next one before its first progress
  // report.
  abort->store(false);
  // Here the flag is set from the progress callback, with whisper.cpp already running, so the
  // abort comes back as whisper's own error code and not as "Transcription aborted".
  EXPECT_EQ(failure_of([&] { run_transcription_job(args(), [&](float) { abort->store(true); }, abort); }),
            "Failed to process: Generic whisper error. Varies depending on the function. Error code: -6");
}

}  // namespace transcribe_media_test
