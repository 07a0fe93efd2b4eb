#pragma once

// The buffer in front of an audio output: pushed audio of any rate and channel count is
// converted to the output's and handed out again, in push order, as interleaved floats.
// It has no clock: the producer paces itself. It keeps at most `kMaxBufferedSeconds` of
// converted sound; older sound is dropped with a warning.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tavmir_sample/audio.hpp"

namespace tavmir_audio_buffer {

inline constexpr double kMaxBufferedSeconds = 2.0;

namespace pipeline {

struct PipelineConfig {
  std::uint32_t input_sample_rate = 0;
  std::uint32_t input_channels = 0;
  std::uint32_t output_sample_rate = 0;
  std::uint32_t output_channels = 0;
};

// The resampler (FFmpeg's) and the filter graph (abuffer -> anull -> abuffersink) that cuts
// its output into blocks of 1024 frames.
class AudioPipeline {
 public:
  ~AudioPipeline();
  AudioPipeline(AudioPipeline&&) noexcept;
  AudioPipeline& operator=(AudioPipeline&&) noexcept;

  // The buffer source's argument text.
  const std::string& source_arguments() const;
  // Frames the output frame of a push of `input_frames` has room for.
  int output_capacity(int input_frames) const;

  struct Impl;
  explicit AudioPipeline(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

AudioPipeline build_filter_graph(const PipelineConfig& config);
// Converts the sample and queues the result. "unable to resample audio" (a rate or layout
// other than the first's among them), "unable to send audio frame to filter".
void push_frame(AudioPipeline& pipeline, const std::shared_ptr<const tavmir_sample::AudioSample>& sample);
// The next block of 1024 frames; none while fewer are queued.
std::shared_ptr<const tavmir_sample::AudioSample> pull_frame(AudioPipeline& pipeline);
// Frames queued in the graph and not yet pulled.
std::uint64_t queued_frames(const AudioPipeline& pipeline);

}  // namespace pipeline

// Not locked: the sink keeps it behind its own lock.
class AudioBuffer {
 public:
  AudioBuffer(std::uint32_t output_sample_rate, std::uint32_t output_channels);
  ~AudioBuffer();
  AudioBuffer(AudioBuffer&&) noexcept;
  AudioBuffer& operator=(AudioBuffer&&) noexcept;

  // The first successful push fixes the input rate and channel count. Throws the
  // pipeline's errors; a failed push drops that sample and keeps what was queued.
  void push(const std::shared_ptr<const tavmir_sample::AudioSample>& sample);
  // Copies up to `destination.size()` values, oldest first, without waiting for more; the
  // count written.
  std::size_t read(std::span<float> destination);
  // Converted frames not yet read (some may wait in the graph for a whole block).
  std::uint64_t held_frames() const;

  std::uint32_t sample_rate() const { return rate_; }
  std::uint32_t channels() const { return channels_; }
  const std::optional<pipeline::AudioPipeline>& audio_pipeline() const { return pipeline_; }

 private:
  std::uint32_t rate_;
  std::uint32_t channels_;
  std::shared_ptr<const tavmir_sample::AudioSample> current_;
  std::size_t position_ = 0;
  std::optional<pipeline::AudioPipeline> pipeline_;
};

}  // namespace tavmir_audio_buffer
