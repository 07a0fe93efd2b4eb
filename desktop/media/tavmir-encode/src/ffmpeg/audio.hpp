#pragma once

// The sound stream of an encoder: AAC or 32-bit float PCM, cut into the codec's blocks by a
// small filter graph (abuffer -> anull -> abuffersink).
//
// The sound keeps to its stamps, so that it stays in line with the pictures whatever its
// source did: from its first block on, each block is written where its stamp puts it. A
// block later than the sound written so far by more than kTolerance (a stall, a block lost
// on the way) has silence of the difference written before it; one earlier by more than
// that has the part that overlaps left out. Closer than that, blocks follow one another,
// and a difference that grows to kCompensateMillis (a source whose clock runs apart from the
// stamps' clock, whose stamps follow it in small steps) is taken up by resampling the next
// second of sound by as many samples: every value is kept, at most half a percent faster
// or slower. Only a stream written at its source's rate is resampled so.

#include <cstdint>
#include <memory>
#include <optional>

#include "effempeg/effempeg.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_log/repeats.hpp"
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
  // How far a block may lie from the end of the sound written before it is moved there.
  static constexpr std::int64_t kToleranceMillis = 5;
  // A longer gap is not filled (a stamp that jumps so far is not a stall).
  static constexpr std::int64_t kMaxGapSeconds = 3600;
  // How far the blocks may drift from the sound written before it is resampled towards them.
  static constexpr std::int64_t kCompensateMillis = 3;

  AudioOutput(effempeg::FormatContext& output, const AudioStreamConfig& config);

  void read_stream_time_base(const effempeg::FormatContext& output);
  void encode(effempeg::FormatContext& output, const std::shared_ptr<const tavmir_sample::AudioSample>& sample);
  // Drains filter and codec at the end of the file.
  void flush(effempeg::FormatContext& output);
  // What the stream holds, in seconds: the sound written since its first block.
  double duration() const;

 private:
  void drain_filter(effempeg::FormatContext& output);
  void write_packets(effempeg::FormatContext& output);
  // `frames` interleaved frames at `values` (silence when null), at the end of the sound.
  void write_frames(effempeg::FormatContext& output, const float* values, std::int64_t frames);
  void write_silence(effempeg::FormatContext& output, std::int64_t frames);
  // An output frame with room for what `input_samples` make.
  effempeg::Frame output_frame(int input_samples);
  // Writes a resampled frame (made of `input_frames` of the input) at the end of the sound.
  void write_output(effempeg::FormatContext& output, effempeg::Frame& out, std::int64_t input_frames);

  AudioStreamConfig config_;
  effempeg::CodecContext codec_;
  effempeg::SwrContext resampler_;
  effempeg::filter::Graph graph_;
  effempeg::Rational stream_time_base_{1, 1};
  std::int64_t last_pts_ = -1;
  // The origin in ticks of this stream's timescale.
  std::int64_t origin_ticks_ = 0;
  // The first block's stamp from the origin, and the time stamp it was written at.
  std::optional<std::int64_t> first_ticks_;
  std::int64_t first_pts_ = 0;
  // Frames written since the first block, silence included: of the input, or of the output
  // for a stream at its source's rate (the same but for what resampling took up).
  std::int64_t written_ = 0;
  // Resampling takes up a drift of the stamps.
  bool compensating_ = false;
  tavmir_log::RepeatLimiter repeats_;
};

}  // namespace tavmir_encode::ffmpeg::audio
