#pragma once

// The source preview actor's handle: which window previews which capture source. The actor
// itself is source_preview/actor.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_store/model.hpp"

namespace tavmir::process::main::runtime::actors::source_preview {

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::source_preview";

// One registration: a window, and a tag that lets it hold several.
struct SourcePreviewKey {
  std::uint32_t window_id = 0;
  std::optional<std::string> tag;
  bool operator==(const SourcePreviewKey&) const = default;
};

struct SourcePreviewKeyHash {
  std::size_t operator()(const SourcePreviewKey& key) const;
};

struct SourcePreviewRequest {
  struct Register {
    SourcePreviewKey key;
    std::vector<tavmir_store::SourceSpec> sources;
  };
  struct Unregister {
    SourcePreviewKey key;
    std::vector<std::string> sources;
  };
  std::variant<Register, Unregister> value;
};

// Cloneable. Both never wait: a full or closed queue refuses with "Failed to register
// source preview actor, channel is full" (or closed), and likewise for unregister.
class SourcePreviewActorHandle {
 public:
  explicit SourcePreviewActorHandle(tavmir_async::mpsc::Sender<SourcePreviewRequest> sender)
      : sender_(std::move(sender)) {}

  void register_sources(std::vector<tavmir_store::SourceSpec> sources, SourcePreviewKey key) const;
  void unregister_sources(std::vector<std::string> sources, SourcePreviewKey key) const;

  const tavmir_async::mpsc::Sender<SourcePreviewRequest>& sender() const { return sender_; }

 private:
  tavmir_async::mpsc::Sender<SourcePreviewRequest> sender_;
};

}  // namespace tavmir::process::main::runtime::actors::source_preview
