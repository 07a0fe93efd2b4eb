/*
 * Cuts the timeline into consecutive sample ranges and mixes each into one block. For every layer,
 * render turns the segments into sample positions, asks the file's source for the part inside the
 * block, lays it into the layer's buffer and adds that buffer to the output. Sources are made on
 * first use and kept by path, so their decoders carry on from block to block. A seek moves just
 * the position; a source notices the jump when its queued chunks do not cover the next range.
 */
#include "audio/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_render::audio {

namespace {
constexpr const char* kAudioTarget = "tavmir_render::audio";
constexpr std::uint32_t kOutputChannels = 1;
}  // namespace

AudioRenderer::AudioRenderer(AudioRendererOptions options)
    : silent_(PipelineSource::silent()), pool_(std::move(options.pool)), sample_rate_(options.sample_rate),
      auto_denoiser_(options.auto_denoiser) {
  if (options.channel_layout != 0) throw tavmir::Error("AudioRenderer only supports mono audio at the moment");
  // Loaded once and passed to each source. When this is off, models_ stays empty and sources are
  // built without a noise filter.
  if (options.noise_cancelling) {
    models_ = tavmir_audio_filter_noise_cancelling::NoiseCancellingAudioFilter::load_models(
        std::move(options.deep_filter_model_path), std::move(options.rnn_denoiser_model_path));
  }
}

tavmir_time::Time AudioRenderer::position() const {
  // The position counts samples, so the rate serves as timescale: 72000 at 48 kHz is 1.5 s. The
  // clamps keep large unsigned values from turning negative.
  return tavmir_time::Time{static_cast<std::int64_t>(std::min<std::uint64_t>(
                               position_, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))),
                           static_cast<std::int32_t>(std::min<std::uint32_t>(
                               sample_rate_, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())))};
}

void AudioRenderer::seek(double seconds) {
  if (seconds < 0) {
    tavmir_log::warn(kAudioTarget, "Time must be >= 0 for audio decoding, but received {}", seconds);
    seconds = 0;
  }
  position_ = numeric::saturate<std::uint64_t>(static_cast<double>(sample_rate_) * seconds);
}

std::shared_ptr<PipelineSource> AudioRenderer::source_for(const std::filesystem::path& path) {
  // Segments of the same file share one source, with its decoder and queue. If creation throws,
  // nothing is stored and the next render tries again.
  if (auto found = sources_.find(path); found != sources_.end()) return found->second;
  auto made = PipelineSource::create(path, sample_rate_, tavmir_sample::AudioSampleChannelLayout::Mono{},
                                     auto_denoiser_, models_);
  sources_.emplace(path, made);
  return made;
}

std::optional<std::shared_ptr<const tavmir_sample::AudioSample>> AudioRenderer::render(const RenderTimeline& timeline,
                                                                                      double duration) {
  const std::uint64_t p = position_;
  const std::uint32_t r = sample_rate_;
  // Written as a negated less-than so that a NaN duration also ends the sound.
  if (!(static_cast<double>(p) / static_cast<double>(r) < duration)) return std::nullopt;
  const std::uint64_t total = numeric::round_saturate<std::uint64_t>(duration * static_cast<double>(r));
  // The inner min keeps p + 1024 from overflowing. At 48 kHz a duration of 0.05 s is 2400 frames,
  // which come out as blocks of 1024, 1024 and 352.
  const std::uint64_t end = std::min(p + std::min<std::uint64_t>(kBlockFrames, std::numeric_limits<std::uint64_t>::max() - p), total);
  // Rounding can leave nothing to render although the position is still below `duration`: 48000.2
  // frames round to 48000.
  if (end <= p) return std::nullopt;
  const auto p64 = tavmir::checked_cast<std::int64_t>(p);
  const auto end64 = tavmir::checked_cast<std::int64_t>(end);
  const auto r32 = tavmir::checked_cast<std::int32_t>(r);

  try {
    const std::uint64_t n = end - p;
    std::optional<AudioFrame> output;
    output.emplace(allocator::SampleBuffer<float>::zeroed(n * kOutputChannels, pool_ ? &*pool_ : nullptr), n,
                   kOutputChannels, tavmir_time::Time{p64, r32}, r);
    const double start = static_cast<double>(p) / static_cast<double>(r);
    const double stop = static_cast<double>(end) / static_cast<double>(r);
    for (const AudioLayer& layer : timeline.audio) {
      // Each layer gets its own buffer because copy_from overwrites: where segments of one layer
      // overlap, the one copied last is heard, while layers add up.
      AudioFrame mix = AudioFrame::zeroed(n, kOutputChannels);
      for (const AudioSegment* segment : cursor::clips_in_window(timeline.audio, layer.id, start, stop)) {
        const auto source = segment->path ? source_for(*segment->path) : silent_;
        // Everything is in samples from here. In the block 0 to 1024 at 48 kHz, a segment from
        // 0.015625 s to 1 s has s0 = 750, t = 750 and o = 1024, so 274 frames land at offset 750.
        const std::int64_t s0 = numeric::saturate<std::int64_t>(segment->segment_start_time * r);
        const std::int64_t t = std::max(p64, s0);
        const std::int64_t o = std::min(numeric::saturate<std::int64_t>(segment->segment_end_time * r), end64);
        const std::int64_t m0 = numeric::saturate<std::int64_t>(segment->media_start_time * r);
        // The window was chosen in seconds; in whole samples a segment may cover nothing of the
        // block, and a negative o - t would become a huge count in the casts below.
        if (o <= t) continue;
        const AudioFrame frame = source->frame_in_range(segment->filters, t, o, s0, m0, r);
        mix.copy_from(frame, static_cast<std::uint64_t>(t - p64), static_cast<std::uint64_t>(o - t));
      }
      output->add(mix);
    }
    // Advanced after all layers are mixed, so when a source throws, the next call renders the same
    // block again.
    position_ = end;
    return std::make_shared<const AudioFrame>(std::move(*output));
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "Failed to render audio frame");
  }
}

}  // namespace tavmir_render::audio
