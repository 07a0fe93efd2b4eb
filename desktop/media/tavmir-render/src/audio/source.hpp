#pragma once

// The sources of the audio renderer, one per media file: the file's sound decoded at 48 kHz
// (GraphSource), through noise cancelling and volume, kept as the chunks of the last reads
// so that neighbouring requests cost no decoding. A request is the sound of one timeline
// segment over a range of frames; the chain is sought again and reconfigured only when the
// kept chunks do not serve it.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/frame.hpp"
#include "tavmir_audio_filter/source.hpp"
#include "tavmir_audio_filter_noise_cancelling/filter.hpp"
#include "tavmir_audio_filter_volume/volume.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_render/timeline.hpp"

namespace tavmir_render::audio {

using tavmir_audio_filter_noise_cancelling::Denoiser;
using tavmir_audio_filter_noise_cancelling::NoiseCancellingModels;

inline constexpr std::uint32_t kGraphSampleRate = 48000;
inline constexpr std::size_t kChunkValues = 8192;
inline constexpr std::size_t kQueuedChunks = 10;
inline constexpr std::int64_t kSeekPreroll = 2000;

// The bottom of a chain: a media file's decoder. One read hands out one decoded block; a
// block larger than the reader's buffer is handed out over several reads.
class GraphSource final : public tavmir_audio_filter::AudioFilterSource {
 public:
  // The decoder's errors.
  static std::shared_ptr<GraphSource> open(const std::filesystem::path& path, std::uint32_t sample_rate,
                                           tavmir_sample::AudioSampleChannelLayout layout);

  void seek(std::int64_t position) override;
  tavmir_audio_filter::ReadResult read(std::size_t channels, std::span<float> buffer) override;

 private:
  GraphSource(std::unique_ptr<tavmir_decode::Decoder> decoder, std::uint32_t sample_rate)
      : decoder_(std::move(decoder)), sample_rate_(sample_rate) {}

  std::unique_ptr<tavmir_decode::Decoder> decoder_;
  std::uint32_t sample_rate_;
  tavmir_audio_filter::BorrowFlag borrow_;
  // What is left of the last decoded block, from frame `pending_offset_` on.
  std::shared_ptr<const tavmir_sample::AudioSample> pending_;
  std::uint64_t pending_offset_ = 0;
};

struct SourceChunk {
  std::int64_t start = 0;
  std::vector<float> samples;  // kChunkValues, the first frames x channels of them read
  std::uint64_t frames = 0;
  float volume = 0;
  float noise_cancelling_strength = 0;
  NoiseCancellingMode noise_cancelling_mode = NoiseCancellingMode::Auto;
  std::int64_t end() const { return start + static_cast<std::int64_t>(frames); }
};

class PipelineSource {
 public:
  // Zeros for every request (segments without a media path).
  static std::shared_ptr<PipelineSource> silent();
  // Fails with "AudioGraph only supports 48kHz sample rate, because the noise removal filter
  // currently only supports 48kHz" for another rate, or the decoder's error. Without
  // `models` the chain has no noise cancelling: a segment that asks for it plays unfiltered
  // (one warning per source).
  static std::shared_ptr<PipelineSource> create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                tavmir_sample::AudioSampleChannelLayout layout, Denoiser auto_denoiser,
                                                const std::optional<NoiseCancellingModels>& models);

  // The segment's sound for timeline frames [t, o): media frames from t - s0 + m0 on, at
  // rate r; silence where the media has none.
  AudioFrame frame_in_range(const AudioFilters& filters, std::int64_t t, std::int64_t o, std::int64_t s0,
                            std::int64_t m0, std::uint32_t r);

  // How often the chain was sought and read: requests served from the kept chunks do neither.
  std::uint64_t chain_seeks() const { return chain_seeks_; }
  std::uint64_t chain_reads() const { return chain_reads_; }

 private:
  PipelineSource() = default;
  void apply_filters(const AudioFilters& filters);

  bool silent_ = true;
  std::deque<std::shared_ptr<const SourceChunk>> chunks_;
  tavmir_audio_filter::BorrowFlag chunks_borrow_;
  std::shared_ptr<tavmir_audio_filter::AudioFilterSource> top_;
  std::shared_ptr<tavmir_audio_filter_noise_cancelling::NoiseCancellingAudioFilter> noise_;
  std::shared_ptr<tavmir_audio_filter_volume::VolumeAudioFilter> volume_;
  struct Applied {
    float volume = 0;
    float strength = 0;
    std::optional<NoiseCancellingMode> mode;
  } applied_;
  tavmir_audio_filter::BorrowFlag applied_borrow_;
  std::uint32_t channels_ = 1;
  Denoiser auto_denoiser_ = Denoiser::NnNoiseless;
  std::uint32_t sample_rate_ = kGraphSampleRate;
  bool end_of_stream_ = false;
  bool warned_unfiltered_ = false;
  std::uint64_t chain_seeks_ = 0;
  std::uint64_t chain_reads_ = 0;
  std::filesystem::path path_;
};

}  // namespace tavmir_render::audio
