/*
 * Builds an FFmpeg frame over a sample's own floats and maps the float format and channel counts
 * between the two libraries. The frame's size comes from the values' length and the channel count,
 * not from the sample's own frame count.
 */
#include "tavmir_sample_effempeg/audio.hpp"

#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "tavmir_base/error.hpp"

namespace tavmir_sample_effempeg::audio {

effempeg::Frame sample_to_frame(const std::shared_ptr<const tavmir_sample::AudioSample>& sample) {
  const std::uint32_t channels = tavmir_sample::channel_count(sample->channel_layout());
  // Has to come before the division by the channel count below.
  if (channels == 0) throw tavmir::Error("Audio sample has no channels");
  const auto values = sample->data()->samples();
  effempeg::Frame frame;
  // FFmpeg's plane pointers are not const, so the cast drops it; the sample's values remain
  // read-only all the same.
  frame->data[0] = reinterpret_cast<std::uint8_t*>(const_cast<float*>(values.data()));
  frame->linesize[0] = static_cast<int>(values.size() * sizeof(float));
  // Counts whole frames only: 2049 stereo values give 1024, while linesize still spans all 8196
  // bytes.
  frame->nb_samples = static_cast<int>(values.size() / channels);
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->sample_rate = static_cast<int>(sample->sample_rate());
  av_channel_layout_default(&frame->ch_layout, static_cast<int>(channels));
  return frame;
}

effempeg::ChannelLayout ffmpeg_channel_layout(std::uint32_t channels) {
  return effempeg::ChannelLayout::default_for(static_cast<int>(channels));
}

tavmir_sample::AudioSampleFormat sample_format_from_ffmpeg(int format) {
  if (format != AV_SAMPLE_FMT_FLT) throw tavmir::Error("Unsupported format");
  return tavmir_sample::AudioSampleFormat::PackedF32;
}

tavmir_sample::AudioSampleChannelLayout channel_layout_from_ffmpeg(const AVChannelLayout& layout) {
  // Checked while still signed: the cast below would turn a negative count into a huge Custom one.
  if (layout.nb_channels < 1) throw tavmir::Error::format("Unsupported channel layout: {}", layout.nb_channels);
  return tavmir_sample::channel_layout_of(static_cast<std::uint32_t>(layout.nb_channels));
}

}  // namespace tavmir_sample_effempeg::audio
