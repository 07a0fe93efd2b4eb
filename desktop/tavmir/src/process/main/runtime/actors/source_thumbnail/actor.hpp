#pragma once

// The source thumbnail actor: answers "source_thumbnail/<source id>" with the PNG picture that
// a "source_thumbnail" task takes in a task worker. No queue and no state beyond the task
// actor's handle; equal requests at once share one run, and nothing is cached. The pictures
// show the user's windows: only the application's own origin may read them.

#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_window/resource.hpp"

namespace tavmir::process::main::runtime::actors::source_thumbnail {

class SourceThumbnailActor final : public tavmir_window::resource::ResourceService {
 public:
  explicit SourceThumbnailActor(task::TaskActorHandle tasks) : tasks_(std::move(tasks)) {}
  bool accepts(const tavmir_window::resource::ResourceRequest& request) const override;
  tavmir_async::Task<tavmir_window::resource::ResourceResponse> handle(
      tavmir_window::resource::ResourceRequest request) const override;

 private:
  task::TaskActorHandle tasks_;
};

}  // namespace tavmir::process::main::runtime::actors::source_thumbnail
