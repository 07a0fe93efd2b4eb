/*
 * Cuts the source's blocks to the sizes callers ask for. A read first uses up what is left of the
 * held block, then pulls new blocks until the request is filled or the stream ends, and keeps the
 * unused rest for the next read. The end is remembered, so the source is not asked again until a
 * seek succeeds.
 */
#include "tavmir_audio_filter/buffer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_audio_filter {

namespace {
constexpr std::string_view kTarget = "tavmir_audio_filter::buffer";
}

FilterSourceBuffer::FilterSourceBuffer(SourceHandle source) : source_(std::move(source)) {}

void FilterSourceBuffer::seek(std::int64_t position) {
  source_->seek(position);
  block_.reset();
  at_end_ = false;
}

ReadResult FilterSourceBuffer::read(std::size_t frames, std::size_t channels, std::span<float> buffer) {
  if (channels == 0) throw tavmir::Error("Audio reads need at least one channel");
  // Dividing first keeps frames * channels from overflowing in the second test.
  if (frames > std::numeric_limits<std::size_t>::max() / channels || frames * channels > buffer.size()) {
    throw tavmir::Error::format("Buffer is too small. Requested {} samples, but buffer only has size {}", frames,
                                buffer.size());
  }
  if (at_end_) return std::nullopt;
  if (frames == 0) throw tavmir::Error("Audio reads need at least one frame");

  // Copies `count` frames of the held block, from its first unconsumed one, after `copied`.
  auto take = [&](std::uint64_t count, std::uint64_t copied) {
    const float* from = samples_.data() + block_->consumed * channels;
    std::copy(from, from + count * channels, buffer.data() + copied * channels);
    block_->consumed += count;
  };

  std::uint64_t copied = 0;
  std::optional<std::int64_t> first;
  // After 1024 frames of a 1152-frame block, 128 remain: the next request for 1024 starts with
  // those at position + 1024 and needs 896 more.
  if (block_ && block_->frames > block_->consumed) {
    first = block_->position + static_cast<std::int64_t>(block_->consumed);
    std::uint64_t remaining = block_->frames - block_->consumed;
    if (remaining >= frames) {
      take(frames, 0);
      return Block{*first, frames};
    }
    take(remaining, 0);
    copied = remaining;
  }

  std::size_t empty_blocks = 0;
  for (;;) {
    // Dropped before the source writes over samples_, so a source that throws leaves no held block
    // pointing at overwritten data.
    block_.reset();
    samples_.fill(0.0f);
    ReadResult result = source_->read(channels, samples_);
    if (!result) {
      at_end_ = true;
      // Frames already copied are returned as a short block; the next read then reports the end.
      if (copied == 0) return std::nullopt;
      return Block{*first, copied};
    }
    check_block_fits(*result, channels, samples_.size());
    if (first) {
      std::int64_t expected = *first + static_cast<std::int64_t>(copied);
      // A gap is only logged. The returned block keeps the position of its first frame and the new
      // data follows directly.
      if (result->position != expected) {
        tavmir_log::warn(kTarget, "Buffered audio is not contiguous. Expected {} but got {}", expected,
                         result->position);
      }
    }
    block_ = HeldBlock{result->position, result->frames, 0};
    if (result->frames == 0) {
      // A source that never delivers would otherwise hang the audio thread.
      if (++empty_blocks == MAX_EMPTY_BLOCKS) throw tavmir::Error("Audio source returned no frames");
      continue;
    }
    if (!first) first = result->position;
    std::uint64_t wanted = frames - copied;
    if (result->frames >= wanted) {
      take(wanted, copied);
      return Block{*first, frames};
    }
    take(result->frames, copied);
    copied += result->frames;
  }
}

}  // namespace tavmir_audio_filter
