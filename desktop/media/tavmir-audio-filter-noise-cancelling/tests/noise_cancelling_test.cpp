/*
 * Runs NoiseCancellingAudioFilter over synthetic signals and, in the last test, over generated
 * speech, and compares what comes out with the input or with a second filter. The tests build
 * filters through the fixture from loaded models and an in-memory source, set the strength and
 * sometimes the engine, then read. Where warnings are checked, the Capture is created before the
 * calls that should log them. The speech test also needs the espeak-ng and ffmpeg programs.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive_support.hpp"
#include "tavmir_audio_filter_noise_cancelling/filter.hpp"
#include "tavmir_audio_filter_testing/sources.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_paths/paths.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/process.hpp"

namespace noise_cancelling_test {

namespace fs = std::filesystem;
using tavmir_audio_filter::Block;
using tavmir_audio_filter::ReadResult;
using tavmir_audio_filter_noise_cancelling::Denoiser;
using tavmir_audio_filter_noise_cancelling::NoiseCancellingAudioFilter;
using tavmir_audio_filter_noise_cancelling::NoiseCancellingModels;
using tavmir_audio_filter_testing::VectorSource;

constexpr const char* kFilterTarget = "tavmir_audio_filter_noise_cancelling";

// The generator starts from the same seed on each call, so calls with equal sizes give the same
// samples and separate filters can be compared. The phase counts samples, not frames: with two
// channels, neighbouring samples of one tone go to different channels.
std::vector<float> noisy_tone(std::size_t n, std::size_t channels = 1) {
  std::vector<float> x(n * channels);
  std::mt19937 random(8);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.2f * std::sin(0.02f * static_cast<float>(i)) + noise(random);
  return x;
}

struct Reads {
  std::vector<Block> blocks;
  std::vector<float> samples;  // the frames each block reported, in order
};

// The buffer has room for 4096 mono or 2048 stereo frames. At 480 frames a read the default limit
// of 100 reads covers 48000 frames, so longer inputs must pass a larger one.
Reads read_all(NoiseCancellingAudioFilter& filter, std::size_t channels, std::size_t max_reads = 100) {
  Reads r;
  std::vector<float> out(4096);
  for (std::size_t i = 0; i < max_reads; ++i) {
    ReadResult block = filter.read(channels, out);
    if (!block) break;
    r.blocks.push_back(*block);
    r.samples.insert(r.samples.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(block->frames * channels));
  }
  return r;
}

std::vector<std::string> warnings(tavmir_test_log::Capture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.records()) {
    if (line.target == kFilterTarget && line.level == tavmir_log::Level::Warn) out.push_back(line.message);
  }
  return out;
}

// Compares bytes rather than float values, so 0.0 and -0.0 differ and a NaN equals an identical
// NaN. The size check comes first to keep memcmp inside both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class NoiseCancellingTest : public testing::Test {
 protected:
  void SetUp() override { tavmir_test_graphs::use_bundled_runtime(); }

  // The source hands out packets of 1152 frames, a multiple of neither 480 nor 1024, so blocks of
  // those sizes do not line up with the packets. It throws when read with a channel count other
  // than the one given here.
  std::shared_ptr<NoiseCancellingAudioFilter> filter(const NoiseCancellingModels& models, std::vector<float> input,
                                                     std::size_t channels = 1) {
    return std::make_shared<NoiseCancellingAudioFilter>(
        models, std::make_shared<VectorSource>(std::move(input), channels, 1152));
  }

  NoiseCancellingModels rnn_models() { return NoiseCancellingAudioFilter::load_models(std::nullopt, TAVMIR_RNN_MODEL); }
};

TEST_F(NoiseCancellingTest, TheStrengthChoosesPassThroughOrTheEngine) {
  const std::vector<float> input = noisy_tone(4000);
  const std::string clamping = "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping";
  auto at_one = filter(rnn_models(), input);
  at_one->set_strength(1.0f);
  const Reads denoised = read_all(*at_one, 1);
  struct Case {
    float strength;
    bool passes;
    std::vector<std::string> warnings;
  };
  // The switch lies between 0.049 and 0.05: below it the input passes, from 0.05 on the engine
  // runs. Values outside 0 to 1 warn; 1.5 then acts as 1.0, while -0.2 and NaN pass the input
  // through.
  const Case cases[] = {{0.0f, true, {}},          {0.049f, true, {}},        {0.05f, false, {}},
                        {1.5f, false, {clamping}}, {-0.2f, true, {clamping}}, {NAN, true, {clamping}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    tavmir_test_log::Capture log;
    auto f = filter(rnn_models(), input);
    f->set_strength(c.strength);
    Reads r = read_all(*f, 1);
    EXPECT_EQ(warnings(log), c.warnings);
    if (c.passes) {
      EXPECT_EQ(r.blocks.front(), (Block{0, 1024}));
      EXPECT_TRUE(same_bits(r.samples, input));
    } else {
      EXPECT_EQ(r.blocks.front(), (Block{0, 480}));
      // 4000 frames make 8 hops of 480, which is 3840, and the remaining 160 frames take a ninth
      // read.
      EXPECT_EQ(r.blocks.size(), 9u);
      EXPECT_FALSE(same_bits(r.samples, input));
    }
    if (c.strength > 1.0f) {
      EXPECT_TRUE(same_bits(r.samples, denoised.samples));
    }
  }

  // Two channels: passed through, with a warning at every read.
  tavmir_test_log::Capture log;
  const std::vector<float> stereo = noisy_tone(3000, 2);
  auto f = filter(rnn_models(), stereo, 2);
  f->set_strength(0.5f);
  Reads r = read_all(*f, 2);
  EXPECT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(r.blocks[1], (Block{1024, 1024}));
  EXPECT_TRUE(same_bits(r.samples, stereo));
  // Three blocks and the end of the stream: four reads.
  EXPECT_EQ(warnings(log), std::vector<std::string>(
                               4, "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling"));
}

// Lets the other engine take hop 3 of six, then checks that the RNN engine goes on from the state
// it had after hop 2. A reset at the switch, or feeding it hop 3 as well, could change hops 4 and
// 5.
TEST_F(NoiseCancellingTest, SwitchingEnginesKeepsTheRnnMemories) {
  tavmir_test_support::TempDir dir;
  tavmir_test_support::write_file(dir / "deepfilternet.tar.gz",
                                  nc_test::make_archive(nc_test::model_entries("scripted-identity")));
  const std::vector<float> input = noisy_tone(480 * 8);
  auto models = NoiseCancellingAudioFilter::load_models(dir / "deepfilternet.tar.gz", TAVMIR_RNN_MODEL);
  auto switching = filter(models, input);
  switching->set_strength(1.0f);
  std::vector<float> out(480);
  std::vector<std::vector<float>> seen;
  for (int hop = 0; hop < 6; ++hop) {
    // This runs before each read, also with the engine already in use, so choosing the same engine
    // again must not restart it.
    switching->set_denoiser(hop == 3 ? Denoiser::DeepFilterNet : Denoiser::NnNoiseless);
    ASSERT_EQ(switching->read(1, out), (Block{hop * 480, 480}));
    seen.push_back(out);
  }
  // The same RNN engine without the hop the deep filtering engine took.
  std::vector<float> without(input);
  without.erase(without.begin() + 3 * 480, without.begin() + 4 * 480);
  auto plain = filter(models, without);
  plain->set_strength(1.0f);
  for (int hop = 0; hop < 5; ++hop) {
    plain->read(1, out);
    // From hop 3 on the index skips the entry made by the other engine: hop 3 of plain is compared
    // with seen[4], hop 4 with seen[5].
    EXPECT_EQ(out, seen[hop < 3 ? hop : hop + 1]) << hop;
  }
}

// A missing model file does not fail load_models; the error comes out of read, once the strength
// calls for the engine.
TEST_F(NoiseCancellingTest, TheRnnModelIsReadOnceAndAMissingOneFailsOnlyTheEngine) {
  tavmir_test_support::TempDir dir;
  fs::copy_file(TAVMIR_RNN_MODEL, dir / "nnnoiseless.rnn");
  auto models = NoiseCancellingAudioFilter::load_models(std::nullopt, dir / "nnnoiseless.rnn");
  auto first = filter(models, noisy_tone(2000)), second = filter(models, noisy_tone(2000));
  first->set_strength(0.5f);
  second->set_strength(0.5f);
  std::vector<float> out(480);
  EXPECT_EQ(first->read(1, out), (Block{0, 480}));
  // The file goes away after the first filter has read. The second filter uses the same models and
  // must run without opening it again.
  fs::remove(dir / "nnnoiseless.rnn");
  EXPECT_EQ(second->read(1, out), (Block{0, 480}));

  auto missing = NoiseCancellingAudioFilter::load_models(std::nullopt, dir / "nnnoiseless.rnn");
  auto f = filter(missing, noisy_tone(2000));
  f->set_strength(0.5f);
  for (int i = 0; i < 2; ++i) {
    try {
      f->read(1, out);
      FAIL();
    } catch (const tavmir::Error& e) {
      EXPECT_NE(std::string(e.text()).find("No such file or directory"), std::string::npos);
    }
  }
  f->set_strength(0.0f);
  out.resize(1024);
  // Position 0 shows that the two failed reads took no input from the source.
  EXPECT_EQ(f->read(1, out), (Block{0, 1024}));
}

TEST_F(NoiseCancellingTest, WithoutAnArchiveQualityRunsTheRnnEngine) {
  tavmir_test_log::Capture log;
  const std::vector<float> input = noisy_tone(3000);
  auto models = rnn_models();
  std::vector<Reads> reads;
  // Two filters over the same models should give two warnings in all, so the fallback is reported
  // once for each filter and not at each read.
  for (int i = 0; i < 2; ++i) {
    auto f = filter(models, input);
    f->set_strength(1.0f);
    f->set_denoiser(Denoiser::DeepFilterNet);
    reads.push_back(read_all(*f, 1));
  }
  auto speed = filter(models, input);
  speed->set_strength(1.0f);
  EXPECT_TRUE(same_bits(reads[0].samples, read_all(*speed, 1).samples));
  EXPECT_EQ(warnings(log),
            std::vector<std::string>(2, "DeepFilterNet model archive is not available, using NnNoiseless"));

  // Without a path the RNN model is the one in resources/ beside the executable.
  auto defaults = NoiseCancellingAudioFilter::load_models(std::nullopt, std::nullopt);
  EXPECT_FALSE(defaults.deepfilternet_path);
  EXPECT_EQ(defaults.nnnoiseless_path, tavmir_paths::current_exe().parent_path() / "resources" / "nnnoiseless.rnn");
}

// Speech made by espeak-ng with pink noise from ffmpeg's anoisesrc: at strength 1 the RNN
// engine lowers the noise in the pauses by at least 10 dB.
TEST_F(NoiseCancellingTest, LowersTheNoiseBetweenWords) {
  tavmir_test_support::TempDir dir;
  auto check = [](const tavmir_test_support::ProcessResult& r) { ASSERT_EQ(r.exit_code, 0) << r.err; };
  check(tavmir_test_support::run({"espeak-ng", "-w", (dir / "speech.wav").string(),
                                  "The quick brown fox jumps over the lazy dog. Noise should go away."}));
  // The output is headerless 32-bit little-endian floats, mono at 48 kHz, so the bytes can be
  // copied straight into a float vector at 4 bytes a sample.
  check(tavmir_test_support::run({"ffmpeg", "-v", "error", "-i", (dir / "speech.wav").string(), "-ar", "48000", "-ac",
                                  "1", "-f", "f32le", (dir / "speech.raw").string()}));
  auto raw = nc_test::file_text(dir / "speech.raw");
  std::vector<float> speech(raw.size() / 4);
  std::memcpy(speech.data(), raw.data(), speech.size() * 4);
  // One and a half seconds of noise alone on either side of the speech.
  constexpr std::size_t kPause = 72000;
  speech.insert(speech.begin(), kPause, 0.0f);
  speech.insert(speech.end(), kPause, 0.0f);
  // The extra 0.1 seconds, 4800 samples, keep a rounded duration from making the noise shorter
  // than the speech.
  const std::string seconds = std::to_string(static_cast<double>(speech.size()) / 48000.0 + 0.1);
  check(tavmir_test_support::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "anoisesrc=color=pink:amplitude=0.03:sample_rate=48000:seed=7:duration=" + seconds,
                                  "-f", "f32le", (dir / "noise.raw").string()}));
  raw = nc_test::file_text(dir / "noise.raw");
  ASSERT_GE(raw.size() / 4, speech.size());
  std::vector<float> noisy(speech.size());
  for (std::size_t i = 0; i < noisy.size(); ++i) {
    float n;
    std::memcpy(&n, raw.data() + 4 * i, 4);
    noisy[i] = speech[i] + n;
  }

  auto f = filter(rnn_models(), noisy);
  f->set_strength(1.0f);
  // 10000 reads of 480 frames allow 100 seconds of audio; the default limit would stop after one
  // second.
  Reads r = read_all(*f, 1, 10000);
  ASSERT_EQ(r.samples.size(), noisy.size());
  // The pauses, leaving the engine half a second to settle: output lags input by 480.
  double in = 0.0, out = 0.0;
  auto add = [&](std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < to; ++n) {
      in += static_cast<double>(noisy[n]) * noisy[n];
      out += static_cast<double>(r.samples[n + 480]) * r.samples[n + 480];
    }
  };
  // Ends 480 samples early so that the delayed index stays within the pause: n + 480 reaches at
  // most 71999, and the speech starts at 72000.
  add(24000, kPause - 480);
  // Here n + 480 ends at size - 481, inside r.samples, whose length was checked above.
  add(noisy.size() - kPause + 24000, noisy.size() - 960);
  const double reduction = 10.0 * std::log10(in / out);
  std::printf("noise in the pauses lowered by %.1f dB\n", reduction);
  EXPECT_GE(reduction, 10.0);
}

}  // namespace noise_cancelling_test
