// Noise cancelling on the audio path, in one run:
//  - RnnEngine: the RNN denoiser over 60 s of speech (the noisy speech of its tests, looped),
//    against RnnFfts: the three 960-point FFTW transforms of each of those frames alone;
//  - DeepFilterNetFrameStep: the deep filtering frame step over 5 s of the same speech on
//    the DeepFilterNet3-shaped graphs of tools/test_graphs (random weights), against
//    DeepFilterNetWholeSequence: one run of each of the three original graphs over the
//    features of all those frames at once.
// "x_realtime" is audio seconds processed per second.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "tavmir_audio_filter_noise_cancelling/deepfilternet/model.hpp"
#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_test_graphs/graphs.hpp"

namespace {

namespace nn = tavmir_audio_filter_noise_cancelling::nnnoiseless;
namespace df = tavmir_audio_filter_noise_cancelling::deepfilternet;

// `seconds` of the tests' noisy speech at 48 kHz, in the scaled domain (+-32767).
std::vector<float> speech(std::size_t seconds) {
  auto bytes = tavmir::read_regular_file<std::vector<std::uint8_t>>(TAVMIR_SPEECH, 1 << 20);
  std::vector<float> one(bytes.size() / 2);
  for (std::size_t i = 0; i < one.size(); ++i) {
    // Samples are 16-bit little-endian. The cast to int16_t restores the sign: bytes 0x00 0x80
    // make 32768 as an int and become -32768. An odd last byte is left out by the halved size
    // above.
    one[i] = static_cast<float>(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  std::vector<float> out;
  while (out.size() < seconds * 48000) out.insert(out.end(), one.begin(), one.end());
  // The loop appends whole copies of the speech and may overshoot; this cuts the result to the
  // exact length, 2,880,000 samples for 60 s.
  out.resize(seconds * 48000);
  return out;
}

nn::RnnModel rnn_model() {
  return *nn::RnnModel::from_bytes(tavmir::read_regular_file<std::vector<std::uint8_t>>(TAVMIR_RNN_MODEL, 1 << 20));
}

// kIsRate divides the total by the measured seconds: 10 rounds of 60 s of audio in 2 s give 300.
void set_rate(benchmark::State& state, double audio_seconds) {
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RnnEngine(benchmark::State& state) {
  const std::vector<float> input = speech(60);
  const nn::RnnModel model = rnn_model();
  std::vector<float> out(nn::FRAME_SIZE);
  for (auto _ : state) {
    // A new state each round, so no round starts with what the last one left behind. Making it is
    // part of the measured time; reading the model is not.
    auto denoiser = std::make_unique<nn::DenoiseState>(model);
    for (std::size_t start = 0; start + nn::FRAME_SIZE <= input.size(); start += nn::FRAME_SIZE) {
      denoiser->process_frame(out, std::span<const float>(input).subspan(start, nn::FRAME_SIZE));
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, 60.0);
}
BENCHMARK(BM_RnnEngine)->Unit(benchmark::kMillisecond);

void BM_RnnFfts(benchmark::State& state) {
  // One second more than is measured, because the last window reaches a frame past the 60 s and
  // the second transform reads one sample further still.
  const std::vector<float> input = speech(61);
  auto fft = tavmir_audio_filter_noise_cancelling::RealFft::of_size(nn::WINDOW_SIZE);
  std::vector<std::complex<float>> x(nn::FREQ_SIZE), p(nn::FREQ_SIZE);
  std::vector<float> y(nn::WINDOW_SIZE);
  for (auto _ : state) {
    // The step is a frame but each read is a window. With a window of two frames the bound becomes
    // start <= 60 * 48000 - FRAME_SIZE, the same starts as in BM_RnnEngine.
    for (std::size_t start = 0; start + nn::WINDOW_SIZE <= 60 * 48000 + nn::FRAME_SIZE; start += nn::FRAME_SIZE) {
      fft->forward(input.data() + start, x.data());
      fft->forward(input.data() + start + 1, p.data());
      // The next step fills x again before it is read, so nothing depends on what the inverse
      // leaves in it.
      fft->inverse(x.data(), y.data());
    }
    benchmark::DoNotOptimize(y.data());
  }
  set_rate(state, 60.0);
}
BENCHMARK(BM_RnnFfts)->Unit(benchmark::kMillisecond);

// 500 frames of 480 samples are 240,000 samples, 5 s at 48 kHz. Both deep filtering benchmarks use
// this count, which keeps their rates comparable.
constexpr std::int64_t kDfFrames = 500;

df::DeepFilterNetArchive df3_archive() {
  const auto dir = tavmir_test_graphs::test_graphs() / "df3";
  return {df::IniDocument::parse(tavmir_test_graphs::read_text(dir / "config.ini")),
          tavmir_test_graphs::read_bytes(dir / "enc.onnx"), tavmir_test_graphs::read_bytes(dir / "erb_dec.onnx"),
          tavmir_test_graphs::read_bytes(dir / "df_dec.onnx")};
}

// Unlike the RNN input, this is scaled to the range -1 to 1: a sample of -16384 becomes -0.5. Six
// seconds are read and cut to the 5 s that kDfFrames covers.
std::vector<float> df_audio() {
  std::vector<float> x = speech(6);
  for (float& v : x) v /= 32768.0f;
  x.resize(kDfFrames * 480);
  return x;
}

void BM_DeepFilterNetFrameStep(benchmark::State& state) {
  tavmir_test_graphs::use_bundled_runtime();
  const std::vector<float> input = df_audio();
  const df::DeepFilterNetModel prepared = df::init_models(df3_archive(), df::DeepFilterNetSettings{});
  std::vector<float> out(480);
  for (auto _ : state) {
    // Each round steps its own copy of the prepared model, so init_models is paid once, outside
    // the timing, and only the copy counts.
    df::DeepFilterNetModel model = prepared;
    for (std::int64_t f = 0; f < kDfFrames; ++f) {
      model.process_frame(std::span<const float>(input).subspan(static_cast<std::size_t>(f) * 480, 480), out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // A frame is 480 / 48000 = 0.01 s, so a round stands for 5 s of audio.
  set_rate(state, static_cast<double>(kDfFrames) * 0.01);
}
BENCHMARK(BM_DeepFilterNetFrameStep)->Unit(benchmark::kMillisecond);

// The features are computed ahead of the loop, so the timing covers the three graph runs and not
// the analysis of the audio.
void BM_DeepFilterNetWholeSequence(benchmark::State& state) {
  tavmir_test_graphs::use_bundled_runtime();
  const std::vector<float> input = df_audio();
  // The features of every frame, as the frame step computes them.
  df::StftState stft(48000, 960, 480, 32, 2);
  stft.init_erb_norm();
  stft.init_unit_norm(96);
  tavmir_onnx::Tensor feat_erb = tavmir_onnx::Tensor::zeros({1, 1, kDfFrames, 32});
  tavmir_onnx::Tensor feat_spec = tavmir_onnx::Tensor::zeros({1, 2, kDfFrames, 96});
  // A 960-point real transform has 960 / 2 + 1 = 481 bins; the complex features use 96 values of
  // each frame.
  std::vector<std::complex<float>> spectrum(481), complex(96);
  std::vector<float> erb(32);
  // All frames go through the one stft object in time order, after both of its norms are set up.
  for (std::int64_t f = 0; f < kDfFrames; ++f) {
    stft.analysis(std::span<const float>(input).subspan(static_cast<std::size_t>(f) * 480, 480), spectrum);
    stft.erb_features(spectrum, 0.99f, erb);
    stft.complex_features(spectrum, 0.99f, complex);
    std::copy(erb.begin(), erb.end(), feat_erb.data.begin() + f * 32);
    for (std::size_t k = 0; k < 96; ++k) {
      // Real parts fill the first channel of the {1, 2, 500, 96} tensor and imaginary parts the
      // second, 500 rows further on. For frame 3 and k = 5 the real part goes to 3 * 96 + 5 = 293
      // and the imaginary part to 503 * 96 + 5 = 48293.
      feat_spec.data[static_cast<std::size_t>(f) * 96 + k] = complex[k].real();
      feat_spec.data[static_cast<std::size_t>(kDfFrames + f) * 96 + k] = complex[k].imag();
    }
  }
  const auto dir = tavmir_test_graphs::test_graphs() / "df3";
  auto runtime = tavmir_onnx::runtime();
  tavmir_onnx::Session enc(runtime, tavmir_test_graphs::read_bytes(dir / "enc.onnx"), "enc");
  tavmir_onnx::Session erb_dec(runtime, tavmir_test_graphs::read_bytes(dir / "erb_dec.onnx"), "erb_dec");
  tavmir_onnx::Session df_dec(runtime, tavmir_test_graphs::read_bytes(dir / "df_dec.onnx"), "df_dec");
  // The order of enc_out fixes the indices used in the loop: e[0] to e[3] are e0 to e3, e[4] is
  // emb and e[5] is c0. The last output, lsnr, is asked for but fed to neither decoder. Changing
  // this list means changing those indices too.
  const std::vector<std::string> enc_in{"feat_erb", "feat_spec"}, enc_out{"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"};
  const std::vector<std::string> erb_in{"emb", "e3", "e2", "e1", "e0"}, erb_out{"m"};
  const std::vector<std::string> df_in{"emb", "c0"}, df_out{"coefs"};
  for (auto _ : state) {
    std::vector<tavmir_onnx::TensorRef> in{feat_erb, feat_spec};
    auto e = enc.run(enc_in, in, enc_out);
    // Inputs are matched to names by position, so this follows erb_in, with the encoder's levels
    // from e3 down to e0.
    std::vector<tavmir_onnx::TensorRef> erb_inputs{e[4], e[3], e[2], e[1], e[0]};
    auto m = erb_dec.run(erb_in, erb_inputs, erb_out);
    // This decoder takes only encoder outputs and nothing from m, so the two decoder runs don't
    // depend on each other.
    std::vector<tavmir_onnx::TensorRef> df_inputs{e[4], e[5]};
    auto coefs = df_dec.run(df_in, df_inputs, df_out);
    benchmark::DoNotOptimize(m[0].data.data());
    benchmark::DoNotOptimize(coefs[0].data.data());
  }
  set_rate(state, static_cast<double>(kDfFrames) * 0.01);
}
BENCHMARK(BM_DeepFilterNetWholeSequence)->Unit(benchmark::kMillisecond);

}  // namespace
