/*
 * Delivers the sound of one media file for a requested sample range, through a chain of decoder,
 * optional noise filter and volume. GraphSource hands out decoded blocks in pieces that fit the
 * reader's buffer. PipelineSource reads the chain in chunks, queues them, and assembles a range
 * from queued chunks plus newly read ones, so consecutive ranges normally need no seek. Changed
 * filter settings discard the queued chunks; that forces a seek, and the settings go to the chain
 * just before it.
 */
#include "audio/source.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_render::audio {

namespace {

constexpr const char* kAudioSourceTarget = "tavmir_render::audio::pipeline::source::audio";

Denoiser denoiser_for(NoiseCancellingMode mode, Denoiser automatic) {
  if (mode == NoiseCancellingMode::Quality) return Denoiser::DeepFilterNet;
  if (mode == NoiseCancellingMode::Speed) return Denoiser::NnNoiseless;
  // Any other mode leaves the choice to the denoiser the renderer was configured with.
  return automatic;
}

}  // namespace

std::shared_ptr<GraphSource> GraphSource::open(const std::filesystem::path& path, std::uint32_t sample_rate,
                                               tavmir_sample::AudioSampleChannelLayout layout) {
  tavmir_decode::DecoderOptions options;
  options.path = path;
  options.audio.channel_layout = layout;
  options.audio.sample_rate = sample_rate;
  options.audio.exact_timestamps = false;
  options.video.enabled = false;
  return std::shared_ptr<GraphSource>(new GraphSource(tavmir_decode::create_decoder(std::move(options)), sample_rate));
}

void GraphSource::seek(std::int64_t position) {
  tavmir_audio_filter::BorrowFlag::Borrow borrow(borrow_);
  // A block left over from before the seek would otherwise be handed out by the next read, with
  // its old position.
  pending_.reset();
  decoder_->seek(static_cast<double>(position) / static_cast<double>(sample_rate_));
}

tavmir_audio_filter::ReadResult GraphSource::read(std::size_t channels, std::span<float> buffer) {
  tavmir_audio_filter::BorrowFlag::Borrow borrow(borrow_);
  if (channels == 0) throw tavmir::Error("Audio read with no channels");
  if (!pending_) {
    for (;;) {
      auto sample = decoder_->next_sample();
      if (!sample) return std::nullopt;
      auto* audio = std::get_if<std::shared_ptr<const tavmir_sample::AudioSample>>(&*sample);
      // The decoder's samples are a variant; those that are not audio are skipped.
      if (audio == nullptr) continue;
      const auto time = (*audio)->time();
      // Positions are taken straight from time().value, which counts samples only if the timescale
      // equals the sample rate.
      if (time.timescale != static_cast<std::int32_t>(sample_rate_)) {
        tavmir::fatal(fmt::format("Received sample with unexpected timescale. Received: {}, expected: {}",
                                  time.timescale, sample_rate_));
      }
      pending_ = std::move(*audio);
      pending_offset_ = 0;
      break;
    }
  }
  // A decoded block may hold more than one buffer (an 8 kHz file resampled to 48 kHz gives
  // blocks of about 24 600 values): what does not fit now is handed out by the next reads.
  const auto data = pending_->data();
  // `data` is kept in a local because `values` is a view that may depend on it.
  const auto values = data->samples();
  const std::uint64_t total = values.size() / channels;
  const std::uint64_t fit = buffer.size() / channels;
  const std::uint64_t frames = std::min(total - pending_offset_, fit);
  std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(pending_offset_ * channels), frames * channels,
              buffer.begin());
  // Built before the offset advances and pending_ is dropped, as it needs both. A mono block of
  // 24600 values read with a buffer of 10000 gives 10000, 10000 and 4600 frames, at positions 0,
  // 10000 and 20000 after the block's own time.
  const tavmir_audio_filter::Block block{pending_->time().value + static_cast<std::int64_t>(pending_offset_), frames};
  pending_offset_ += frames;
  if (pending_offset_ >= total) pending_.reset();
  return block;
}

std::shared_ptr<PipelineSource> PipelineSource::silent() { return std::shared_ptr<PipelineSource>(new PipelineSource()); }

