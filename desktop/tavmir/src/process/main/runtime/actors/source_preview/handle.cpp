#include "process/main/runtime/actors/source_preview/handle.hpp"

#include <functional>
#include <utility>

#include "process/main/runtime/actors/queue.hpp"

namespace tavmir::process::main::runtime::actors::source_preview {

std::size_t SourcePreviewKeyHash::operator()(const SourcePreviewKey& key) const {
  std::size_t h = std::hash<std::uint32_t>{}(key.window_id);
  if (key.tag) h ^= std::hash<std::string>{}(*key.tag) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

void SourcePreviewActorHandle::register_sources(std::vector<tavmir_store::SourceSpec> sources,
                                                SourcePreviewKey key) const {
  Offer outcome = offer(sender_, SourcePreviewRequest{SourcePreviewRequest::Register{std::move(key), std::move(sources)}});
  if (outcome != Offer::Sent) throw refused("Failed to register source preview actor", outcome);
}

void SourcePreviewActorHandle::unregister_sources(std::vector<std::string> sources, SourcePreviewKey key) const {
  Offer outcome =
      offer(sender_, SourcePreviewRequest{SourcePreviewRequest::Unregister{std::move(key), std::move(sources)}});
  if (outcome != Offer::Sent) throw refused("Failed to unregister source preview actor", outcome);
}

}  // namespace tavmir::process::main::runtime::actors::source_preview
