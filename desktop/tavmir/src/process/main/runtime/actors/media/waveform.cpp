/*
 * Answers a page's waveform request by looking up the media's file in the store, running the
 * waveform task on it and writing the result as JSON text, with a not-found error for each step of
 * the lookup that fails.
 */
#include "process/main/runtime/actors/media/waveform.hpp"

#include <filesystem>
#include <optional>

#include "tasks/kinds.hpp"
#include "tavmir_window_model/scheme_resources.hpp"

namespace tavmir::process::main::runtime::actors::media {

namespace resource = tavmir_window::resource;
using tavmir::tasks::compute_waveform::ComputeWaveformTask;

tavmir_async::Task<resource::ResourceResponse> serve_waveform(resource::ResourceRequest request,
                                                              const tavmir_store::manager::StoreManager& store,
                                                              const task::TaskActorHandle& tasks) {
  const auto params = tavmir_window::resources::Waveform::from(request);
  std::optional<std::filesystem::path> location;
  {
    // The guard lives for this block only and the path is copied out of it, so the store is not
    // held for reading while the task computes.
    auto guard = co_await store.state().read();
    const auto& projects = guard->root.projects;
    auto project = projects.find(params.project_id);
    if (project == projects.end()) throw resource::ResourceError::not_found("Project not found");
    auto media = project->second.medias.find(params.id);
    if (media == project->second.medias.end()) throw resource::ResourceError::not_found("Media not found");
    if (!media->second.location) throw resource::ResourceError::not_found("Media location not found");
    location = std::filesystem::path(*media->second.location);
  }
  // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
  ComputeWaveformTask::Args args{std::move(*location)};
  const auto result = co_await run_for_resource<ComputeWaveformTask>(tasks, std::move(args));
  std::string text = "[";
  // The comma goes before each number but the first: 0, 128 and 255 give [0,128,255], and an empty
  // waveform gives [], which is still a valid list.
  for (std::size_t i = 0; i < result->waveform.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(result->waveform[i]);
  }
  text += ']';
  resource::ResourceResponse response;
  response.content_type = std::string(tavmir_window::resources::Waveform::kContentType);
  response.body = resource::TextBody{std::move(text)};
  response.own_origin_only = true;
  co_return response;
}

}  // namespace tavmir::process::main::runtime::actors::media
