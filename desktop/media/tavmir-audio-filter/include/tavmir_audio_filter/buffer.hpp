#pragma once

// FilterSourceBuffer: turns a source that delivers blocks of any size into a reader that
// hands out exactly the number of frames asked for. The noise-cancelling filter and its
// engines read their input through it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tavmir_audio_filter/source.hpp"

namespace tavmir_audio_filter {

class FilterSourceBuffer {
 public:
  // The storage one source read fills.
  static constexpr std::size_t BLOCK_SAMPLES = 4096;
  // Blocks of zero frames that one read accepts before it gives up on the source.
  static constexpr std::size_t MAX_EMPTY_BLOCKS = 1024;

  explicit FilterSourceBuffer(SourceHandle source);

  // Seeks the source; on success the held block and the end mark are dropped, on failure
  // nothing changes.
  void seek(std::int64_t position);

  // Exactly `frames` frames (fewer only at the end of the stream) written interleaved into
  // `buffer`, with the position of the first of them. Every read of one buffer uses the
  // same channel count.
  ReadResult read(std::size_t frames, std::size_t channels, std::span<float> buffer);

  const SourceHandle& source() const { return source_; }

 private:
  struct HeldBlock {
    std::int64_t position = 0;
    std::uint64_t frames = 0;
    std::uint64_t consumed = 0;
  };

  SourceHandle source_;
  std::optional<HeldBlock> block_;
  bool at_end_ = false;
  std::array<float, BLOCK_SAMPLES> samples_{};
};

}  // namespace tavmir_audio_filter
