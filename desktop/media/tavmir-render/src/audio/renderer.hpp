#pragma once

// The audio renderer: the audio layers of a timeline mixed, by plain addition, into a
// gapless run of mono blocks of at most 1024 frames, from a position that advances with
// every block. Stretches without sound come out as zeros.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "audio/source.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_time/time.hpp"

namespace tavmir_render::audio {

inline constexpr std::uint64_t kBlockFrames = 1024;

struct AudioRendererOptions {
  std::optional<std::filesystem::path> deep_filter_model_path;
  std::optional<std::filesystem::path> rnn_denoiser_model_path;
  std::optional<tavmir_shared_pool::SharedPool> pool;
  std::uint32_t sample_rate = 48000;
  std::uint8_t channel_layout = 0;  // 0 mono, 1 stereo
  Denoiser auto_denoiser = Denoiser::NnNoiseless;
  // Off: chains are decoder and volume only; a segment asking for noise cancelling plays
  // unfiltered (one warning per source).
  bool noise_cancelling = true;
};

class AudioRenderer {
 public:
  // Fails with "AudioRenderer only supports mono audio at the moment" for stereo.
  explicit AudioRenderer(AudioRendererOptions options);

  // The next block, or nothing once the position has reached `duration`. A failure leaves
  // the position where it was.
  std::optional<std::shared_ptr<const tavmir_sample::AudioSample>> render(const RenderTimeline& timeline,
                                                                         double duration);
  // Below 0: 0, with a warning.
  void seek(double seconds);
  tavmir_time::Time position() const;
  // The source of a media file, once a render has made it.
  std::shared_ptr<const PipelineSource> source_of(const std::filesystem::path& path) const {
    const auto found = sources_.find(path);
    return found == sources_.end() ? nullptr : found->second;
  }

 private:
  std::shared_ptr<PipelineSource> source_for(const std::filesystem::path& path);

  std::optional<NoiseCancellingModels> models_;
  std::map<std::filesystem::path, std::shared_ptr<PipelineSource>> sources_;
  std::shared_ptr<PipelineSource> silent_;
  std::optional<tavmir_shared_pool::SharedPool> pool_;
  std::uint32_t sample_rate_;
  Denoiser auto_denoiser_;
  std::uint64_t position_ = 0;
};

}  // namespace tavmir_render::audio
