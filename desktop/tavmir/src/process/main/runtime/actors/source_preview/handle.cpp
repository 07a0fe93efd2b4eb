/*
 * Hashes a registration key for the sets that hold one source's registrations.
 */
#include "process/main/runtime/actors/source_preview/handle.hpp"

#include <functional>
#include <string>

namespace tavmir::process::main::runtime::actors::source_preview {

std::size_t SourcePreviewKeyHash::operator()(const SourcePreviewKey& key) const {
  std::size_t h = std::hash<std::uint32_t>{}(key.window_id);
  // Without a tag the hash is that of the window id alone.
  if (key.tag) h ^= std::hash<std::string>{}(*key.tag) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace tavmir::process::main::runtime::actors::source_preview
