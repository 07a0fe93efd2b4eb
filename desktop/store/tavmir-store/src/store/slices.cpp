// The slice reducers' entry points. Their command arms (which command becomes which patch)
// are not part of this build yet: until they are, each reducer answers no command and only
// passes the command on to the entities below it, so every command that reaches the store
// yields no patch but those that the dispatch builds itself.

#include "tavmir_store/store/reduce.hpp"

namespace tavmir_store::store {

void reduce_command(const Root& root, const GenericCommand& command, PatchList& patches) {
  reduce_slices(root, command, patches);
}

void app::reduce(const App& app, const Root& root, const GenericCommand& command, PatchList& patches) {
  reduce_children(app, root, command, patches);
}

void app::activity::reduce(const Activity&, const Root&, const GenericCommand&, PatchList&) {}

void app::notification::reduce(const Notification&, const std::string&, const GenericCommand&, PatchList&) {}

void source::reduce(const Source&, const std::string&, const GenericCommand&, PatchList&) {}

void recorder::reduce(const Recorder&, const GenericCommand&, PatchList&) {}

void capture::reduce(const Capture&, const GenericCommand&, PatchList&) {}

void settings::reduce(const Root&, const GenericCommand&, PatchList&) {}

void feedback_reporting::reduce(const FeedbackReporting&, const GenericCommand&, PatchList&) {}

void project::reduce(const Project& project, const Root& root, const std::string& project_id,
                     const GenericCommand& command, PatchList& patches) {
  reduce_children(project, root, project_id, command, patches);
}

void project::playback::reduce(const Playback&, const std::string&, const GenericCommand&, PatchList&) {}

void project::scene::reduce(const Scene& scene, const Root& root, const ProjectChildPath& path,
                            const GenericCommand& command, PatchList& patches) {
  reduce_children(scene, root, path, command, patches);
}

void project::take::reduce(const Take& take, const TakePath& path, const GenericCommand& command,
                           PatchList& patches) {
  reduce_children(take, path, command, patches);
}

void project::media::reduce(const Media&, const ProjectChildPath&, const GenericCommand&, PatchList&) {}

void project::project_source::reduce(const ProjectSource&, const Root&, const ProjectChildPath&,
                                     const GenericCommand&, PatchList&) {}

void project_loading_session::reduce(const ProjectLoadingSession&, const std::string&, const GenericCommand&,
                                     PatchList&) {}

}  // namespace tavmir_store::store
