#pragma once

// NoiseCancellingAudioFilter: removes background noise from a mono 48 kHz voice. Below a
// strength of 0.05 audio passes untouched; from there one of two engines denoises it and
// mixes the result with the dry signal by the strength: the RNN denoiser (NnNoiseless,
// "nnnoiseless.rnn") or the deep filtering engine (DeepFilterNet, "deepfilternet.tar.gz").
// Without a deep filtering archive, a filter set to DeepFilterNet runs the RNN denoiser.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "tavmir_audio_filter/buffer.hpp"
#include "tavmir_audio_filter/source.hpp"
#include "tavmir_audio_filter_noise_cancelling/deepfilternet/filter.hpp"
#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"

namespace tavmir_audio_filter_noise_cancelling {

inline constexpr float MIN_STRENGTH = 0.05f;
inline constexpr std::size_t PASS_THROUGH_FRAMES = 1024;

enum class Denoiser : std::uint8_t { DeepFilterNet = 0, NnNoiseless = 1 };

// The model files and the slots of their loaded models, shared by every filter made from it.
struct NoiseCancellingModels {
  std::optional<std::filesystem::path> deepfilternet_path;  // absent: not available
  std::shared_ptr<deepfilternet::DeepFilterNetSlot> deepfilternet_model;
  std::filesystem::path nnnoiseless_path;
  std::shared_ptr<nnnoiseless::RnnModelSlot> nnnoiseless_model;
};

class NoiseCancellingAudioFilter final : public tavmir_audio_filter::AudioFilterSource {
 public:
  // No file is opened here: a missing or broken one shows at the first read that needs it.
  // An absent RNN path means resources/nnnoiseless.rnn beside the executable.
  static NoiseCancellingModels load_models(std::optional<std::filesystem::path> deepfilternet_path,
                                           std::optional<std::filesystem::path> nnnoiseless_path);

  NoiseCancellingAudioFilter(const NoiseCancellingModels& models, tavmir_audio_filter::SourceHandle source);

  // Takes effect at the next read; neither engine is reset.
  void set_denoiser(Denoiser denoiser);
  // Clamped to [0, 1] with a warning when outside; a value that is not a number counts as 0.
  void set_strength(float value);
  float strength() const { return strength_; }

  void seek(std::int64_t position) override;
  tavmir_audio_filter::ReadResult read(std::size_t channels, std::span<float> output) override;

 private:
  tavmir_audio_filter::BorrowFlag borrow_;
  deepfilternet::DeepFilterNetFilter deepfilternet_;
  nnnoiseless::NnNoiselessFilter nnnoiseless_;
  tavmir_audio_filter::FilterSourceBuffer buffer_;
  float strength_ = 0.0f;
  Denoiser denoiser_ = Denoiser::NnNoiseless;
  bool deepfilternet_available_;
  bool unavailable_warned_ = false;
};

}  // namespace tavmir_audio_filter_noise_cancelling
