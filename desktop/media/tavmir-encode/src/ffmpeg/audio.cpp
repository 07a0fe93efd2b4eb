/*
 * Turns blocks of interleaved float sound into encoded packets that follow one another without
 * holes. `encode` compares each block's stamp with the count of frames already written, then fills
 * a gap with silence, cuts an overlap or slightly stretches the sound. What remains goes through
 * the resampler, a filter graph that cuts it into frames of the codec's size, the codec and the
 * muxer. Written time stamps come from the running count `written_`, not from the blocks' own
 * stamps. `read_stream_time_base` must run after the header is written and before the first
 * `encode`; `flush` comes last.
 */
#include "audio.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_sample_effempeg/audio.hpp"

namespace tavmir_encode::ffmpeg::audio {

namespace {

constexpr const char* kTarget = "tavmir_encode::ffmpeg::audio";
// Bits per second, indexed by the quality, which `create_encoder` has limited to 0 to 2.
constexpr std::int64_t kBitRates[] = {50'000, 100'000, 180'000};

AVRational av(effempeg::Rational r) { return AVRational{r.num, r.den}; }

effempeg::CodecContext open_codec(const AudioStreamConfig& config) {
  const AVCodecID id = config.format == AudioFormat::Aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_F32LE;
  const AVCodec* codec = effempeg::encoder::find(id);
  if (codec == nullptr) throw tavmir::Error::format("Could not find codec for format {}", format_name(config.format));
  if (!effempeg::encoder::is_encoder(codec)) throw effempeg::EffempegError::of(effempeg::EffempegError::Kind::EncoderNotFound);
  auto context = effempeg::CodecContext::create(codec);
  context.as_audio_encoder();
  // FFmpeg's AAC encoder takes planar floats, one array a channel, while the WAV codec takes them
  // interleaved. The resampler reads this format from the codec, so it does the rearranging even
  // at equal rates.
  context.set_sample_format(config.format == AudioFormat::Aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT);
  AVCodecContext* c = context.get();
  c->sample_rate = static_cast<int>(config.input_rate);
  av_channel_layout_uninit(&c->ch_layout);
  av_channel_layout_default(&c->ch_layout, static_cast<int>(config.input_channels));
  c->time_base = av(config.time_base);
  c->bit_rate = kBitRates[config.quality];
  if (config.global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  c->thread_count = 0;
  context.open();
  return context;
}

effempeg::SwrContext make_resampler(const effempeg::CodecContext& codec, const AudioStreamConfig& config) {
  return effempeg::SwrContext(config.input_format,
                              tavmir_sample_effempeg::audio::ffmpeg_channel_layout(config.input_channels),
                              static_cast<int>(config.input_rate), codec.get()->sample_fmt,
                              tavmir_sample_effempeg::audio::ffmpeg_channel_layout(config.output_channels),
                              static_cast<int>(config.output_rate));
}

// Room for the resampled block, as the decoder sizes it, and for what compensation adds.
int capacity(const AudioStreamConfig& config, int samples) {
  const double ratio = static_cast<double>(config.output_rate) / static_cast<double>(config.input_rate);
  if (ratio < 1.0) return samples + samples / 100 + 64;
  return static_cast<int>(ratio * samples * 1.01 + 64.0);
}

}  // namespace

AudioOutput::AudioOutput(effempeg::FormatContext& output, const AudioStreamConfig& config)
    : config_(config), codec_(open_codec(config)), resampler_(make_resampler(codec_, config)) {
  // The origin may be a video sample's time in another timescale.
  origin_ticks_ = config.origin.timescale == config.time_base.den
                      ? config.origin.value
                      : av_rescale_q(config.origin.value, AVRational{1, config.origin.timescale}, av(config.time_base));

  const AVCodecContext* c = codec_.get();
  const std::string args =
      fmt::format("time_base=1/{}:sample_rate={}:sample_fmt={}:channel_layout={}", config.time_base.den,
                  resampler_.out_rate(), av_get_sample_fmt_name(static_cast<AVSampleFormat>(resampler_.out_format())),
                  resampler_.out_layout().description());
  graph_.add(effempeg::filter::find("abuffer"), "in", args);
  AVFilterContext* sink = graph_.add(effempeg::filter::find("abuffersink"), "out", "");
  effempeg::filter::sink_set_sample_format(sink, c->sample_fmt);
  effempeg::filter::sink_set_channel_layout(sink, effempeg::ChannelLayout(c->ch_layout));
  effempeg::filter::sink_set_sample_rate(sink, c->sample_rate);
  // The labels name the open ends of the graph around the parsed text: "in" is the source's output
  // and "out" the sink's input. "anull" passes sound through unchanged; the graph is there for the
  // sink, which hands out frames in the codec's format and size.
  graph_.output("in", 0).input("out", 0).parse("anull");
  graph_.validate();
  // AAC takes frames of a fixed size, 1024 samples, whatever the length of the blocks sent. The
  // codec knows its `frame_size` only once opened, and the sink takes it only once the graph is
  // validated. The WAV codec accepts frames of any length.
  if ((c->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) == 0) {
    effempeg::filter::sink_set_frame_size(sink, static_cast<unsigned>(c->frame_size));
  }

  effempeg::Stream stream = output.add_stream();
  const auto params = effempeg::Parameters::from_context(codec_);
  effempeg::check(avcodec_parameters_copy(stream.get()->codecpar, params.get()));
  stream.set_time_base({1, static_cast<int>(config.output_rate)});
}

// The muxer may choose another time base while it writes the header, so the one set in the
// constructor can't be relied on. `write_packets` converts every packet to the one read here.
void AudioOutput::read_stream_time_base(const effempeg::FormatContext& output) {
  const auto stream = output.stream(static_cast<unsigned>(config_.stream_index));
  if (!stream) throw tavmir::Error::format("Could not get stream with index {}", config_.stream_index);
  const effempeg::Rational time_base = stream->time_base();
  if (time_base.num == 0) {
    throw tavmir::Error::format("Could not get time base from stream with index {}", config_.stream_index);
  }
  stream_time_base_ = time_base;
}

void AudioOutput::encode(effempeg::FormatContext& output,
                         const std::shared_ptr<const tavmir_sample::AudioSample>& sample) {
  const tavmir_time::Time time = sample->time();
  const auto data = sample->data();
  const auto values = data->samples();
  // Read with the first sample's rate and layout, whatever this one says.
  const std::int64_t channels = config_.input_channels;
  // The values are interleaved, so 960 floats of two channels are 480 frames.
  const auto frames = static_cast<std::int64_t>(values.size()) / channels;

  std::int64_t ticks = 0;
  if (__builtin_sub_overflow(time.value, origin_ticks_, &ticks)) {
    throw tavmir::Error::format("Time stamp {} is out of range", time.value);
  }
  // The first block anchors everything after it: later stamps are measured from `first_ticks_`,
  // and written stamps count up from `first_pts_`. The two differ only when the first stamp had to
  // be raised.
  if (!first_ticks_) {
    std::int64_t pts = ticks;
    if (pts <= last_pts_) {
      tavmir_log::warn(kTarget, "PTS is not monotonic, fixing it {} -> {}", pts, last_pts_ + 1);
      pts = last_pts_ + 1;
    }
    first_ticks_ = ticks;
    first_pts_ = pts;
  }
  // Where the stamp puts the block, in frames from the first block; a stamp too far away to
  // count in frames lies beyond any gap that is filled.
  std::int64_t since_first = 0;
  std::int64_t late = 0;
  const bool same_rate = config_.input_rate == config_.output_rate;
  // What resampling still holds back will be written too.
  const std::int64_t held_back = same_rate && compensating_ ? resampler_.delay_out() : 0;
  // `late` is how many frames the stamp lies beyond the end of the sound so far. With 48000 frames
  // written at 48 kHz, a block stamped 1.1 s after the first belongs at frame 52800, so it is 4800
  // late. A negative value means that it overlaps sound already written.
  if (__builtin_sub_overflow(ticks, *first_ticks_, &since_first) ||
      __builtin_sub_overflow(av_rescale_q(since_first, av(config_.time_base), AVRational{1, static_cast<int>(config_.input_rate)}),
                             written_ + held_back, &late)) {
    // Overflow becomes the extreme value of the matching sign, so such a stamp takes the path of a
    // gap too long to fill or of a full overlap.
    late = since_first < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  const std::int64_t rate = config_.input_rate;
  const std::int64_t tolerance = rate * kToleranceMillis / 1000;
  std::int64_t skip = 0;
  if (late > tolerance) {
    const double seconds = static_cast<double>(late) / static_cast<double>(rate);
    if (late <= kMaxGapSeconds * rate) {
      if (auto left_out = repeats_.admit("gap")) {
        tavmir_log::info(kTarget, "Filling a gap of {:.3f} s in the sound with silence{}", seconds,
                         tavmir_log::RepeatLimiter::suffix(*left_out));
      }
      // The silence raises `written_` by the gap, so the block written below lands where its stamp
      // puts it. A gap too long to fill gets none, and its block follows straight after the sound
      // before it.
      write_silence(output, late);
    } else if (auto left_out = repeats_.admit("long gap")) {
      tavmir_log::warn(kTarget, "A gap of {:.0f} s in the sound's stamps is too long to fill{}", seconds,
                       tavmir_log::RepeatLimiter::suffix(*left_out));
    }
  } else if (late < -tolerance) {
    // The lowest value is tested first because negating it would overflow. Otherwise the
    // overlapping start of the block is cut: beyond the tolerance, 700 frames of overlap leave 324
    // of a 1024-frame block, and 1024 or more leave nothing to write.
    skip = late == std::numeric_limits<std::int64_t>::min() ? frames : std::min(-late, frames);
    if (auto left_out = repeats_.admit("overlap")) {
      tavmir_log::info(kTarget, "Leaving out {:.3f} s of sound stamped over sound already written{}",
                       static_cast<double>(skip) / static_cast<double>(rate),
                       tavmir_log::RepeatLimiter::suffix(*left_out));
    }
  } else if (same_rate && (compensating_ || std::llabs(late) >= rate * kCompensateMillis / 1000)) {
    // Over the next second, as many samples more (or fewer) as the stamps are ahead (or behind).
    compensating_ = true;
    resampler_.compensate(static_cast<int>(late), static_cast<int>(rate));
  }
  if (skip < frames) write_frames(output, values.data() + skip * channels, frames - skip);
}

void AudioOutput::write_silence(effempeg::FormatContext& output, std::int64_t frames) {
  // At most a second at a time.
  const std::int64_t chunk = std::min<std::int64_t>(frames, config_.input_rate);
  const std::vector<float> zeros(static_cast<std::size_t>(chunk * config_.input_channels), 0.0f);
  // The last piece may be shorter: 2.5 s of silence is written as 1 s, 1 s and 0.5 s, all from the
  // same block of zeros.
  for (std::int64_t left = frames; left > 0; left -= chunk) write_frames(output, zeros.data(), std::min(left, chunk));
}

void AudioOutput::write_frames(effempeg::FormatContext& output, const float* values, std::int64_t frames) {
  effempeg::Frame in;
  // The frame only borrows the caller's samples, which therefore must stay alive until the
  // resampler has run. The cast is needed because FFmpeg's frame has no const pointers; the
  // samples serve as input only.
  in->data[0] = reinterpret_cast<std::uint8_t*>(const_cast<float*>(values));
  in->linesize[0] = static_cast<int>(frames * config_.input_channels * sizeof(float));
  in->nb_samples = static_cast<int>(frames);
  in->format = config_.input_format;
  in->sample_rate = static_cast<int>(config_.input_rate);
  av_channel_layout_default(&in->ch_layout, static_cast<int>(config_.input_channels));

  effempeg::Frame out = output_frame(in->nb_samples);
  try {
    resampler_.run(in, out);
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to resample audio");
  }
  write_output(output, out, frames);
}

effempeg::Frame AudioOutput::output_frame(int input_samples) {
  effempeg::Frame out;
  out->format = resampler_.out_format();
  av_channel_layout_copy(&out->ch_layout, resampler_.out_layout().get());
  out->sample_rate = resampler_.out_rate();
  // This is the room on offer; after the resampler has run, the field holds the number of samples
  // it really made, which `write_output` counts.
  out->nb_samples = capacity(config_, input_samples);
  effempeg::check(av_frame_get_buffer(out.get(), 0));
  return out;
}

void AudioOutput::write_output(effempeg::FormatContext& output, effempeg::Frame& out, std::int64_t input_frames) {
  const bool same_rate = config_.input_rate == config_.output_rate;
  if (same_rate && out->nb_samples == 0) return;  // all held back by the resampling
  // Right after the sound written before it.
  const std::int64_t pts =
      first_pts_ + av_rescale_q(written_, AVRational{1, static_cast<int>(config_.input_rate)}, av(config_.time_base));
  last_pts_ = pts;
  // At equal rates the output is counted, because compensation makes it differ from the input. At
  // different rates the input is counted, since `written_` is kept at the input's rate.
  written_ += same_rate ? out->nb_samples : input_frames;
  out->pts = pts;
  out->time_base = av(config_.time_base);

  AVFilterContext* source = graph_.get("in");
  if (source == nullptr) throw tavmir::Error("Could not get filter input");
  try {
    effempeg::filter::source_add(source, out);
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to send audio frame to filter");
  }
  try {
    drain_filter(output);
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to process filter frames");
  }
}

void AudioOutput::drain_filter(effempeg::FormatContext& output) {
  effempeg::Frame frame;
  for (;;) {
    AVFilterContext* sink = graph_.get("out");
    if (sink == nullptr) throw tavmir::Error("Could not get filter output");
    // Any negative result ends the loop. Usually the sink has too few samples for a full frame;
    // they stay in the graph and go out with the next block or at the flush.
    if (av_buffersink_get_frame(sink, frame.get()) < 0) return;
    if (frame->pts == AV_NOPTS_VALUE) throw tavmir::Error("Could not get frame pts");
    frame->time_base = av(config_.time_base);
    codec_.send_frame(&frame);
    frame.unref();
    write_packets(output);
  }
}

void AudioOutput::write_packets(effempeg::FormatContext& output) {
  effempeg::Packet packet;
  // A frame sent to the codec may give no packet yet or several, so packets are taken until the
  // codec has none to give.
  while (avcodec_receive_packet(codec_.get(), packet.get()) >= 0) {
    packet.get()->stream_index = static_cast<int>(config_.stream_index);
    // The codec stamps packets in the samples' timescale, but the muxer expects the stream's own
    // time base.
    av_packet_rescale_ts(packet.get(), av(config_.time_base), av(stream_time_base_));
    if (packet.get()->size == 0) throw effempeg::EffempegError::of(effempeg::EffempegError::Kind::InvalidData);
    output.write_interleaved(packet);
  }
}

double AudioOutput::duration() const {
  // Counted at the input's rate, or the output's when they are one.
  return static_cast<double>(written_) / static_cast<double>(config_.input_rate);
}

void AudioOutput::flush(effempeg::FormatContext& output) {
  // Each stage is emptied into the next, in the order the sound passes them; ending the filter or
  // the codec sooner would lose the tail of the stage before. The resampler holds sound back only
  // once compensation has begun.
  if (compensating_ && resampler_.delay_out() > 0) {
    effempeg::Frame out = output_frame(static_cast<int>(resampler_.delay_out()));
    resampler_.drain(out);
    // The 0 is not counted: compensation happens only at equal rates, where `write_output` counts
    // the samples in the frame itself.
    write_output(output, out, 0);
  }
  AVFilterContext* source = graph_.get("in");
  if (source == nullptr) throw tavmir::Error("Could not get filter input");
  // Marks the end of the sound, so that the sink also gives out the last frame, which may be
  // shorter than the codec's frame size.
  effempeg::filter::source_flush(source);
  drain_filter(output);
  // A null frame tells the codec that no more sound comes, and it then gives out the packets it
  // was holding. It takes no further frames after this.
  codec_.send_frame(nullptr);
  write_packets(output);
}

}  // namespace tavmir_encode::ffmpeg::audio
