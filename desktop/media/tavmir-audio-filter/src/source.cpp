/*
 * Implements the re-entrancy guard, whose flag is set here and cleared by Borrow's destructor, and
 * the size check on blocks a source returns.
 */
#include "tavmir_audio_filter/source.hpp"

#include <limits>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir_audio_filter {

BorrowFlag::Borrow::Borrow(BorrowFlag& flag) : flag_(flag) {
  if (flag.borrowed_) tavmir::fatal("already borrowed: BorrowMutError");
  flag.borrowed_ = true;
}

void check_block_fits(const Block& block, std::size_t channels, std::size_t buffer_size) {
  // The division comes first because a huge frame count could wrap the product to a small number
  // and pass the comparison.
  if (channels == 0 || block.frames > std::numeric_limits<std::uint64_t>::max() / channels ||
      block.frames * channels > buffer_size) {
    throw tavmir::Error::format(
        "Audio source returned {} frames of {} channels, more than its buffer of {} samples holds", block.frames,
        channels, buffer_size);
  }
}

}  // namespace tavmir_audio_filter
