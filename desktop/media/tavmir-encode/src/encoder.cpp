// The encoder's front and router: options, the output file, the queues that hold samples
// until every enabled stream has its first one, the initialisation and the finish.

#include <algorithm>
#include <cstdint>
#include <deque>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "ffmpeg/audio.hpp"
#include "ffmpeg/video.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_encode/fragmented_length.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_encode {

std::string_view format_name(AudioFormat format) { return format == AudioFormat::Aac ? "Aac" : "Wav"; }

namespace {

// Samples of one stream wait at most this many while another stream has sent none.
constexpr std::size_t kMaxPending = 600;

using ffmpeg::audio::AudioOutput;
using ffmpeg::audio::AudioStreamConfig;
using ffmpeg::video::VideoOutput;
using ffmpeg::video::VideoStreamConfig;
using tavmir_sample::AudioSample;
using tavmir_sample::VideoSample;

// A fragmented file's header was written before its first sample: its length goes in once
// the file is whole. The file plays without it, so a failure is only warned about.
void write_length(const std::filesystem::path& path) {
  // The returned bool is dropped because false is an ordinary answer: a fragmented output may be a
  // WAV file, which has no such header to fill in.
  try {
    (void)write_fragmented_length(path);
  } catch (const std::exception& e) {
    tavmir_log::warn("tavmir_encode", "Could not write the length of {}: {}", path.string(), tavmir::describe(e));
  }
}

// Has three stages: queueing while `video_` and `audio_` are empty, encoding once `initialise` has
// made them, and an end state held in `failed_` or `finished_`. Each send tells the first two
// stages apart by whether its own output exists, so nothing is queued after the start.
class FFmpegEncoder final : public Encoder {
 public:
  FFmpegEncoder(effempeg::FormatContext output, EncoderOptions options)
      : output_(std::move(output)), options_(std::move(options)) {}

  void send_video(std::shared_ptr<const VideoSample> sample) override {
    usable();
    if (!options_.video) throw tavmir::Error("Sent video sample, but video is not enabled");
    check_timescale(video_timescale_, sample->time().timescale);
    if (video_) {
      video_->encode(output_, sample);
      return;
    }
    // The refused sample is not queued and `failed_` stays unset, so a first audio sample that
    // comes after this error still starts the encoder with the 600 pictures waiting.
    if (pending_video_.size() >= kMaxPending) throw tavmir::Error("Encoder queue is full: no audio sample arrived");
    pending_video_.push_back(std::move(sample));
    initialise();
  }

  void prepare_video(const std::shared_ptr<const VideoSample>& sample) override {
    // Tests the same states as `usable` but returns instead of throwing. `failed_` is tested as
    // well as `video_` because a start that fails after the video output was made leaves `video_`
    // set.
    if (failed_ || finished_ || !video_ || !sample) return;
    video_->prepare(sample);
  }

  void send_audio(std::shared_ptr<const AudioSample> sample) override {
    usable();
    if (!options_.audio) throw tavmir::Error("Sent audio sample, but audio is not enabled");
    check_timescale(audio_timescale_, sample->time().timescale);
    if (audio_) {
      audio_->encode(output_, sample);
      return;
    }
    if (pending_audio_.size() >= kMaxPending) throw tavmir::Error("Encoder queue is full: no video sample arrived");
    pending_audio_.push_back(std::move(sample));
    initialise();
  }

  void flush() override {
    usable();
    if (!options_.fragmented || !video_) return;
    // The drain comes first, so that the codec's last packets are with the muxer when the open
    // fragment is written out.
    video_->drain(output_);
    output_.flush_packets();
    // The next fragment starts at its own first picture's time: the muxer would otherwise
    // move that picture to where the last one ended, the pause's time lost from the file.
    (void)av_opt_set(output_.get()->priv_data, "movflags", "+frag_discont", 0);
  }

