/*
 * Feeds audio to the Silero model window by window and gathers the windows judged speech into
 * segments. The constructor loads the model and sets both recurrent states to zero;
 * speech_segments hands the states to each run and stores the ones that come back, so windows must
 * go through in order and a later call goes on from where the last one stopped. A caller who wants
 * a recording judged on its own needs a new object.
 */
#include "tavmir_vad/silero.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_onnx/runtime.hpp"

namespace tavmir_vad {

namespace {

// Each state is kept as one flat run of 128 floats; the shape is given only when it is passed to
// the model.
constexpr std::size_t kSileroStateSize = 2 * 1 * 64;
const std::int64_t kSileroStateShape[] = {2, 1, 64};
const std::int64_t kSileroWindowShape[] = {1, static_cast<std::int64_t>(kWindowSamples)};
const std::int64_t kSileroRateShape[] = {1};

}  // namespace

SileroVad::SileroVad(const std::filesystem::path& model) : h_(kSileroStateSize, 0.0f), c_(kSileroStateSize, 0.0f) {
  std::error_code ec;
  (void)std::filesystem::status(model, ec);
  if (ec) throw tavmir::Error("Model path does not exist: " + model.string());
  auto bytes = tavmir::read_regular_file<std::vector<std::uint8_t>>(model, kMaxModelBytes);
  auto rt = tavmir_onnx::runtime();
  session_ = std::make_unique<tavmir_onnx::Session>(
      std::move(rt), std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()),
      model.filename().string());
}

SileroVad::~SileroVad() = default;

std::vector<SpeechSegment> SileroVad::speech_segments(std::span<const float> samples) {
  // The values below must stand in this order, and results are read by their place in the outputs
  // list.
  static const std::vector<std::string> inputs = {"input", "sr", "h", "c"};
  static const std::vector<std::string> outputs = {"hn", "cn", "output"};
  const std::int64_t rate[] = {16000};
  std::vector<SpeechSegment> segments;
  bool in_speech = false;
  SpeechSegment open{};
  std::vector<float> window(kWindowSamples);
  std::size_t w = 0;
  std::size_t position = 0;
  while (position < samples.size()) {
    // Computed from the window's number, not by adding 0.03 each time, so the error does not grow
    // along the recording.
    double t = static_cast<double>(w) * 480.0 / 16000.0;
    // The last window may be short and would otherwise keep samples of the one before. 1000
    // samples make windows of 480, 480 and 40, the last filled up with 440 zeros.
    std::fill(window.begin(), window.end(), 0.0f);
    std::size_t take = std::min(kWindowSamples, samples.size() - position);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(position), take, window.begin());
    position += take;
    ++w;
    tavmir_onnx::InputRef values[] = {
        tavmir_onnx::TensorRef(kSileroWindowShape, window),
        tavmir_onnx::Int64TensorRef{kSileroRateShape, rate},
        tavmir_onnx::TensorRef(kSileroStateShape, h_),
        tavmir_onnx::TensorRef(kSileroStateShape, c_),
    };
    auto results = session_->run_outputs(inputs, values, outputs);
    if (!results[0]) throw tavmir::Error("Failed to get hn");
    if (!results[1]) throw tavmir::Error("Failed to get cn");
    // A state of another size cannot carry over: the model is not the one we expect.
    if (results[0]->data.size() != kSileroStateSize || results[1]->data.size() != kSileroStateSize) {
      throw tavmir::Error("The voice activity model's state is not of shape [2, 1, 64]");
    }
    // The size check above keeps these copies inside the two buffers.
    std::copy(results[0]->data.begin(), results[0]->data.end(), h_.begin());
    std::copy(results[1]->data.begin(), results[1]->data.end(), c_.begin());
    if (!results[2]) throw tavmir::Error("Failed to get output");
    if (results[2]->shape.size() != 2 || results[2]->data.empty()) {
      throw tavmir::Error("The voice activity model's output is not a two-dimensional tensor");
    }
    float p = results[2]->data[0];
    // Strictly above: a probability equal to the threshold is silence.
    if (p > kSpeechThreshold) {
      // The start is set by a run's first window, the end by each one. Speech in windows 0 and 1
      // gives 0 to 600 ticks. As a window counts in full, the end may lie past the last sample.
      if (!in_speech) open.start = tavmir_interval_utils::seconds_to_ticks(t);
      open.end = tavmir_interval_utils::seconds_to_ticks(t + 0.03);
      in_speech = true;
    } else if (in_speech) {
      segments.push_back(open);
      in_speech = false;
    }
  }
  // A run that lasts to the end has no silent window after it to close it.
  if (in_speech) segments.push_back(open);
  return segments;
}

}  // namespace tavmir_vad