std::shared_ptr<PipelineSource> PipelineSource::create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                       tavmir_sample::AudioSampleChannelLayout layout,
                                                       Denoiser auto_denoiser,
                                                       const std::optional<NoiseCancellingModels>& models) {
  if (sample_rate != kGraphSampleRate) {
    throw tavmir::Error(
        "AudioGraph only supports 48kHz sample rate, because the noise removal filter currently only supports 48kHz");
  }
  auto graph = GraphSource::open(path, kGraphSampleRate, layout);
  std::shared_ptr<PipelineSource> source(new PipelineSource());
  source->silent_ = false;
  std::shared_ptr<tavmir_audio_filter::AudioFilterSource> below = graph;
  // Without models the volume filter sits directly on the decoder, and noise_ stays null, which
  // apply_filters tests for.
  if (models) {
    source->noise_ = std::make_shared<tavmir_audio_filter_noise_cancelling::NoiseCancellingAudioFilter>(*models, graph);
    below = source->noise_;
  }
  source->volume_ = std::make_shared<tavmir_audio_filter_volume::VolumeAudioFilter>(below);
  source->top_ = source->volume_;
  source->channels_ = tavmir_sample::channel_count(layout);
  source->auto_denoiser_ = auto_denoiser;
  source->path_ = path;
  return source;
}

void PipelineSource::apply_filters(const AudioFilters& filters) {
  tavmir_audio_filter::BorrowFlag::Borrow borrow(applied_borrow_);
  // An empty mode means that nothing has been sent to the chain yet. The first call therefore
  // passes on all three settings, and later calls just those that differ.
  const bool force = !applied_.mode;
  if (force) {
    applied_.volume = filters.volume;
    applied_.strength = filters.noise_cancelling_strength;
    applied_.mode = filters.noise_cancelling_mode;
  }
  if (force || filters.volume != applied_.volume) {
    applied_.volume = filters.volume;
    volume_->set_volume_db(filters.volume);
  }
  if (force || filters.noise_cancelling_strength != applied_.strength) {
    applied_.strength = filters.noise_cancelling_strength;
    if (noise_) {
      noise_->set_strength(filters.noise_cancelling_strength);
    } else if (filters.noise_cancelling_strength >= tavmir_audio_filter_noise_cancelling::MIN_STRENGTH &&
               !warned_unfiltered_) {
      tavmir_log::warn(kAudioSourceTarget, "Noise cancelling is not available, {} plays unfiltered", path_.string());
      warned_unfiltered_ = true;
    }
  }
  if (force || filters.noise_cancelling_mode != *applied_.mode) {
    applied_.mode = filters.noise_cancelling_mode;
    if (noise_) noise_->set_denoiser(denoiser_for(filters.noise_cancelling_mode, auto_denoiser_));
  }
}

