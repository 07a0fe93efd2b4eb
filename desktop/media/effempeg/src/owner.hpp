#pragma once

// The shared owner of a format context: the context, our I/O context over the file's
// descriptor and, for an output written beside its path, the hidden file.

#include <cstdint>
#include <optional>

#include "effempeg/effempeg.hpp"
#include "tavmir_base/partial_file.hpp"

struct AVIOContext;

namespace effempeg::detail {

struct FormatOwner {
  explicit FormatOwner(FormatContext::Kind kind) : kind(kind) {}
  FormatOwner(const FormatOwner&) = delete;
  FormatOwner& operator=(const FormatOwner&) = delete;
  ~FormatOwner();

  FormatContext::Kind kind;
  AVFormatContext* context = nullptr;
  AVIOContext* pb = nullptr;
  int fd = -1;
  // An input read as if it ended here.
  std::optional<std::uint64_t> length;
  // Written beside the path (its descriptor is `fd`), else none.
  std::optional<tavmir::PartialFile> partial;
};

}  // namespace effempeg::detail
