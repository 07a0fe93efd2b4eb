/*
 * Routes each audio read either straight through or to one of two denoisers. Loading settles the
 * model paths and creates empty slots, which filters built from the same models then share, so the
 * NnNoiseless model file is opened only when audio is first denoised. Both denoisers and the
 * pass-through pull from the same source buffer, so a change of settings between reads carries on
 * from the same stream. Every setter, seek and read holds a borrow on one flag while it runs.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "tavmir_audio_filter_noise_cancelling/filter.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_paths/paths.hpp"

namespace tavmir_audio_filter_noise_cancelling {

namespace {
constexpr std::string_view kFilterTarget = "tavmir_audio_filter_noise_cancelling";
}

NoiseCancellingModels NoiseCancellingAudioFilter::load_models(std::optional<std::filesystem::path> deepfilternet_path,
                                                              std::optional<std::filesystem::path> nnnoiseless_path) {
  if (!nnnoiseless_path) {
    try {
      nnnoiseless_path = tavmir_paths::current_exe().parent_path() / "resources" / "nnnoiseless.rnn";
    } catch (const std::exception&) {
      // Fails at the first read, with the file's error.
      nnnoiseless_path = std::filesystem::path("resources") / "nnnoiseless.rnn";
    }
  }
  if (deepfilternet_path) {
    tavmir_log::info(kFilterTarget, "Loading DeepFilterNet model from {}", deepfilternet_path->string());
  }
  tavmir_log::info(kFilterTarget, "Loading NnNoiseless model from {}", nnnoiseless_path->string());
  return NoiseCancellingModels{std::move(deepfilternet_path), std::make_shared<deepfilternet::DeepFilterNetSlot>(),
                               std::move(*nnnoiseless_path), std::make_shared<nnnoiseless::RnnModelSlot>()};
}

// A missing DeepFilterNet path becomes an empty path here, so deepfilternet_available_ is what
// tells read() whether that engine may be used.
NoiseCancellingAudioFilter::NoiseCancellingAudioFilter(const NoiseCancellingModels& models,
                                                       tavmir_audio_filter::SourceHandle source)
    : deepfilternet_(models.deepfilternet_path.value_or(std::filesystem::path()), models.deepfilternet_model),
      nnnoiseless_(models.nnnoiseless_path, models.nnnoiseless_model),
      buffer_(std::move(source)),
      deepfilternet_available_(models.deepfilternet_path.has_value()) {}

void NoiseCancellingAudioFilter::set_denoiser(Denoiser denoiser) {
  tavmir_audio_filter::BorrowFlag::Borrow borrow(borrow_);
  denoiser_ = denoiser;
}

void NoiseCancellingAudioFilter::set_strength(float value) {
  tavmir_audio_filter::BorrowFlag::Borrow borrow(borrow_);
  // A strength that is not a number would make the layer's sound NaN: it counts as 0.
  if (std::isnan(value) || value < 0.0f || value > 1.0f) {
    tavmir_log::warn(kFilterTarget, "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping");
  }
  // NaN is handled apart because std::clamp would return it unchanged. For example, 1.7 becomes 1
  // and -0.2 becomes 0.
  strength_ = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
}

void NoiseCancellingAudioFilter::seek(std::int64_t position) {
  tavmir_audio_filter::BorrowFlag::Borrow borrow(borrow_);
  buffer_.seek(position);
}

tavmir_audio_filter::ReadResult NoiseCancellingAudioFilter::read(std::size_t channels, std::span<float> output) {
  tavmir_audio_filter::BorrowFlag::Borrow borrow(borrow_);
  const float s = strength_;
  // Tested before the channel count, so a filter turned down below MIN_STRENGTH passes
  // multichannel audio without a warning.
  if (s < MIN_STRENGTH) return buffer_.read(PASS_THROUGH_FRAMES, channels, output);
  if (channels != 1) {
    tavmir_log::warn(kFilterTarget, "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling");
    return buffer_.read(PASS_THROUGH_FRAMES, channels, output);
  }
  if (denoiser_ == Denoiser::DeepFilterNet) {
    // Returning here leaves the code below to serve both the NnNoiseless choice and the fallback
    // from an unavailable DeepFilterNet.
    if (deepfilternet_available_) return deepfilternet_.process(buffer_, 1, output, s);
    // The flag limits this warning to once per filter; denoiser_ itself is left as chosen.
    if (!unavailable_warned_) {
      tavmir_log::warn(kFilterTarget, "DeepFilterNet model archive is not available, using NnNoiseless");
      unavailable_warned_ = true;
    }
  }
  return nnnoiseless_.process(buffer_, 1, output, s);
}

}  // namespace tavmir_audio_filter_noise_cancelling
