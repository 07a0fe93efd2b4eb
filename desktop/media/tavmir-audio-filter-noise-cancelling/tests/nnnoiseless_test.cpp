#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"
#include "tavmir_base/file.hpp"

namespace {

namespace nn = tavmir_audio_filter_noise_cancelling::nnnoiseless;

std::vector<std::uint8_t> model_bytes() {
  return tavmir::read_regular_file<std::vector<std::uint8_t>>(TAVMIR_RNN_MODEL, 1 << 20);
}

std::vector<float> read_pcm16(const std::string& name) {
  auto bytes = tavmir::read_regular_file<std::vector<std::uint8_t>>(std::string(TAVMIR_NC_TEST_DATA) + "/" + name, 1 << 20);
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return out;
}

TEST(DenoiseState, MatchesTheReferenceOutputFrameByFrame) {
  auto model = nn::RnnModel::from_bytes(model_bytes());
  ASSERT_TRUE(model);
  auto state = std::make_unique<nn::DenoiseState>(*model);
  std::vector<float> input = read_pcm16("testing.raw");
  std::vector<float> reference = read_pcm16("reference_output.raw");
  std::vector<float> output;
  std::vector<float> frame(nn::FRAME_SIZE);
  for (std::size_t start = 0; start + nn::FRAME_SIZE <= input.size(); start += nn::FRAME_SIZE) {
    state->process_frame(frame, std::span<const float>(input).subspan(start, nn::FRAME_SIZE));
    output.insert(output.end(), frame.begin(), frame.end());
  }
  ASSERT_GE(output.size(), reference.size() + nn::FRAME_SIZE);
  double error = 0.0, energy = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    double d = output[i + nn::FRAME_SIZE] - reference[i];
    error += d * d;
    energy += static_cast<double>(reference[i]) * reference[i];
  }
  std::printf("relative squared error %g\n", error / energy);
  EXPECT_LT(error / energy, 1e-4);
}

}  // namespace
