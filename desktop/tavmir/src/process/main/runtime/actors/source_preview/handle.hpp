#pragma once

// The source preview actor's handle and requests (source_preview.tvs): which window previews
// which capture source. The actor itself is source_preview/actor.hpp.

#include <cstddef>

#include "tavmir_source_preview_actor_model/source_preview_interface.hpp"

namespace tavmir::process::main::runtime::actors::source_preview {

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::source_preview";

struct SourcePreviewKeyHash {
  std::size_t operator()(const SourcePreviewKey& key) const;
};

}  // namespace tavmir::process::main::runtime::actors::source_preview
