#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "archive_support.hpp"
#include "tavmir_audio_filter_noise_cancelling/filter.hpp"
#include "tavmir_audio_filter_testing/sources.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/process.hpp"

namespace deepfilternet_filter_test {

namespace fs = std::filesystem;
namespace df = tavmir_audio_filter_noise_cancelling::deepfilternet;
using tavmir_audio_filter::Block;
using tavmir_audio_filter::FilterSourceBuffer;
using tavmir_audio_filter_noise_cancelling::Denoiser;
using tavmir_audio_filter_noise_cancelling::NoiseCancellingAudioFilter;
using tavmir_audio_filter_testing::VectorSource;

void write_archive(const fs::path& path, const std::string& folder, std::optional<std::string> config = std::nullopt) {
  tavmir_test_support::write_file(path, nc_test::make_archive(nc_test::model_entries(folder, std::move(config))));
}

std::vector<float> noise_and_sine(std::size_t n, float frequency = 1000.0f) {
  std::vector<float> x(n);
  std::mt19937 random(4);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * frequency * static_cast<float>(i) / 48000.0f) +
           noise(random);
  }
  return x;
}

class DeepFilterNetFilterTest : public testing::Test {
 protected:
  void SetUp() override { tavmir_test_graphs::use_bundled_runtime(); }

  std::size_t archive_reads(tavmir_test_log::Capture& log) {
    std::size_t n = 0;
    for (const auto& line : log.records()) {
      if (line.message.rfind("Reading the DeepFilterNet model archive", 0) == 0) ++n;
    }
    return n;
  }

  tavmir_test_support::TempDir dir;
  fs::path archive = dir / "deepfilternet.tar.gz";
};

TEST_F(DeepFilterNetFilterTest, LoadsOnceForEveryFilterAndKeepsAFailureUntilTheFileChanges) {
  tavmir_test_log::Capture log;
  auto models = NoiseCancellingAudioFilter::load_models(archive, TAVMIR_RNN_MODEL);
  auto make = [&] {
    auto f = std::make_shared<NoiseCancellingAudioFilter>(
        models, std::make_shared<VectorSource>(noise_and_sine(48000), 1, 1024));
    f->set_denoiser(Denoiser::DeepFilterNet);
    f->set_strength(1.0f);
    return f;
  };
  auto first = make(), second = make();
  std::vector<float> out(1024);
  auto error = [&](NoiseCancellingAudioFilter& f) {
    try {
      f.read(1, out);
    } catch (const tavmir::Error& e) {
      return std::string(e.text());
    }
    return std::string("no error");
  };

  // A missing archive: the file's error at every read, read again each time.
  EXPECT_NE(error(*first).find("No such file or directory"), std::string::npos);
  EXPECT_NE(error(*first).find("No such file or directory"), std::string::npos);

  // A model refused after the archive was read: its error comes back without reading again.
  write_archive(
      archive, "scripted-identity",
      std::regex_replace(nc_test::file_text(tavmir_test_graphs::test_graphs() / "scripted-identity" / "config.ini"),
                         std::regex("deepfilternet3"), "deepfilternet2"));
  const std::string deprecated = "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.";
  EXPECT_EQ(error(*first), deprecated);
  EXPECT_EQ(error(*first), deprecated);
  EXPECT_EQ(error(*second), deprecated);
  EXPECT_EQ(archive_reads(log), 1u);

  // A changed file is read again; the second filter then copies the model.
  write_archive(archive, "scripted-identity");
  EXPECT_EQ(first->read(1, out), (Block{0, 480}));
  fs::remove(archive);
  EXPECT_EQ(second->read(1, out), (Block{0, 480}));
  EXPECT_EQ(archive_reads(log), 2u);
}

TEST_F(DeepFilterNetFilterTest, MixesByStrengthAndFillsTheLastHop) {
  write_archive(archive, "scripted-zero-gains");
  const std::vector<float> input = noise_and_sine(480 * 3 + 100);
  auto slot = std::make_shared<df::DeepFilterNetSlot>();
  for (float strength : {0.5f, 0.98f, 0.99f, 1.0f}) {
    SCOPED_TRACE(strength);
    df::DeepFilterNetFilter filter(archive, slot);
    FilterSourceBuffer buffer(std::make_shared<VectorSource>(input, 1, 700));
    std::vector<float> out(1024, -3.0f);
    for (std::int64_t hop = 0; hop < 4; ++hop) {
      auto block = filter.process(buffer, 1, out, strength);
      ASSERT_EQ(block, (Block{hop * 480, hop == 3 ? 100u : 480u}));
      EXPECT_EQ(out[480], -3.0f);
      // Zero gains: the enhanced part is silence, the dry part the hop before.
      for (std::size_t i = 0; i < 480; ++i) {
        float dry = hop == 0 || strength >= 0.99f ? 0.0f : input[(hop - 1) * 480 + i];
        ASSERT_EQ(out[i], 0.0f * strength + dry * (1.0f - strength)) << hop << " " << i;
      }
    }
    // The last hop was filled with zeros after its 100 frames.
    const auto& memory = filter.model()->channel_states()[0].analysis_memory;
    for (std::size_t i = 100; i < 480; ++i) ASSERT_EQ(memory[i], 0.0f);
    EXPECT_EQ(memory[99], input[3 * 480 + 99]);
    // The end: nothing written, the audio still inside the delay never comes out.
    std::fill(out.begin(), out.end(), -3.0f);
    EXPECT_EQ(filter.process(buffer, 1, out, strength), std::nullopt);
    EXPECT_EQ(out[0], -3.0f);
  }
}

// With conv_lookahead 2 the enhanced part lags three hops; the dry part lags as much, so a
// 1 kHz sine in noise comes out as itself rather than as two copies 20 ms apart.
TEST_F(DeepFilterNetFilterTest, TheDryPartLagsAsMuchAsTheEnhancedOne) {
  write_archive(archive, "scripted-delay");
  const std::vector<float> input = noise_and_sine(480 * 10);
  df::DeepFilterNetFilter filter(archive, std::make_shared<df::DeepFilterNetSlot>());
  FilterSourceBuffer buffer(std::make_shared<VectorSource>(input, 1, 480));
  std::vector<float> out(480), all;
  while (filter.process(buffer, 1, out, 0.5f)) all.insert(all.end(), out.begin(), out.end());
  ASSERT_EQ(filter.model()->delay(), 1440u);
  for (std::size_t n = 1440; n < all.size(); ++n) ASSERT_NEAR(all[n], input[n - 1440], 1e-5f) << n;
}

}  // namespace deepfilternet_filter_test
