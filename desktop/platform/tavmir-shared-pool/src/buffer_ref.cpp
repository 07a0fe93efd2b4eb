/*
 * Builds buffer references, refusing scopes that contain a separator, and derives the id by which
 * producer and consumer name the same object.
 */
#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_shared_pool/buffer_ref.hpp"

namespace tavmir_shared_pool {

SharedBufferRef SharedBufferRef::create(std::string scope, std::uint64_t size, std::uint64_t index,
                                        std::uint32_t version) {
  // ":" and "_" would make two buffer ids alike.
  if (scope.find(':') != std::string::npos) throw tavmir::Error("Scope cannot contain ':'");
  if (scope.find('_') != std::string::npos) throw tavmir::Error("Scope cannot contain '_'");
  return SharedBufferRef{std::move(scope), size, index, version};
}

// The version is left out, so a reused buffer keeps its id: scope "a", size 4092, index 0 gives
// "a_4092_0" at every version.
std::string SharedBufferRef::buffer_id() const { return fmt::format("{}_{}_{}", scope, size, index); }

}  // namespace tavmir_shared_pool