  void finish() override {
    usable();
    // Both are still empty when an enabled stream never got a sample. Samples queued for the other
    // stream are not written then: with 200 pictures waiting and no sound, finish throws.
    if (!video_ && !audio_) {
      throw tavmir::Error(
          "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample.");
    }
    if (video_) {
      video_->finish(output_);
    }
    if (audio_) audio_->flush(output_);
    // The trailer describes the packets written before it, so both codecs must be empty by now.
    // Only after it may the output be finished, which is when a file written beside its path
    // appears there.
    output_.write_trailer();
    output_.finish();
    finished_ = true;
    // Comes after `output_.finish()` because the file is opened again by its path and must be
    // whole. `finished_` is already set, and a failure here does not make the finish fail.
    if (options_.fragmented) write_length(options_.path);
  }

  double duration() const override {
    // The streams play side by side, so the longer one counts, not the sum: 10.0 s of pictures
    // with 9.8 s of sound give 10.0. A stream not made yet counts as 0.
    return std::max(video_ ? video_->duration() : 0.0, audio_ ? audio_->duration() : 0.0);
  }

 private:
  void usable() const {
    if (failed_) throw *failed_;
    if (finished_) throw tavmir::Error("Encoder has already finished");
  }

  // The first sample fixes its stream's timescale. The stream's time base is made from it and
  // later stamps are used as plain ticks, so a mixed one would misplace samples: 90000 is 1 s at
  // timescale 90000 but 90 s at 1000.
  static void check_timescale(std::optional<std::int32_t>& stream, std::int32_t timescale) {
    if (timescale <= 0) throw tavmir::Error::format("Sample timescale {} is not positive", timescale);
    if (!stream) {
      stream = timescale;
    } else if (*stream != timescale) {
      throw tavmir::Error::format("Sample timescale {} does not match the stream's {}", timescale, *stream);
    }
  }

  void initialise() {
    // Runs after each queued sample and goes on only when no enabled stream is still without one.
    // With both enabled, three pictures wait here and the first sound starts the file; with one
    // enabled, its first sample does.
    if ((options_.video && pending_video_.empty()) || (options_.audio && pending_audio_.empty())) return;
    try {
      create_outputs();
    } catch (const std::exception&) {
      // A half-made file cannot be mended: every later call repeats the failure.
      failed_ = tavmir::Error::from_current();
      throw;
    }
  }

