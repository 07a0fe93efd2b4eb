#pragma once

// The deep filtering engine of the noise-cancelling filter: one hop of 480 mono frames per
// call through the filter's FilterSourceBuffer, enhanced by the model's frame step and mixed
// with the dry signal by the strength. The model is loaded lazily from the archive by the
// first filter of a NoiseCancellingModels and copied for the others.

#include <array>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tavmir_audio_filter/buffer.hpp"
#include "tavmir_audio_filter_noise_cancelling/deepfilternet/model.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_audio_filter_noise_cancelling::deepfilternet {

inline constexpr std::size_t HOP_FRAMES = 480;
inline constexpr std::size_t HOP_BUFFER_SAMPLES = 960;
inline constexpr float FULL_WET_STRENGTH = 0.99f;
// The largest archive read.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 512ull << 20;

// The settings the filter builds its model with.
DeepFilterNetSettings filter_settings();

// The loaded model that the filters of one NoiseCancellingModels share, and the error of the
// last load that failed after the archive was read, kept with the file's size and
// modification time: it is returned at once until the file changes.
struct DeepFilterNetSlot {
  struct Failure {
    std::uintmax_t size;
    std::timespec modified;
    tavmir::Error error;
  };
  std::mutex mutex;
  std::optional<DeepFilterNetModel> model;
  std::optional<Failure> failure;
};

class DeepFilterNetFilter {
 public:
  DeepFilterNetFilter(std::filesystem::path model_path, std::shared_ptr<DeepFilterNetSlot> shared_model);

  // Reads one hop, writes 480 enhanced samples mixed with the dry input of the same moment
  // (delayed as the enhanced path is), and returns the position and frame count of the
  // input read. The first call loads the model.
  tavmir_audio_filter::ReadResult process(tavmir_audio_filter::FilterSourceBuffer& buffer, std::size_t channels,
                                          std::span<float> output, float strength);

  const std::optional<DeepFilterNetModel>& model() const { return model_; }

 private:
  void load();

  std::optional<DeepFilterNetModel> model_;
  std::filesystem::path model_path_;
  std::shared_ptr<DeepFilterNetSlot> shared_model_;
  std::array<float, HOP_BUFFER_SAMPLES> input_hop_{};
  // The dry signal, delayed by the model's lag: a ring of that many samples.
  std::vector<float> dry_;
  std::size_t dry_at_ = 0;
};

}  // namespace tavmir_audio_filter_noise_cancelling::deepfilternet
