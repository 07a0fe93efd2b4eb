/*
 * Tests the recurrent-network noise suppressor from the inside out: the model file and its parser,
 * the features computed per frame, the frame step, and the filter that feeds it from a buffered
 * source. The frame step puts out its result one frame late, so most comparisons are shifted by
 * 480 samples and the first frame is treated apart. Frame state, network memories and the dry
 * frame used for mixing persist between calls, so tests that compare two runs build separate
 * objects and advance them in step.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"
#include "tavmir_audio_filter_testing/sources.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/process.hpp"

namespace nnnoiseless_test {

namespace nn = tavmir_audio_filter_noise_cancelling::nnnoiseless;
using tavmir_audio_filter::Block;
using tavmir_audio_filter::FilterSourceBuffer;
using tavmir_audio_filter_testing::VectorSource;

// Returns a fresh copy on each call, which the malformed cases below go on to modify. The size cap
// of 1 << 20 is well above the 87521 bytes of the file.
std::vector<std::uint8_t> model_bytes() {
  return tavmir::read_regular_file<std::vector<std::uint8_t>>(TAVMIR_RNN_MODEL, 1 << 20);
}

// Parsed once on first use and kept for the rest of the program, so states built from the
// reference can outlive a single test. The dereference needs a file that parses.
const nn::RnnModel& model() {
  static const nn::RnnModel m = *nn::RnnModel::from_bytes(model_bytes());
  return m;
}

std::vector<float> read_pcm16(const std::string& name) {
  auto bytes =
      tavmir::read_regular_file<std::vector<std::uint8_t>>(std::string(TAVMIR_NC_TEST_DATA) + "/" + name, 1 << 20);
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Low byte first, then reinterpreted as signed: 0x34 0x12 gives 4660 and 0xff 0xff gives -1.
    // The samples keep their 16-bit range and are not scaled to 1.
    out[i] = static_cast<float>(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return out;
}

// The model shipped as resources/nnnoiseless.rnn is exactly the one the reference output was
// made with, and its licence travels beside it.
TEST(RnnModel, TheShippedModelIsTheReferenceOne) {
  const auto bytes = model_bytes();
  EXPECT_EQ(bytes.size(), 87521u);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte, zero included: 0x0a must give "0a", or the text would be shorter than the
  // 64 digits of the expected hash.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  EXPECT_EQ(hex, "e6de5fbfadf7ec91d1b24d6a6ccfd0290cb4d8bf555c5eab3ce41506f67a58b1");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::string(TAVMIR_RNN_MODEL) + ".COPYING"));
}

TEST(DenoiseState, MatchesTheReferenceOutputFrameByFrame) {
  auto state = std::make_unique<nn::DenoiseState>(model());
  std::vector<float> input = read_pcm16("testing.raw");
  std::vector<float> reference = read_pcm16("reference_output.raw");
  std::vector<float> output;
  std::vector<float> frame(nn::FRAME_SIZE);
  // A remainder shorter than a frame is dropped.
  for (std::size_t start = 0; start + nn::FRAME_SIZE <= input.size(); start += nn::FRAME_SIZE) {
    state->process_frame(frame, std::span<const float>(input).subspan(start, nn::FRAME_SIZE));
    output.insert(output.end(), frame.begin(), frame.end());
  }
  // The reference starts with the output of the second frame.
  ASSERT_GE(output.size(), reference.size() + nn::FRAME_SIZE);
  // The squared error is taken relative to the energy of the reference. A bound of 1e-4 is an
  // error of 1 % in amplitude, which leaves room for rounding differences but not for a wrong
  // frame.
  double error = 0.0, energy = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    double d = output[i + nn::FRAME_SIZE] - reference[i];
    error += d * d;
    energy += static_cast<double>(reference[i]) * reference[i];
  }
  EXPECT_LT(error / energy, 1e-4);
}

// A model of the smallest sizes that fit together, built layer by layer.
struct TinyModel {
  struct Layer {
    int inputs, neurons, activation;
    bool gru;
  };
  // The sizes depend on each other: the two later GRU layers take the 42 features plus the single
  // outputs of two earlier layers, 42 + 1 + 1 = 44, and the fifth layer must give 22 values.
  std::vector<Layer> layers = {{42, 1, 0, false}, {1, 1, 1, true},   {44, 1, 2, true},
                               {44, 1, 0, true},  {1, 22, 1, false}, {1, 1, 1, false}};
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    for (const Layer& l : layers) {
      out.push_back(static_cast<std::uint8_t>(l.inputs));
      out.push_back(static_cast<std::uint8_t>(l.neurons));
      out.push_back(static_cast<std::uint8_t>(l.activation));
      // A GRU has three sets of input weights, recurrent weights and biases, a dense layer just
      // one set of weights and biases. The third layer thus needs 3 * 1 * (44 + 1) + 3 = 138 bytes
      // and the first 42 * 1 + 1 = 43.
      std::size_t weights = l.gru ? 3u * l.neurons * (l.inputs + l.neurons) + 3u * l.neurons
                                  : static_cast<std::size_t>(l.inputs) * l.neurons + l.neurons;
      // The values wrap at 256, so i = 37 gives 259 - 256 = 3. Only their number matters for
      // whether the file is accepted.
      for (std::size_t i = 0; i < weights; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
    }
    return out;
  }
};

TEST(RnnModel, AcceptsOnlyFilesWhoseLayersFitTogether) {
  EXPECT_TRUE(nn::RnnModel::from_bytes(model_bytes()));
  EXPECT_TRUE(nn::RnnModel::from_bytes(TinyModel().bytes()));

  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
  };
  // The cases that edit a TinyModel go through bytes(), which recomputes the weight counts. The
  // file length therefore still agrees with its headers, and the refusal must come from the
  // altered size or activation itself.
  const Case cases[] = {
      {"one byte more",
       [] {
         auto b = model_bytes();
         b.push_back(0);
         return b;
       }},
      {"one byte less",
       [] {
         auto b = model_bytes();
         b.pop_back();
         return b;
       }},
      {"a denoise_output of 21 neurons",
       [] {
         TinyModel m;
         m.layers[4].neurons = 21;
         return m.bytes();
       }},
      {"an activation of 3",
       [] {
         TinyModel m;
         m.layers[1].activation = 3;
         return m.bytes();
       }},
      {"a count of 0x80",
       [] {
         auto b = TinyModel().bytes();
         // The first byte is the input count of the first layer. 0x80 is 128 unsigned but negative
         // as a signed byte, and must not be taken as a size in either reading.
         b[0] = 0x80;
         return b;
       }},
      {"noise_gru inputs that are not the sum",
       [] {
         TinyModel m;
         m.layers[2].inputs = 45;
         return m.bytes();
       }},
      {"no bytes", [] { return std::vector<std::uint8_t>{}; }},
  };
  for (const Case& c : cases) EXPECT_FALSE(nn::RnnModel::from_bytes(c.bytes())) << c.name;
}

TEST(Features, SilenceAndTheFirstFrames) {
  // A new analysis holds only zeros, and the return value true means the frame counts as silent.
  nn::FrameAnalysis silent;
  EXPECT_TRUE(nn::compute_frame_features(silent));
  for (float f : silent.features) EXPECT_EQ(f, 0.0f);

  // A voice-like signal: harmonics of 200 Hz, a period of 240 samples.
  nn::FrameAnalysis voiced;
  for (std::size_t n = 0; n < nn::PITCH_BUF_SIZE; ++n) {
    float v = 0.0f;
    for (int h = 1; h <= 10; ++h)
      v += 3000.0f / h * std::sin(2.0f * std::numbers::pi_v<float> * 200.0f * h * n / 48000.0f);
    voiced.pitch_buf[n] = v;
  }
  ASSERT_FALSE(nn::compute_frame_features(voiced));
  // 48000 / 200 = 240 samples. The feature checked next is that period shifted and scaled: (240 -
  // 300) * 0.01 = -0.6.
  EXPECT_EQ(voiced.period, 240);
  EXPECT_FLOAT_EQ(voiced.features[40], -0.6f);
  // The cepstral memory held zero rows: the sums and differences are the first row itself.
  for (std::size_t i = 0; i < 6; ++i) {
    // With c1 and c2 zero, c0 + c1 + c2, c0 - c2 and c0 - 2 * c1 + c2 all reduce to c0.
    EXPECT_FLOAT_EQ(voiced.features[i], voiced.features[22 + i]);
    EXPECT_FLOAT_EQ(voiced.features[i], voiced.features[28 + i]);
  }

  // A pitch far above the search range, and noise: never a period below 60.
  for (int signal = 0; signal < 2; ++signal) {
    // The sine at 3000 Hz has a period of 48000 / 3000 = 16 samples, far below the lower limit of
    // 60, so the search has to settle on a multiple or another value in range.
    nn::FrameAnalysis high;
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    for (std::size_t n = 0; n < nn::PITCH_BUF_SIZE; ++n) {
      high.pitch_buf[n] =
          signal == 0 ? 8000.0f * std::sin(2.0f * std::numbers::pi_v<float> * 3000.0f * n / 48000.0f) : noise(random);
    }
    // Repeated on one object, because the period found in one call is remembered and can influence
    // the next.
    for (int frame = 0; frame < 3; ++frame) {
      nn::compute_frame_features(high);
      EXPECT_GE(high.period, 60);
      EXPECT_GE(high.pitch.last_period(), 60);
    }
  }
}

// The high-pass of the frame step, as the tests expect it.
std::vector<float> highpass(const std::vector<float>& x) {
  std::vector<float> y(x.size());
  float m0 = 0.0f, m1 = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Computed in double but stored in float, like the step it is compared with to 1e-6. m0 has to
    // be updated first, as it needs the old m1. For an input of 1, 1 the output is 1, then 1 +
    // (1.99599 - 2) = 0.99599, so a constant level fades away.
    double xi = x[i], yi = m0 + xi;
    m0 = static_cast<float>(m1 + static_cast<double>(1.99599f) * yi - 2.0 * xi);
    m1 = static_cast<float>(xi - static_cast<double>(0.996f) * yi);
    y[i] = static_cast<float>(yi);
  }
  return y;
}

TEST(DenoiseState, LowEnergyFramesPassOneFrameLateWithMemoriesKept) {
  // Quiet frames (band energies far below 0.04) from the start: every output is the
  // high-passed input, one frame late, and the network never runs.
  std::vector<float> quiet(8 * nn::FRAME_SIZE);
  for (std::size_t n = 0; n < quiet.size(); ++n) quiet[n] = 0.05f * std::sin(0.05f * static_cast<float>(n));
  std::vector<float> frame(nn::FRAME_SIZE), out(nn::FRAME_SIZE), result;
  auto quiet_state = std::make_unique<nn::DenoiseState>(model());
  for (std::size_t start = 0; start < quiet.size(); start += nn::FRAME_SIZE) {
    quiet_state->process_frame(out, std::span<const float>(quiet).subspan(start, nn::FRAME_SIZE));
    result.insert(result.end(), out.begin(), out.end());
  }
  std::vector<float> expected = highpass(quiet);
  for (std::size_t n = nn::FRAME_SIZE; n < result.size(); ++n) {
    ASSERT_NEAR(result[n], expected[n - nn::FRAME_SIZE], 1e-6f) << n;
  }
  // The memories start at zero, so zeros after eight frames show that the network was not run.
  for (float h : quiet_state->rnn().vad_gru_state) EXPECT_EQ(h, 0.0f);

  // After loud frames, silent frames leave the gains and the network's memories as they were.
  auto state = std::make_unique<nn::DenoiseState>(model());
  std::mt19937 random(5);
  std::normal_distribution<float> loud(0.0f, 2000.0f);
  // Loud noise first, so that gains and memories hold values that a reset would visibly change.
  for (int i = 0; i < 3; ++i) {
    for (float& v : frame) v = loud(random);
    state->process_frame(out, frame);
  }
  // Zeros until the high-pass has rung out and a frame is silent.
  std::fill(frame.begin(), frame.end(), 0.0f);
  int zeros = 0;
  auto silent = [&] {
    return std::all_of(state->analysis().features.begin(), state->analysis().features.end(),
                       [](float f) { return f == 0.0f; });
  };
  // The high-pass is recursive and keeps ringing after the input has gone to zero, so the first
  // zero frames are not silent yet. The loop gives up after 200 frames, and the check after it
  // tells that apart from success.
  do {
    state->process_frame(out, frame);
  } while (!silent() && ++zeros < 200);
  ASSERT_TRUE(silent());
  // Both are copies, not references. Otherwise the comparison at the end would hold a value
  // against itself.
  const nn::Bands gains = state->last_gains();
  const std::vector<float> noise_gru = state->rnn().noise_gru_state;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state->process_frame(out, frame), 0.0f);
    for (float f : state->analysis().features) EXPECT_EQ(f, 0.0f);
  }
  EXPECT_EQ(state->last_gains(), gains);
  EXPECT_EQ(state->rnn().noise_gru_state, noise_gru);
}

class NnNoiselessFilterTest : public testing::Test {
 protected:
  std::vector<float> noisy_voice(std::size_t frames) {
    std::vector<float> x(frames);
    // The fixed seed makes calls with the same length return the same signal, so separate runs can
    // be compared.
    std::mt19937 random(9);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t n = 0; n < frames; ++n) x[n] = 0.3f * std::sin(0.03f * static_cast<float>(n)) + noise(random);
    return x;
  }

  // Every output sample of the filter over `input` at `strength`, per read.
  std::vector<std::vector<float>> run(const std::vector<float>& input, float strength, std::size_t reads,
                                      std::vector<Block>* blocks = nullptr) {
    // A new filter and a new slot for each run, so nothing carries over from one strength to the
    // next.
    nn::NnNoiselessFilter filter(TAVMIR_RNN_MODEL, std::make_shared<nn::RnnModelSlot>());
    FilterSourceBuffer buffer(std::make_shared<VectorSource>(input, 1, 1152));
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < reads; ++i) {
      // The buffer is larger than a frame and filled with -7, a value that shows where the filter
      // stopped writing.
      std::vector<float> output(1024, -7.0f);
      auto block = filter.process(buffer, 1, output, strength);
      if (!block) break;
      if (blocks != nullptr) blocks->push_back(*block);
      out.push_back(output);
    }
    return out;
  }
};

TEST_F(NnNoiselessFilterTest, MixesTheDryFrameBeforeByStrength) {
  const std::vector<float> input = noisy_voice(480 * 5 + 100);
  std::vector<Block> blocks;
  auto wet = run(input, 1.0f, 10, &blocks);
  // 2500 samples make five full frames and one of 100, so six of the ten allowed reads return a
  // block.
  ASSERT_EQ(wet.size(), 6u);
  EXPECT_EQ(blocks.back(), (Block{2400, 100}));              // the last block reports its 100 frames
  for (const auto& read : wet) EXPECT_EQ(read[480], -7.0f);  // 480 samples written, no more

  // The first call has only zeros to emit.
  float first = 0.0f;
  for (std::size_t i = 0; i < 480; ++i) first = std::max(first, std::fabs(wet[0][i]));
  float later = 0.0f;
  for (std::size_t i = 0; i < 480; ++i) later = std::max(later, std::fabs(wet[2][i]));
  EXPECT_LT(first, later / 10.0f);

  // A strength of 0.99 already counts as full: the output is identical, not just close, and no dry
  // signal is mixed in.
  EXPECT_EQ(run(input, 0.99f, 10), wet);

  // A seek resets nothing: the first frame after it mixes in the last frame before it.
  nn::NnNoiselessFilter full(TAVMIR_RNN_MODEL, std::make_shared<nn::RnnModelSlot>());
  // Two filters advance in step over the same input. The one at full strength supplies the wet
  // signal for the expected mix of the other.
  nn::NnNoiselessFilter mixed(TAVMIR_RNN_MODEL, std::make_shared<nn::RnnModelSlot>());
  FilterSourceBuffer full_buffer(std::make_shared<VectorSource>(input, 1, 480));
  FilterSourceBuffer mixed_buffer(std::make_shared<VectorSource>(input, 1, 480));
  std::vector<float> a(480), b(480);
  // After two reads the last dry frame is input[480] to input[959]. It is the one the first read
  // after the seek must mix in.
  for (int i = 0; i < 2; ++i) {
    full.process(full_buffer, 1, a, 1.0f);
    mixed.process(mixed_buffer, 1, b, 0.5f);
  }
  full_buffer.seek(0);
  mixed_buffer.seek(0);
  EXPECT_EQ(full.process(full_buffer, 1, a, 1.0f), (Block{0, 480}));
  mixed.process(mixed_buffer, 1, b, 0.5f);
  for (std::size_t i = 0; i < 480; ++i) ASSERT_FLOAT_EQ(b[i], a[i] * 0.5f + input[480 + i] * 0.5f) << i;
  auto half = run(input, 0.5f, 10);
  for (std::size_t r = 0; r < half.size(); ++r) {
    for (std::size_t i = 0; i < 480; ++i) {
      // The dry signal is delayed by a frame to line up with the wet one: read 0 mixes with zeros
      // and read 3 with the samples from 960 on.
      const float dry = r == 0 ? 0.0f : input[(r - 1) * 480 + i];
      ASSERT_FLOAT_EQ(half[r][i], wet[r][i] * 0.5f + dry * 0.5f) << r << " " << i;
    }
  }
}

TEST_F(NnNoiselessFilterTest, FailsClearlyOnTheModelFileAndTriesAgain) {
  tavmir_test_support::TempDir dir;
  // Held by the test as well, so it can see whether a load has left a model in it.
  auto slot = std::make_shared<nn::RnnModelSlot>();
  nn::NnNoiselessFilter filter(dir / "nnnoiseless.rnn", slot);
  FilterSourceBuffer buffer(std::make_shared<VectorSource>(noisy_voice(4800), 1, 480));
  std::vector<float> out(480);
  // Returns a text in the case without an exception too, so a failed comparison shows what
  // happened.
  auto error = [&] {
    try {
      filter.process(buffer, 1, out, 1.0f);
    } catch (const tavmir::Error& e) {
      return std::string(e.text());
    }
    return std::string("no error");
  };
  EXPECT_NE(error().find("No such file or directory"), std::string::npos);
  // The same filter is used on. The message changes with the file, which shows that the first
  // failure was not remembered.
  tavmir_test_support::write_file(dir / "nnnoiseless.rnn", "not a model");
  EXPECT_EQ(error(), "Could not load model from bytes");
  EXPECT_FALSE(slot->model);
  std::filesystem::copy_file(TAVMIR_RNN_MODEL, dir / "nnnoiseless.rnn",
                             std::filesystem::copy_options::overwrite_existing);
  // The block starts at 0, so the two failed calls took no samples from the source.
  EXPECT_EQ(filter.process(buffer, 1, out, 1.0f), (Block{0, 480}));
  EXPECT_TRUE(slot->model);
  // A channel count of 2 is refused even with the model loaded.
  EXPECT_THROW(filter.process(buffer, 2, out, 1.0f), tavmir::Error);
}

}  // namespace nnnoiseless_test
