#pragma once

// The shared owner of a format context: the context, our I/O context over the file's
// descriptor and, for an output written beside its path, the hidden file's name.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "effempeg/effempeg.hpp"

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
  std::filesystem::path temp_path;   // empty unless written beside the path
  std::filesystem::path final_path;
  bool committed = false;
};

}  // namespace effempeg::detail
