#pragma once

// The reducers: how a command becomes patches. Every reducer reads its own state (and,
// where it needs it, the root and the ids on its path), appends patches for the commands it
// answers to and nothing for any other command, and never changes the state. The patches of
// a command come out in the order in which the reducers run:
//
//   reduce_command (root-level commands)
//   └ reduce_slices: app (└ activity, then the addressed source or notification), recorder,
//     capture, teleprompter and player (built by the dispatch), settings, windows (built by
//     the dispatch), feedback reporting; then the project that the scope names (└ playback,
//     then the addressed scene (└ its timeline, the addressed take), media or project
//     source), or the project loading session that it names.
//
// A scope that names an entity which is not in the state reaches no reducer: no patch, no
// error. A reducer's failure (a thrown exception) ends the dispatch at once; Store::reduce
// then discards every patch of the command.

#include <string>
#include <vector>

#include "tavmir_store/command.hpp"
#include "tavmir_store/store_model.hpp"

namespace tavmir_store::store {

using PatchList = std::vector<GenericPatch>;

// Ids on the way down, copied from the scope: the project id and the id of one of its
// children (a scene, a media or a project source).
struct ProjectChildPath {
  std::string project_id;
  std::string child_id;
};

// A take's ids: project, scene, take.
struct TakePath {
  std::string project_id;
  std::string scene_id;
  std::string take_id;
};

// The root reducer: answers the root-level commands itself, then hands every command to
// reduce_slices.
void reduce_command(const Root& root, const GenericCommand& command, PatchList& patches);

// Offers the command to each slice of the root in a fixed order, then to the project or the
// project loading session that its scope names.
void reduce_slices(const Root& root, const GenericCommand& command, PatchList& patches);

namespace app {
void reduce(const App& app, const Root& root, const GenericCommand& command, PatchList& patches);
// The activity, then the source or notification that the scope names. Run at the end of
// app::reduce.
void reduce_children(const App& app, const Root& root, const GenericCommand& command, PatchList& patches);

namespace activity {
void reduce(const Activity& activity, const Root& root, const GenericCommand& command, PatchList& patches);
}
namespace notification {
void reduce(const Notification& notification, const std::string& notification_id,
            const GenericCommand& command, PatchList& patches);
}
}  // namespace app

namespace source {
// Sources have no operations: a command addressed to one produces nothing here.
void reduce(const Source& source, const std::string& source_id, const GenericCommand& command,
            PatchList& patches);
}

namespace recorder {
void reduce(const Recorder& recorder, const GenericCommand& command, PatchList& patches);
}

namespace capture {
void reduce(const Capture& capture, const GenericCommand& command, PatchList& patches);
}

namespace settings {
void reduce(const Root& root, const GenericCommand& command, PatchList& patches);
}

namespace feedback_reporting {
void reduce(const FeedbackReporting& feedback_reporting, const GenericCommand& command, PatchList& patches);
}

namespace project {
void reduce(const Project& project, const Root& root, const std::string& project_id,
            const GenericCommand& command, PatchList& patches);
// The playback, then the scene, media or project source that the scope names. Run at the
// end of project::reduce.
void reduce_children(const Project& project, const Root& root, const std::string& project_id,
                     const GenericCommand& command, PatchList& patches);

namespace playback {
void reduce(const Playback& playback, const std::string& project_id, const GenericCommand& command,
            PatchList& patches);
}

namespace scene {
void reduce(const Scene& scene, const Root& root, const ProjectChildPath& path, const GenericCommand& command,
            PatchList& patches);
// The scene's timeline, then the take that the scope names. Run at the end of scene::reduce.
void reduce_children(const Scene& scene, const Root& root, const ProjectChildPath& path,
                     const GenericCommand& command, PatchList& patches);
}  // namespace scene

namespace scene_timeline {
// Segments have no reducer: nothing below a timeline answers a command.
void reduce_children(const SceneTimeline& timeline, const ProjectChildPath& path, const GenericCommand& command,
                     PatchList& patches);
}

namespace take {
void reduce(const Take& take, const TakePath& path, const GenericCommand& command, PatchList& patches);
// Clips have no reducer: nothing below a take answers a command. Run at the end of
// take::reduce.
void reduce_children(const Take& take, const TakePath& path, const GenericCommand& command, PatchList& patches);
}  // namespace take

namespace media {
void reduce(const Media& media, const ProjectChildPath& path, const GenericCommand& command, PatchList& patches);
}

namespace project_source {
void reduce(const ProjectSource& project_source, const Root& root, const ProjectChildPath& path,
            const GenericCommand& command, PatchList& patches);
}
}  // namespace project

namespace project_loading_session {
void reduce(const ProjectLoadingSession& session, const std::string& session_id, const GenericCommand& command,
            PatchList& patches);
}

}  // namespace tavmir_store::store
