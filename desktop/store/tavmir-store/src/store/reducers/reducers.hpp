#pragma once

// The slice reducers, one file each in this folder. A reducer holds only its command arms:
// it looks at the command's tag, appends patches for its own commands and nothing for any
// other, and leaves the entities below it to the dispatcher (store/reduce.hpp). A thrown
// exception fails the command, and every patch of it is dropped.

#include <string>

#include "store/reducers/context.hpp"

namespace tavmir_store::store {

// Commands on the whole root, before any slice sees the command.
namespace root {
void reduce(ReduceContext<Root>& ctx);
}

namespace app {
void reduce(ReduceContext<App>& ctx);
// The project id of a command addressed inside a project; throws for any other scope.
const std::string& required_project_id(const GenericCommand& command);
namespace activity {
void reduce(ReduceContext<Activity>& ctx);
}
namespace notification {
void reduce(ReduceContext<Notification>& ctx);
}
}  // namespace app

namespace source {
void reduce(ReduceContext<Source>& ctx);
}
namespace recorder {
void reduce(ReduceContext<Recorder>& ctx);
}
namespace capture {
void reduce(ReduceContext<Capture>& ctx);
}
namespace teleprompter {
void reduce(ReduceContext<Teleprompter>& ctx);
}
namespace player {
void reduce(ReduceContext<Player>& ctx);
}
namespace settings {
void reduce(ReduceContext<Settings>& ctx);
}
namespace windows {
void reduce(ReduceContext<Windows>& ctx);
}
namespace feedback_reporting {
void reduce(ReduceContext<FeedbackReporting>& ctx);
}

namespace project {
void reduce(ReduceContext<Project>& ctx);
namespace playback {
void reduce(ReduceContext<Playback>& ctx);
}
namespace scene {
void reduce(ReduceContext<Scene>& ctx);
}
namespace take {
void reduce(ReduceContext<Take>& ctx);
}
namespace media {
void reduce(ReduceContext<Media>& ctx);
}
namespace project_source {
void reduce(ReduceContext<ProjectSource>& ctx);
}
}  // namespace project

namespace project_loading_session {
void reduce(ReduceContext<ProjectLoadingSession>& ctx);
}

}  // namespace tavmir_store::store
