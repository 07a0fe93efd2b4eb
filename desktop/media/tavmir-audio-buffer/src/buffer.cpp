/*
 * Each push resamples one sample and feeds it to the filter graph, which gathers the result into
 * fixed blocks; reading takes one block at a time out of the graph and copies from it until it is
 * used up. The pipeline is built on the first push, so until then there is nothing to read. Sound
 * waits in two places, the graph and the partly read `current_`, and the older part is in
 * `current_`. Both the length limit and the read order rest on that. Two frame counters in the
 * pipeline tell how much the graph holds.
 */
#include "tavmir_audio_buffer/buffer.hpp"

#include <cstdint>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "effempeg/effempeg.hpp"
#include "effempeg/error.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample_effempeg/audio.hpp"

namespace tavmir_audio_buffer {

namespace pipeline {

namespace {
constexpr std::string_view kBufferTarget = "tavmir_audio_buffer::buffer";
constexpr unsigned kBlockFrames = 1024;

// Visits the layout variant at compile time. There is no fallback return, so a layout type added
// to the variant needs a branch of its own here.
std::uint32_t sample_channel_count(const tavmir_sample::AudioSampleChannelLayout& layout) {
  return std::visit(
      [](const auto& l) -> std::uint32_t {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, tavmir_sample::AudioSampleChannelLayout::Mono>) return 1;
        if constexpr (std::is_same_v<L, tavmir_sample::AudioSampleChannelLayout::Stereo>) return 2;
        if constexpr (std::is_same_v<L, tavmir_sample::AudioSampleChannelLayout::Custom>) return l.value;
      },
      layout.value);
}
}  // namespace

struct AudioPipeline::Impl {
  PipelineConfig config;
  effempeg::SwrContext resampler;
  effempeg::filter::Graph graph;
  std::string source_arguments;
  // Both counters are in frames at the output rate: `frames_in` rises once the graph has accepted
  // a frame, `frames_out` when a block is pulled. Their difference is what the graph holds.
  std::uint64_t frames_in = 0;
  std::uint64_t frames_out = 0;
};

AudioPipeline::AudioPipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and moves are defaulted here because `unique_ptr` needs the complete `Impl` to
// delete it. A moved-from pipeline has a null `impl_`, so it may only be destroyed or assigned to.
AudioPipeline::~AudioPipeline() = default;
AudioPipeline::AudioPipeline(AudioPipeline&&) noexcept = default;
AudioPipeline& AudioPipeline::operator=(AudioPipeline&&) noexcept = default;
const std::string& AudioPipeline::source_arguments() const { return impl_->source_arguments; }

// At equal or higher output rates the scaled count gets 10 frames to spare: 1024 frames from 44100
// to 48000 Hz give 1114.6 + 10, cut to 1124. At a lower output rate the input count itself is
// used.
int AudioPipeline::output_capacity(int input_frames) const {
  double ratio = static_cast<double>(impl_->config.output_sample_rate) / impl_->config.input_sample_rate;
  if (ratio >= 1.0) return static_cast<int>(ratio * input_frames + 10.0);
  return input_frames;
}

AudioPipeline build_filter_graph(const PipelineConfig& config) {
  auto in_layout = tavmir_sample_effempeg::audio::ffmpeg_channel_layout(config.input_channels);
  auto out_layout = tavmir_sample_effempeg::audio::ffmpeg_channel_layout(config.output_channels);
  effempeg::SwrContext resampler(AV_SAMPLE_FMT_FLT, in_layout, static_cast<int>(config.input_sample_rate),
                                 AV_SAMPLE_FMT_FLT, out_layout, static_cast<int>(config.output_sample_rate));
  effempeg::filter::Graph graph;
  // The graph sits behind the resampler, so its source is described with the output's rate and
  // layout, and one tick of its time base is one output frame.
  std::string args = fmt::format("time_base=1/{}:sample_rate={}:sample_fmt={}:channel_layout={}",
                                 config.output_sample_rate, config.output_sample_rate,
                                 av_get_sample_fmt_name(AV_SAMPLE_FMT_FLT), out_layout.description());
  const AVFilter* abuffer = effempeg::filter::find("abuffer");
  if (abuffer == nullptr) throw tavmir::Error("Failed to find filter 'abuffer'");
  graph.add(abuffer, "in", args);
  const AVFilter* abuffersink = effempeg::filter::find("abuffersink");
  if (abuffersink == nullptr) throw tavmir::Error("Failed to find filter 'abuffersink");
  graph.add(abuffersink, "out", "");
  AVFilterContext* sink = graph.get("out");
  if (sink == nullptr) throw tavmir::Error("Failed to get output filter 'abuffersink'");
  effempeg::filter::sink_set_sample_format(sink, AV_SAMPLE_FMT_FLT);
  effempeg::filter::sink_set_channel_layout(sink, out_layout);
  effempeg::filter::sink_set_sample_rate(sink, static_cast<int>(config.output_sample_rate));
  // The names are seen from the ends already added: the open output of "in" feeds the parsed
  // chain, and the chain feeds the open input of "out".
  graph.output("in", 0).input("out", 0).parse("anull");
  graph.validate();
  sink = graph.get("out");
  if (sink == nullptr) throw tavmir::Error("Failed to get output filter");
  // The block size is a setting of the sink's input link, so it has to come after the parse that
  // creates the link.
  effempeg::filter::sink_set_frame_size(sink, kBlockFrames);
  // The values follow the member order of `Impl`; the two counters are left at their zero
  // defaults.
  return AudioPipeline(std::make_unique<AudioPipeline::Impl>(
      AudioPipeline::Impl{config, std::move(resampler), std::move(graph), std::move(args)}));
}

void push_frame(AudioPipeline& pipeline, const std::shared_ptr<const tavmir_sample::AudioSample>& sample) {
  auto& p = pipeline.impl();
  effempeg::Frame in = tavmir_sample_effempeg::audio::sample_to_frame(sample);
  effempeg::Frame out;
  out->format = AV_SAMPLE_FMT_FLT;
  av_channel_layout_copy(&out->ch_layout, p.resampler.out_layout().get());
  out->sample_rate = p.resampler.out_rate();
  out->nb_samples = pipeline.output_capacity(in->nb_samples);
  // FFmpeg sizes the buffer from the format, layout and frame count, so these must be set before
  // this call.
  effempeg::check(av_frame_get_buffer(out.get(), 0));
  try {
    // The resampler was made for the first sample's rate and layout: refuse any other.
    if (in->sample_rate != p.resampler.in_rate() ||
        sample_channel_count(sample->channel_layout()) != p.config.input_channels) {
      // Thrown inside the try block so that a mismatch gets the same context as a failure of the
      // resampler.
      throw effempeg::EffempegError::of(effempeg::EffempegError::Kind::InvalidData);
    }
    p.resampler.run(in, out);
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to resample audio");
  }
  AVFilterContext* source = p.graph.get("in");
  if (source == nullptr) throw tavmir::Error("Failed to get input filter 'abuffer'");
  // Taken before the frame is handed over, so the count does not depend on what the graph leaves
  // in it.
  int produced = out->nb_samples;
  try {
    effempeg::filter::source_add(source, out);
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to send audio frame to filter");
  }
  p.frames_in += static_cast<std::uint64_t>(produced);
}

std::shared_ptr<const tavmir_sample::AudioSample> pull_frame(AudioPipeline& pipeline) {
  auto& p = pipeline.impl();
  AVFilterContext* sink = p.graph.get("out");
  if (sink == nullptr) throw tavmir::Error("Failed to get output filter 'abuffersink");
  effempeg::Frame frame;
  try {
    effempeg::filter::sink_frame(sink, frame);
  } catch (const effempeg::EffempegError& e) {
    // Again means that less than a block is queued, which is the normal end of a read and not an
    // error.
    if (e.kind() == effempeg::EffempegError::Kind::Again || e.kind() == effempeg::EffempegError::Kind::Eof) {
      return nullptr;
    }
    throw tavmir::Error::context_over(std::current_exception(), "unable to read audio frame from filter");
  }
  int channels = frame->ch_layout.nb_channels;
  if (channels < 1) throw tavmir::Error(fmt::format("Unsupported channel layout: {}", channels));
  if (frame->format != AV_SAMPLE_FMT_FLT) throw tavmir::Error("Unsupported format");
  auto layout = tavmir_sample_effempeg::audio::channel_layout_from_ffmpeg(frame->ch_layout);
  const auto* values = reinterpret_cast<const float*>(frame->data[0]);
  // Packed floats keep all channels in the first plane, so a stereo block of 1024 frames is 2048
  // values. They are copied because `frame` is released on return.
  std::vector<float> copy(values, values + static_cast<std::size_t>(frame->nb_samples) * channels);
  p.frames_out += static_cast<std::uint64_t>(frame->nb_samples);
  // Every block is stamped with time 0; only the order of the pulls tells where it belongs.
  return tavmir_sample::make_memory_audio_sample(layout, p.config.output_sample_rate,
                                                 tavmir_time::Time{0, static_cast<std::int32_t>(p.config.output_sample_rate)},
                                                 std::move(copy));
}

std::uint64_t queued_frames(const AudioPipeline& pipeline) {
  // The cast is needed because `impl()` is not const; the counters are only read.
  auto& p = const_cast<AudioPipeline&>(pipeline).impl();
  return p.frames_in - p.frames_out;
}

}  // namespace pipeline

