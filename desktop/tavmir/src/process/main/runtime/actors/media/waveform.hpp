#pragma once

// The "waveform/<project id>/<media id>" answer of the media actor's resource service: the
// media's file from the store, its "compute_waveform" task through the task actor (cached
// results by the file's size and time), the bytes as a JSON list of numbers. Only the
// application's own origin may read it. The media actor calls it once it lands.

#include <memory>
#include <optional>

#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_window/resource.hpp"

namespace tavmir::process::main::runtime::actors::media {

// Runs a task of `Kind` for a resource answer at normal priority, stall-limited: a page
// waits for it. Its failure is the answer's error.
template <typename Kind>
tavmir_async::Task<std::shared_ptr<const typename Kind::Result>> run_for_resource(const task::TaskActorHandle& tasks,
                                                                                typename Kind::Args args) {
  std::optional<tavmir::Error> failure;
  try {
    auto request = co_await tasks.create_request<Kind>(std::move(args), tavmir_task::TaskPriority::Normal);
    co_return co_await tasks.run<Kind>(std::move(request), tavmir_task::RunOptions{.stall_limited = true});
  } catch (const std::exception&) {
    failure = tavmir::Error::from_current();
  }
  throw tavmir_window::resource::ResourceError::other(std::move(*failure));
}

tavmir_async::Task<tavmir_window::resource::ResourceResponse> serve_waveform(
    tavmir_window::resource::ResourceRequest request, const tavmir_store::manager::StoreManager& store,
    const task::TaskActorHandle& tasks);

}  // namespace tavmir::process::main::runtime::actors::media
