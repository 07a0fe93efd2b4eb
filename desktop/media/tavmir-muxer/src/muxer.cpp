#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "clock.hpp"
#include "effempeg/effempeg.hpp"
#include "effempeg/error.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_muxer/muxer.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_time/duration.hpp"

namespace tavmir_muxer {

namespace {

constexpr const char* kTarget = "tavmir_muxer";

using tavmir_decode::DecodedSample;
using tavmir_sample::AudioSample;
using tavmir_sample::VideoSample;

double seconds(const tavmir_time::Time& time) {
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

template <typename S>
struct MuxSource {
  std::unique_ptr<tavmir_decode::Decoder> decoder;
  double start_offset;
  std::shared_ptr<const S> next;  // the look-ahead slot
};

// The offset as whole seconds and nanoseconds, rounded to the nearest nanosecond.
tavmir_time::Duration offset_duration(double offset) {
  const double whole = std::floor(offset);
  const auto nanos = static_cast<std::uint64_t>(std::llround((offset - whole) * 1e9));
  return tavmir_time::Duration(static_cast<std::uint64_t>(whole), nanos);
}

std::shared_ptr<const VideoSample> retime(const std::shared_ptr<const VideoSample>& s, tavmir_time::Time t) {
  return tavmir_sample::retime_video_sample(s, t);
}
std::shared_ptr<const AudioSample> retime(const std::shared_ptr<const AudioSample>& s, tavmir_time::Time t) {
  return tavmir_sample::retime_audio_sample(s, t);
}

// A picture that starts before the offset is not shown: none.
std::shared_ptr<const VideoSample> from_offset(const std::shared_ptr<const VideoSample>&, double) { return nullptr; }

// A block of sound across the offset keeps its frames from the offset on, so that the file
// starts where the take was cut, not at the next block (up to 1024 frames later). Blocks are
// stamped in frames at their rate (the decoder's are); one stamped otherwise cannot be cut
// at a frame and is dropped whole, as any sample before the offset is: sent whole, its sound
// from before the cut would lead the file.
std::shared_ptr<const AudioSample> from_offset(const std::shared_ptr<const AudioSample>& sample, double offset) {
  const tavmir_time::Time time = sample->time();
  const std::uint32_t rate = sample->sample_rate();
  if (rate == 0 || time.timescale != static_cast<std::int32_t>(rate)) return nullptr;
  const std::uint64_t frames = sample->samples();
  // The first frame at or after the offset (a billionth of a frame of rounding allowed).
  const double skip = std::ceil((offset - seconds(time)) * rate - 1e-9);
  if (!(skip >= 0) || skip >= static_cast<double>(frames)) return nullptr;
  const auto first = static_cast<std::uint64_t>(skip);
  const std::size_t channels = tavmir_sample::channel_count(sample->channel_layout());
  const auto values = sample->data()->samples();
  if (channels == 0 || values.size() < frames * channels) return nullptr;
  std::vector<float> kept(values.begin() + static_cast<std::ptrdiff_t>(first * channels),
                          values.begin() + static_cast<std::ptrdiff_t>(frames * channels));
  return tavmir_sample::make_memory_audio_sample(sample->channel_layout(), rate,
                                                 {time.value + static_cast<std::int64_t>(first), time.timescale},
                                                 std::move(kept));
}

// The next sample of the source's kind at or after its offset, shifted by the offset.
template <typename S>
std::shared_ptr<const S> pull(MuxSource<S>& source) {
  for (;;) {
    std::optional<DecodedSample> decoded = source.decoder->next_sample();
    if (!decoded) return nullptr;
    auto* sample = std::get_if<std::shared_ptr<const S>>(&*decoded);
    if (sample == nullptr) continue;  // the other kind
    std::shared_ptr<const S> kept = *sample;
    if (seconds(kept->time()) < source.start_offset) {
      kept = from_offset(kept, source.start_offset);
      if (!kept) continue;
    }
    return retime(kept, kept->time().checked_sub_duration(offset_duration(source.start_offset)));
  }
}

// The take's own channels: one stays one (a microphone), anything else is read as two.
tavmir_sample::AudioSampleChannelLayout layout_of(const std::filesystem::path& path) {
  try {
    const effempeg::FormatContext input = effempeg::format::input(path);
    if (const auto stream = input.best_stream(AVMEDIA_TYPE_AUDIO)) {
      if (stream->get()->codecpar->ch_layout.nb_channels == 1) return tavmir_sample::AudioSampleChannelLayout::Mono{};
    }
  } catch (const std::exception&) {
    // The decoder says what is wrong with the file.
  }
  return tavmir_sample::AudioSampleChannelLayout::Stereo{};
}

void check_offset(double offset) {
  if (!(std::isfinite(offset) && offset >= 0.0)) throw tavmir::Error("Start offset must be non-negative");
}

}  // namespace

void run_mux_job(MuxJob job) { detail::run_mux_job(std::move(job), [] { return std::chrono::steady_clock::now(); }); }

void detail::run_mux_job(MuxJob job, const Now& now) {
  std::optional<MuxSource<AudioSample>> audio;
  std::optional<MuxSource<VideoSample>> video;
  double remaining_audio = 0.0;
  double remaining_video = 0.0;

  if (job.audio) {
    tavmir_log::info(kTarget, "Loading audio decoder for path {}", job.audio->path.string());
    tavmir_decode::DecoderOptions options;
    options.path = job.audio->path;
    options.audio.channel_layout = layout_of(job.audio->path);
    options.audio.sample_rate = 48000;
    options.video.enabled = false;
    auto decoder = tavmir_decode::create_decoder(std::move(options));
    const double duration = decoder->duration();
    check_offset(job.audio->start_offset);
    remaining_audio = duration - job.audio->start_offset;
    audio.emplace(MuxSource<AudioSample>{std::move(decoder), job.audio->start_offset, nullptr});
  }
  if (job.video) {
    tavmir_log::info(kTarget, "Loading video decoder for path {}", job.video->path.string());
    tavmir_decode::DecoderOptions options;
    options.path = job.video->path;
    options.video.formats = {tavmir_sample::VideoSampleFormat::NV12, tavmir_sample::VideoSampleFormat::RGBA,
                             tavmir_sample::VideoSampleFormat::BGRA};
    auto decoder = tavmir_decode::create_decoder(std::move(options));
    const double duration = decoder->duration();
    check_offset(job.video->start_offset);
    remaining_video = duration - job.video->start_offset;
    video.emplace(MuxSource<VideoSample>{std::move(decoder), job.video->start_offset, nullptr});
  }

  tavmir_log::info(kTarget, "Creating encoder for path {}", job.output_path.string());
  tavmir_encode::EncoderOptions encoder_options;
  encoder_options.path = job.output_path;
  encoder_options.video = video.has_value();
  encoder_options.fragmented = false;
  encoder_options.quality = 2;
  if (audio) encoder_options.audio = video ? tavmir_encode::AudioFormat::Aac : tavmir_encode::AudioFormat::Wav;
  encoder_options.stopped = job.stopped;
  auto encoder = tavmir_encode::create_encoder(std::move(encoder_options));

  const double total = std::isnan(remaining_audio) ? remaining_video : std::max(remaining_audio, remaining_video);
  tavmir_log::info(kTarget, "Starting muxing for output path {}", job.output_path.string());
  auto last_report = now();

  for (;;) {
    if (job.stopped && job.stopped()) throw effempeg::EffempegError(AVERROR(ECANCELED));
    if (audio && !audio->next) audio->next = pull(*audio);
    if (video && !video->next) video->next = pull(*video);
    const bool has_audio = audio && audio->next;
    const bool has_video = video && video->next;
    if (!has_audio && !has_video) {
      encoder->finish();
      return;
    }

    double current = 0.0;
    bool send_video = has_video;
    if (has_audio && has_video) {
      const double a = seconds(audio->next->time());
      const double v = seconds(video->next->time());
      current = std::isnan(a) ? v : std::min(a, v);
      // Equal times, and times that do not compare, send the picture first.
      send_video = !(v > a);
    } else {
      current = has_video ? seconds(video->next->time()) : seconds(audio->next->time());
    }
    if (send_video) {
      encoder->send_video(std::move(video->next));
      video->next = nullptr;
    } else {
      encoder->send_audio(std::move(audio->next));
      audio->next = nullptr;
    }

    const auto at = now();
    if (at - last_report >= std::chrono::milliseconds(500)) {
      last_report = at;
      // With no length to measure against, nothing has a share of it.
      const auto fraction = static_cast<float>(total == 0.0 ? 0.0 : current / total);
      if (job.progress) {
        try {
          job.progress->send(fraction);
        } catch (const std::exception&) {
          throw tavmir::Error::from_current();
        }
      }
      tavmir_log::info(kTarget, "Progress with muxing: {:.2f}% ({:.2f}s / {:.2f}s)", fraction * 100.0f, current,
                       total);
    }
  }
}

}  // namespace tavmir_muxer