AudioFrame PipelineSource::frame_in_range(const AudioFilters& filters, std::int64_t t, std::int64_t o, std::int64_t s0,
                                          std::int64_t m0, std::uint32_t r) {
  // The range t to o is in timeline samples; s0 is where the segment starts on the timeline and m0
  // where it starts in the file.
  const std::uint64_t count = o > t ? static_cast<std::uint64_t>(o - t) : 0;
  // Returns ahead of the chain and the rate check, as a silent source has no filters to read from.
  if (silent_) return AudioFrame::zeroed(count, 1);
  try {
    tavmir_audio_filter::BorrowFlag::Borrow borrow(chunks_borrow_);
    if (sample_rate_ != r) tavmir::fatal("Start sample timescale mismatch");
    // Moves the range into file positions. With s0 = 750, m0 = 96000, t = 1024 and o = 2048, bt is
    // 96274 and me is 97298.
    const std::int64_t bt = t - s0 + m0;
    const std::int64_t me = o - s0 + m0;
    AudioFrame destination = AudioFrame::zeroed(count, channels_);

    // Chunks read for other filter settings are of no use.
    std::erase_if(chunks_, [&filters](const std::shared_ptr<const SourceChunk>& chunk) {
      return !(chunk->volume == filters.volume && chunk->noise_cancelling_strength == filters.noise_cancelling_strength &&
               chunk->noise_cancelling_mode == filters.noise_cancelling_mode);
    });
    std::vector<std::shared_ptr<const SourceChunk>> collected;
    const bool had_chunks = !chunks_.empty();
    for (const auto& chunk : chunks_) {
      // Chunks that merely touch the range are kept too. One ending exactly at bt adds no sound,
      // but it shows that the chain stands right before the range, so reading goes on without a
      // seek.
      if (chunk->start > me || chunk->end() < bt) continue;
      // The start of the range is missing from the queue. Leaving `collected` empty causes the
      // seek below, since the chain cannot go back by reading on.
      if (chunk->start > bt && collected.empty()) break;
      collected.push_back(chunk);
    }
    if (!had_chunks || collected.empty()) {
      // Starts some way ahead of the range, but not before the file's start; chunks that end
      // before bt are read and not collected.
      const std::int64_t target = std::max<std::int64_t>(0, bt - kSeekPreroll);
      apply_filters(filters);
      ++chain_seeks_;
      try {
        top_->seek(target);
      } catch (const std::exception&) {
        throw tavmir::Error::context_over(std::current_exception(),
                                          "Failed to seek to the start time of the audio range when finding samples in range");
      }
      // A seek is what makes reading possible again after the end of the stream, and the queue
      // goes because its chunks no longer lead up to the chain's new position.
      end_of_stream_ = false;
      chunks_.clear();
    }
    // Nothing is read when the collected chunks already reach the end of the range or the stream
    // has run out; in the latter case the rest stays zero.
    if (!(!collected.empty() && collected.back()->end() >= me) && !end_of_stream_) {
      for (;;) {
        // Trimming before each read holds the queue to at most kQueuedChunks + 1. A chunk dropped
        // here stays alive while `collected` refers to it.
        if (chunks_.size() > kQueuedChunks) chunks_.pop_front();
        auto chunk = std::make_shared<SourceChunk>();
        chunk->samples.assign(kChunkValues, 0.0f);
        // Records the settings the sound was made with, which the erase_if above compares on later
        // calls.
        chunk->volume = filters.volume;
        chunk->noise_cancelling_strength = filters.noise_cancelling_strength;
        chunk->noise_cancelling_mode = filters.noise_cancelling_mode;
        tavmir_audio_filter::ReadResult read;
        ++chain_reads_;
        try {
          read = top_->read(channels_, chunk->samples);
        } catch (const std::exception&) {
          throw tavmir::Error::context_over(std::current_exception(), "Failed to read frame when finding samples in range");
        }
        if (!read) {
          end_of_stream_ = true;
          break;
        }
        chunk->start = read->position;
        // Capped at what the buffer holds, so end() and the copy below cannot reach past
        // `samples`.
        chunk->frames = std::min<std::uint64_t>(read->frames, kChunkValues / channels_);
        // The copy below lays chunks one behind the other, so their starts have to rise strictly;
        // an equal start is an error as well.
        if (!collected.empty() && chunk->start <= collected.back()->start) {
          throw tavmir::Error::format("Frame out of order. Last frame time: {}, new frame time: {}",
                                      collected.back()->start, chunk->start);
        }
        std::shared_ptr<const SourceChunk> kept = chunk;
        chunks_.push_back(kept);
        if (kept->end() >= bt && kept->start <= me) {
          collected.push_back(kept);
          continue;
        }
        // Reading stops at the first chunk outside the range once something has been collected.
        // That chunk is already queued, so the next range can begin with it.
        if (!collected.empty()) break;
      }
    }

    // One after the other from the start; a first chunk that begins after the range leaves
    // silence before it rather than moving its sound earlier.
    auto out = destination.values_mut();
    std::size_t w = 0;
    // With bt = 100 and a first chunk at 340, 240 frames stay silent. The min with `count` keeps
    // `w` inside the destination.
    if (!collected.empty() && collected.front()->start > bt) {
      w = static_cast<std::size_t>(std::min<std::int64_t>(collected.front()->start - bt, static_cast<std::int64_t>(count))) *
          channels_;
    }
    for (const auto& chunk : collected) {
      // Takes the part of the chunk inside the range. For bt = 96274 and me = 97298 in mono, a
      // chunk from 96000 to 97000 gives 726 values from index 274, and one from 97000 to 98000
      // gives 298 from index 0, which fills all 1024.
      const std::int64_t a = std::max(bt, chunk->start);
      const std::int64_t b = std::min(chunk->end(), me);
      // Chunks that only touch the range end up here with nothing to copy.
      if (b <= a) continue;
      const std::size_t from = static_cast<std::size_t>(a - chunk->start) * channels_;
      std::size_t n = static_cast<std::size_t>(b - a) * channels_;
      std::size_t end = w + n;
      // Chunks that overlap can add up to more than the range. The end is clipped first, then `n`
      // is cut to the room left, so the copy stays inside `out`.
      if (end > out.size()) {
        tavmir_log::debug(kAudioSourceTarget, "Frame end index exceeds frame data length by {}, clipping it",
                          end - out.size());
        end = out.size();
      }
      if (n > end - w) {
        tavmir_log::debug(kAudioSourceTarget, "Sample end index exceeds frame range size by {}, clipping it",
                          n - (end - w));
        n = end - w;
      }
      std::copy_n(chunk->samples.begin() + static_cast<std::ptrdiff_t>(from), n, out.begin() + static_cast<std::ptrdiff_t>(w));
      w = end;
    }
    // Whatever the chunks did not fill is still zero, so a file that ends early fades into plain
    // silence rather than an error.
    return destination;
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "Failed to get audio frame in range");
  }
}

}  // namespace tavmir_render::audio