  // The order is fixed by the container: all streams are added, then the header is written, then
  // the time bases are read back, and only then can the queued samples be encoded.
  void create_outputs() {
    const tavmir_time::Time origin = options_.video ? pending_video_.front()->time() : pending_audio_.front()->time();
    // Containers with this flag, MP4 among them, keep the codec's setup data in the file header
    // instead of in the packets. The codecs must know before they are opened.
    const bool global_header = (output_.get()->oformat->flags & AVFMT_GLOBALHEADER) != 0;

    if (options_.video) {
      const auto& first = pending_video_.front();
      VideoStreamConfig config;
      config.origin = origin;
      config.time_base = {1, first->time().timescale};
      // The index is the order in which streams are added to the output: video goes first, so
      // sound gets 1 beside it and 0 alone. Making the audio output first would swap the packets'
      // streams.
      config.stream_index = 0;
      config.width = first->width();
      config.height = first->height();
      config.pixel_format = first->data()->view()->format();
      config.quality = options_.quality;
      config.frame_rate = options_.frame_rate;
      config.global_header = global_header;
      config.fragmented = options_.fragmented;
      config.processors = options_.processors;
      config.memory = options_.memory;
      config.convert_ahead = options_.convert_ahead;
      video_.emplace(output_, config);
    }
    if (options_.audio) {
      const auto& first = pending_audio_.front();
      const auto layout = first->channel_layout();
      if (const auto* custom = std::get_if<tavmir_sample::AudioSampleChannelLayout::Custom>(&layout.value)) {
        throw tavmir::Error::format("Custom layout is not supported for encoder: {}", custom->value);
      }
      AudioStreamConfig config;
      config.origin = origin;
      config.time_base = {1, first->time().timescale};
      config.stream_index = video_ ? 1 : 0;
      config.input_rate = first->sample_rate();
      // Equal rates mean the sound is not converted in rate, and they let `AudioOutput` correct
      // slow drift, which it does only at equal rates.
      config.output_rate = first->sample_rate();
      config.input_format = AV_SAMPLE_FMT_FLT;
      config.quality = options_.quality;
      config.input_channels = tavmir_sample::channel_count(layout);
      config.output_channels = config.input_channels;
      config.format = *options_.audio;
      config.global_header = global_header;
      audio_.emplace(output_, config);
    }

    // Options the container does not know (movflags in WAV) are ignored.
    effempeg::Dictionary options;
    if (options_.fragmented) {
      options.set("movflags", "frag_keyframe+empty_moov");
    } else {
      // The index first, so that a player reading the file as it arrives starts at once.
      options.set("movflags", "faststart");
    }
    (void)output_.write_header_with(std::move(options));

    if (video_) {
      const auto stream = output_.stream(static_cast<unsigned>(video_->stream_index()));
      if (!stream) throw tavmir::Error::format("Could not get stream with index {}", video_->stream_index());
      // The container may have changed it while writing the header.
      const effempeg::Rational time_base = stream->time_base();
      video_->set_stream_time_base(time_base.num == 0 ? std::nullopt : std::optional(time_base));
      // The whole video queue is encoded before any sound. Each sample is taken off the queue
      // first, so its picture can be released once it is encoded.
      while (!pending_video_.empty()) {
        const auto sample = std::move(pending_video_.front());
        pending_video_.pop_front();
        video_->encode(output_, sample);
      }
    }
    if (audio_) {
      audio_->read_stream_time_base(output_);
      while (!pending_audio_.empty()) {
        const auto sample = std::move(pending_audio_.front());
        pending_audio_.pop_front();
        audio_->encode(output_, sample);
      }
    }
  }

  // Declared before the two outputs, so it is destroyed after them.
  effempeg::FormatContext output_;
  EncoderOptions options_;
  std::deque<std::shared_ptr<const VideoSample>> pending_video_;
  std::deque<std::shared_ptr<const AudioSample>> pending_audio_;
  std::optional<std::int32_t> video_timescale_;
  std::optional<std::int32_t> audio_timescale_;
  std::optional<VideoOutput> video_;
  std::optional<AudioOutput> audio_;
  std::optional<tavmir::Error> failed_;
  bool finished_ = false;
};

}  // namespace

std::uint32_t recording_frame_threads(std::uint32_t processors) { return ffmpeg::video::recording_threads(processors); }

std::uint64_t recording_codec_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t frame_threads) {
  return ffmpeg::video::codec_bytes(width, height, frame_threads);
}

bool recording_starts_sliced(std::uint32_t width, std::uint32_t height, std::uint32_t processors) {
  return ffmpeg::video::starts_sliced(width, height, processors);
}

std::unique_ptr<Encoder> create_encoder(EncoderOptions options) {
  tavmir_log::info("tavmir_encode", "Using FFmpegEncoder for file: {}", tavmir::utf8::debug_quoted(options.path.native()));
  if (!options.video && !options.audio) throw tavmir::Error("At least one of audio or video must be enabled");
  // The quality is used as an index into the three audio bit rates, so a larger value must be
  // stopped here.
  if (options.quality > 2) throw tavmir::Error::format("Unsupported encoder quality: {}", options.quality);
  // Reads the path, the placement and `stopped` from the options, so the options may be moved into
  // the encoder only afterwards.
  auto output = effempeg::format::output(
      options.path, options.fragmented ? effempeg::format::Placement::InPlace : effempeg::format::Placement::Replace,
      options.stopped);
  return std::make_unique<FFmpegEncoder>(std::move(output), std::move(options));
}

}  // namespace tavmir_encode
