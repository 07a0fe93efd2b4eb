#pragma once

// The RNN denoiser: noise suppression for 48000 Hz mono speech in frames of 480 samples.
// DenoiseState is the frame step; NnNoiselessFilter the engine the noise-cancelling filter
// runs, which loads the model file lazily through a slot shared by the filters of one
// NoiseCancellingModels.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "tavmir_audio_filter/buffer.hpp"
#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/features.hpp"
#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/rnn.hpp"

namespace tavmir_audio_filter_noise_cancelling::nnnoiseless {

// The largest model file read.
inline constexpr std::uintmax_t MAX_MODEL_BYTES = 1 << 20;
inline constexpr float SAMPLE_SCALE = 32767.0f;
inline constexpr float FULL_WET_STRENGTH = 0.99f;

class DenoiseState {
 public:
  explicit DenoiseState(RnnModel model);

  // Denoises one frame of exactly 480 scaled samples into the first 480 of `output`; the
  // output belongs to the previous frame (overlap-add). Returns the voice-activity value,
  // 0 for a silent frame.
  float process_frame(std::span<float> output, std::span<const float> input);

  const FrameAnalysis& analysis() const { return analysis_; }
  const Bands& last_gains() const { return last_gain_; }
  const RnnState& rnn() const { return rnn_; }

 private:
  RnnState rnn_;
  FrameAnalysis analysis_;
  std::array<float, 2> highpass_memory_{};
  Bands last_gain_{};
  std::array<float, FRAME_SIZE> synthesis_memory_{};
  Spectrum synthesis_spectrum_{};
  std::array<float, WINDOW_SIZE> synthesis_scratch_{};
};

// The slot of the loaded model that the filters of one NoiseCancellingModels share.
struct RnnModelSlot {
  std::mutex mutex;
  std::optional<RnnModel> model;
};

class NnNoiselessFilter {
 public:
  NnNoiselessFilter(std::filesystem::path model_path, std::shared_ptr<RnnModelSlot> shared_model);

  // Reads one frame of 480 mono frames through `buffer`, writes 480 denoised samples mixed
  // with the dry signal of the previous frame by `strength`, and returns the position and
  // frame count of the input read. The first call loads the model.
  tavmir_audio_filter::ReadResult process(tavmir_audio_filter::FilterSourceBuffer& buffer, std::size_t channels,
                                          std::span<float> output, float strength);

  bool loaded() const { return state_ != nullptr; }

 private:
  std::filesystem::path model_path_;
  std::optional<RnnModel> model_;
  std::shared_ptr<RnnModelSlot> shared_model_;
  std::unique_ptr<DenoiseState> state_;
  std::array<float, FRAME_SIZE> input_{};
  std::array<float, FRAME_SIZE> previous_input_{};
  std::array<float, FRAME_SIZE> scaled_input_{};
  std::array<float, FRAME_SIZE> denoised_{};
};

}  // namespace tavmir_audio_filter_noise_cancelling::nnnoiseless
