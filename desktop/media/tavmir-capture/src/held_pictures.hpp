#pragma once

// Which of a screen's pictures each of its frames' buffers still holds, and the rows each
// picture changed from the one before it: a buffer that the pool hands out again holding an
// earlier picture of ours needs only the rows changed since, and the X server writes those
// alone into it. The pool counts a buffer's hand-outs (its reference's version), so a buffer
// that another source had in between, or one new, counts as holding nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "tavmir_shared_pool/buffer_ref.hpp"

namespace tavmir_capture::capture::detail {

// Rows [first, end) of a frame; none when equal.
struct RowBand {
  uint32_t first = 0;
  uint32_t end = 0;
  bool operator==(const RowBand&) const = default;
};

class HeldPictures {
 public:
  // How many pictures back a buffer may be brought up to date.
  static constexpr std::size_t kHistory = 32;

  // What the buffer of `ref` needs written for picture `sequence`, whose rows `changed`
  // differ from picture `sequence` - 1: the rows changed since the picture the buffer
  // holds, or all `height` of them.
  RowBand rows_to_write(const tavmir_shared_pool::SharedBufferRef& ref, uint64_t sequence, RowBand changed,
                        uint32_t height) const;
  // Picture `sequence`, whose rows `changed` differ from the one before, is whole in the
  // buffer of `ref` (as handed out for it) and has been sent.
  void sent(const tavmir_shared_pool::SharedBufferRef& ref, uint64_t sequence, RowBand changed);

 private:
  struct Held {
    uint32_t version = 0;
    uint64_t sequence = 0;
  };
  std::map<std::pair<uint64_t, uint64_t>, Held> buffers_;
  // The latest pictures' changes, oldest first, their sequences one apart.
  std::deque<std::pair<uint64_t, RowBand>> changes_;
};

}  // namespace tavmir_capture::capture::detail
