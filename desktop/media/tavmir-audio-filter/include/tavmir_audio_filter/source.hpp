#pragma once

// The pull interface of every element of an audio layer's filter chain: the consumer asks
// the top element for the next block, each filter asks the element below it. Buffers hold
// 32-bit float frames interleaved (frame k of channel c at k * channels + c); a position is
// a frame index at the source's own rate. Failures are thrown as tavmir::Error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tavmir_audio_filter {

// `frames` frames were written at the start of the caller's buffer, the first of them at
// `position`.
struct Block {
  std::int64_t position = 0;
  std::uint64_t frames = 0;
  friend bool operator==(const Block&, const Block&) = default;
};

// A block, or std::nullopt at the end of the stream (nothing written).
using ReadResult = std::optional<Block>;

class AudioFilterSource {
 public:
  virtual ~AudioFilterSource() = default;
  // The next read starts at `position`.
  virtual void seek(std::int64_t position) = 0;
  // Writes at most as many frames as fit in `buffer` (frames * channels <= its size), maybe
  // fewer. `channels` is at least 1.
  virtual ReadResult read(std::size_t channels, std::span<float> buffer) = 0;
};

using SourceHandle = std::shared_ptr<AudioFilterSource>;

// The single-user guard around an element's changing state: it only catches re-entrant
// use (an element used again from inside one of its own operations), which is a fatal stop.
class BorrowFlag {
 public:
  class Borrow {
   public:
    explicit Borrow(BorrowFlag& flag);
    ~Borrow() { flag_.borrowed_ = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

   private:
    BorrowFlag& flag_;
  };

 private:
  bool borrowed_ = false;
};

// Fails when a source claims more frames than the buffer it was given can hold: such a
// block is never copied or scaled.
void check_block_fits(const Block& block, std::size_t channels, std::size_t buffer_size);

}  // namespace tavmir_audio_filter
