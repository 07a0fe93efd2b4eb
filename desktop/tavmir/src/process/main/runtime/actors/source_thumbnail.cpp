/*
 * Turns a request for a source's picture into a task run, and the task's result into the response.
 * `accepts` and `handle` test the tag with the same parser, so they agree on what belongs here.
 * Failures leave as a ResourceError.
 */
#include "process/main/runtime/actors/source_thumbnail.hpp"

#include "tasks/kinds.hpp"
#include "tavmir_window_model/scheme_resources.hpp"

namespace tavmir::process::main::runtime::actors::source_thumbnail {

namespace resource = tavmir_window::resource;
namespace resources = tavmir_window::resources;
using tavmir::tasks::source_thumbnail::SourceThumbnailTask;

bool SourceThumbnailActor::accepts(const resource::ResourceRequest& request) const {
  return resources::source_thumbnail_resource(request.tag).has_value();
}

tavmir_async::Task<resource::ResourceResponse> SourceThumbnailActor::handle(resource::ResourceRequest request) const {
  // Tested again, since `handle` does not rely on `accepts` having been called first.
  if (!resources::source_thumbnail_resource(request.tag)) {
    throw resource::ResourceError::bad_request("Unhandled service request: " + request.tag);
  }
  const auto params = resources::SourceThumbnail::from(request);
  SourceThumbnailTask::Args args{params.source_id};
  std::shared_ptr<const SourceThumbnailTask::Result> result;
  std::optional<tavmir::Error> failure;
  try {
    auto task_request = co_await tasks_.create_request<SourceThumbnailTask>(std::move(args), tavmir_task::TaskPriority::Normal);
    // A page waits for it: a picture that never comes is an error after the stall limit.
    result = co_await tasks_.run<SourceThumbnailTask>(std::move(task_request),
                                                      tavmir_task::RunOptions{.stall_limited = true});
  } catch (const std::exception&) {
    // Reads the exception being handled, so it must be called inside the handler; the throw
    // follows once the handler has ended.
    failure = tavmir::Error::from_current();
  }
  if (failure) throw resource::ResourceError::other(std::move(*failure));
  resource::ResourceResponse response;
  response.content_type = std::string(resources::SourceThumbnail::kContentType);
  // The result is set here, as a failure has thrown above. It is const and may be shared with
  // equal requests, so its bytes are not moved out.
  response.body = resource::BytesBody{result->data};
  response.own_origin_only = true;
  co_return response;
}

}  // namespace tavmir::process::main::runtime::actors::source_thumbnail
