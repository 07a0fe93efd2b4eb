#pragma once

// The sound stream of an encoder: AAC or 32-bit float PCM, cut into the codec's blocks by a
// small filter graph (abuffer -> anull -> abuffersink).

#include <cstdint>
#include <memory>

#include "effempeg/effempeg.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/audio.hpp"

namespace tavmir_encode::ffmpeg::audio {

struct AudioStreamConfig {
  tavmir_time::Time origin;
  effempeg::Rational time_base;  // 1 over the first sample's timescale
  std::uint64_t stream_index = 0;
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
  int input_format = 0;  // FFmpeg's packed float
  EncoderQuality quality = 2;
  std::uint32_t input_channels = 1;
  std::uint32_t output_channels = 1;
  AudioFormat format = AudioFormat::Aac;
  bool global_header = false;
};

class AudioOutput {
 public:
  AudioOutput(effempeg::FormatContext& output, const AudioStreamConfig& config);

  void read_stream_time_base(const effempeg::FormatContext& output);
  void encode(effempeg::FormatContext& output, const std::shared_ptr<const tavmir_sample::AudioSample>& sample);
  // Drains filter and codec at the end of the file.
  void flush(effempeg::FormatContext& output);

 private:
  void drain_filter(effempeg::FormatContext& output);
  void write_packets(effempeg::FormatContext& output);

  AudioStreamConfig config_;
  effempeg::CodecContext codec_;
  effempeg::SwrContext resampler_;
  effempeg::filter::Graph graph_;
  effempeg::Rational stream_time_base_{1, 1};
  std::int64_t last_pts_ = -1;
  // The origin in ticks of this stream's timescale.
  std::int64_t origin_ticks_ = 0;
};

}  // namespace tavmir_encode::ffmpeg::audio
