#include "process/main/runtime/actors/project/handle.hpp"

#include <utility>

#include "tavmir_async/async.hpp"
#include "tavmir_serde/debug.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::project {

namespace {

// Queues the request; a closed queue is "<prefix>channel closed".
tavmir_async::Task<void> send_request(RequestSender sender, ProjectActorRequest request, std::string prefix) {
  bool closed = false;
  try {
    co_await sender.send(std::move(request));
  } catch (const tavmir_async::ChannelClosed&) {
    closed = true;
  }
  if (closed) throw tavmir::Error(prefix + "channel closed");
}

constexpr const char* kSendFailed = "Failed to send request to project actor: ";

tavmir_async::Task<ProjectMetadata> ask_metadata(RequestSender sender, ProjectActorRequest request,
                                                 tavmir_async::oneshot::Receiver<MetadataOutcome> answer) {
  co_await send_request(std::move(sender), std::move(request), kSendFailed);
  MetadataOutcome outcome = co_await answer.recv();
  if (auto* error = std::get_if<tavmir::Error>(&outcome)) throw *error;
  co_return std::get<ProjectMetadata>(std::move(outcome));
}

tavmir_async::Task<void> ask_done(RequestSender sender, ProjectActorRequest request, std::string prefix,
                                  tavmir_async::oneshot::Receiver<DoneOutcome> answer) {
  co_await send_request(std::move(sender), std::move(request), std::move(prefix));
  DoneOutcome outcome = co_await answer.recv();
  if (outcome) throw *outcome;
}

}  // namespace

std::string debug_string(const ProjectMetadata& metadata) {
  std::string out = "ProjectMetadata { id: ";
  tavmir_serde::debug_append(out, metadata.id);
  out += ", path: " + util::directory::quoted(metadata.path) + ", name: ";
  tavmir_serde::debug_append(out, metadata.name);
  return out + " }";
}

tavmir_async::Task<ProjectMetadata> ProjectActorHandle::create_project(std::optional<std::string> template_) const {
  auto [reply, answer] = tavmir_async::oneshot::channel<MetadataOutcome>();
  ProjectActorRequest request{ProjectActorRequest::Create{std::move(reply), std::move(template_)}};
  return ask_metadata(sender_, std::move(request), std::move(answer));
}

tavmir_async::Task<ProjectMetadata> ProjectActorHandle::open_project(
    std::filesystem::path project_path, std::optional<std::optional<std::string>> create_from_template) const {
  auto [reply, answer] = tavmir_async::oneshot::channel<MetadataOutcome>();
  ProjectActorRequest request{
      ProjectActorRequest::Open{std::move(reply), std::move(project_path), std::move(create_from_template)}};
  return ask_metadata(sender_, std::move(request), std::move(answer));
}

tavmir_async::Task<ProjectMetadata> ProjectActorHandle::duplicate_project(
    std::optional<std::string> project_id, std::optional<std::filesystem::path> project_path) const {
  auto [reply, answer] = tavmir_async::oneshot::channel<MetadataOutcome>();
  ProjectActorRequest request{
      ProjectActorRequest::Duplicate{std::move(reply), std::move(project_id), std::move(project_path)}};
  return ask_metadata(sender_, std::move(request), std::move(answer));
}

tavmir_async::Task<void> ProjectActorHandle::close(std::string project_id) const {
  auto [reply, answer] = tavmir_async::oneshot::channel<DoneOutcome>();
  ProjectActorRequest request{ProjectActorRequest::Close{std::move(reply), std::move(project_id)}};
  return ask_done(sender_, std::move(request), kSendFailed, std::move(answer));
}

tavmir_async::Task<void> ProjectActorHandle::delete_project(std::optional<std::filesystem::path> project_path,
                                                            std::optional<std::string> project_id) const {
  auto [reply, answer] = tavmir_async::oneshot::channel<DoneOutcome>();
  ProjectActorRequest request{
      ProjectActorRequest::Delete{std::move(reply), std::move(project_id), std::move(project_path)}};
  return ask_done(sender_, std::move(request), "", std::move(answer));
}

tavmir_async::Task<void> ProjectActorHandle::delete_project_medias(std::string project_id) const {
  auto [reply, answer] = tavmir_async::oneshot::channel<DoneOutcome>();
  ProjectActorRequest request{ProjectActorRequest::DeleteMedias{std::move(reply), std::move(project_id)}};
  return ask_done(sender_, std::move(request), "", std::move(answer));
}

tavmir_async::Task<std::vector<std::string>> ProjectActorHandle::open_project_ids() const {
  auto projects = projects_;
  auto table = co_await projects->read();
  std::vector<std::string> ids;
  for (const auto& [id, handle] : *table) ids.push_back(id);
  co_return ids;
}

}  // namespace tavmir::process::main::runtime::actors::project