AudioBuffer::AudioBuffer(std::uint32_t output_sample_rate, std::uint32_t output_channels)
    : rate_(output_sample_rate), channels_(output_channels) {}
AudioBuffer::~AudioBuffer() = default;
AudioBuffer::AudioBuffer(AudioBuffer&&) noexcept = default;
AudioBuffer& AudioBuffer::operator=(AudioBuffer&&) noexcept = default;

std::uint64_t AudioBuffer::held_frames() const {
  std::uint64_t held = pipeline_ ? pipeline::queued_frames(*pipeline_) : 0;
  if (current_) {
    auto values = current_->data()->samples().size();
    // `position_` counts single values, not frames: with 1500 of 2048 stereo values read, 548 / 2
    // = 274 frames remain.
    if (values > position_) held += (values - position_) / channels_;
  }
  return held;
}

void AudioBuffer::push(const std::shared_ptr<const tavmir_sample::AudioSample>& sample) {
  if (!pipeline_) {
    pipeline_.emplace(pipeline::build_filter_graph(pipeline::PipelineConfig{
        sample->sample_rate(), pipeline::sample_channel_count(sample->channel_layout()), rate_, channels_}));
  }
  // Runs before the trimming below, so an error leaves here with the older sound still in place.
  pipeline::push_frame(*pipeline_, sample);
  // A producer that runs ahead must not make the buffer grow without end.
  const auto limit = static_cast<std::uint64_t>(kMaxBufferedSeconds * rate_);
  std::uint64_t dropped = 0;
  // The partly read block goes first, being older than all that is in the graph. At 48000 Hz the
  // limit is 96000 frames: with 96100 held and 300 of them in `current_`, dropping those leaves
  // 95800 and ends the loop.
  while (held_frames() > limit) {
    if (current_) {
      dropped += (current_->data()->samples().size() - position_) / channels_;
      current_.reset();
      position_ = 0;
      continue;
    }
    auto block = pipeline::pull_frame(*pipeline_);
    // What remains is less than a whole block and cannot be pulled.
    if (!block) break;
    dropped += block->samples();
  }
  if (dropped > 0) {
    tavmir_log::warn(pipeline::kBufferTarget, "Audio buffer is full, dropped {} frames of the oldest sound", dropped);
  }
}

std::size_t AudioBuffer::read(std::span<float> destination) {
  if (!pipeline_) return 0;
  std::size_t written = 0;
  while (true) {
    if (!current_) {
      current_ = pipeline::pull_frame(*pipeline_);
      position_ = 0;
      if (!current_) return written;
    }
    auto data = current_->data();
    auto values = data->samples();
    // A used-up block is released before the check for a full destination, so the next one may be
    // pulled even when no room is left. It then waits in `current_` and still counts as held.
    if (position_ >= values.size()) {
      current_.reset();
      continue;
    }
    if (written == destination.size()) return written;
    // A read may end inside a block or span several. With blocks of 2048 values and reads of 1500,
    // the second read takes the remaining 548 and then 952 from the next block.
    std::size_t n = std::min(values.size() - position_, destination.size() - written);
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(position_), n, destination.begin() + static_cast<std::ptrdiff_t>(written));
    position_ += n;
    written += n;
  }
}

}  // namespace tavmir_audio_buffer
