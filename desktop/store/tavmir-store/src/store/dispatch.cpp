// The walk of the state tree for one command (see store/reduce.hpp for its order).

#include <exception>
#include <string>

#include "store/reduce.hpp"
#include "store/reducers/reducers.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir_store::store {

namespace {

// Calls the entity's reducer; true when the entities below it are to see the command.
template <class State>
bool visit(Reducer<State> reducer, const Reduction& reduction, const State& state,
           typename ReduceContext<State>::Path path) {
  // The context must be asked after the reducer has run, since the reducer works on that same
  // context and so can decide whether the walk goes deeper.
  ReduceContext<State> ctx(reduction, state, std::move(path));
  reducer(ctx);
  return ctx.reaches_children();
}

// Goes from the root towards the entities that the command's scope names, calling one reducer per
// entity, parents before children. It holds only references and a pointer into the command, so it
// must not outlive the reduction it was made from.
class Walk {
 public:
  Walk(const Reduction& reduction, const SliceReducers& reducers)
      : r_(reduction), reducers_(reducers), scope_(reduction.command.scope ? &*reduction.command.scope : nullptr) {}

  void root() {
    const Root& root = r_.root;
    // The result is ignored here, as for the other direct children of the root: the root's reducer
    // can't keep the command from them. Only app, project and scene let their reducer stop the
    // descent.
    visit(reducers_.root, r_, root, RootScope{});
    app(root.app);
    visit(reducers_.recorder, r_, root.recorder, RecorderScope{});
    visit(reducers_.capture, r_, root.capture, CaptureScope{});
    visit(reducers_.teleprompter, r_, root.teleprompter, TeleprompterScope{});
    visit(reducers_.player, r_, root.player, PlayerScope{});
    visit(reducers_.settings, r_, root.settings, SettingsScope{});
    visit(reducers_.windows, r_, root.windows, WindowsScope{});
    visit(reducers_.feedback_reporting, r_, root.feedback_reporting, FeedbackReportingScope{});

    // A command without a scope ends here, having reached the entities that exist once but none
    // that is looked up by id. The project and scene steps below therefore use scope_ without
    // testing it.
    if (scope_ == nullptr) return;
    // The two lookups are independent, not alternatives. An id that names no entity is skipped
    // silently, so such a command yields no patch from that branch and no error.
    if (const std::string* id = scope_->project_id()) {
      if (const Project* p = tavmir::lookup(root.projects, id)) project(*p, *id);
    }
    if (const std::string* id = scope_->project_loading_session_id()) {
      if (const ProjectLoadingSession* session = tavmir::lookup(root.project_loading_sessions, id)) {
        visit(reducers_.project_loading_session, r_, *session, ProjectLoadingSessionScope{*id});
      }
    }
  }

 private:
  // When the app's reducer stops the command, the activity, sources and notifications don't see
  // it, but the walk in root() still goes on to the recorder and the rest.
  void app(const App& app) {
    if (!visit(reducers_.app, r_, app, AppScope{})) return;
    visit(reducers_.activity, r_, app.activity, ActivityScope{});
    if (scope_ == nullptr) return;
    // At most one of the two is visited, a source before a notification. The id is dereferenced
    // only once the lookup has found an entity for it.
    if (const Source* source = tavmir::lookup(app.sources, scope_->source_id())) {
      visit(reducers_.source, r_, *source, SourceScope{*scope_->source_id()});
    } else if (const Notification* notification = tavmir::lookup(app.notifications, scope_->notification_id())) {
      visit(reducers_.notification, r_, *notification, NotificationScope{*scope_->notification_id()});
    }
  }

  // For a scope with project p1, scene s1 and take t1, the calls are project, playback, scene,
  // take. Playback sees every command that gets past the project's reducer, whatever lies deeper
  // in the scope.
  void project(const Project& project, const std::string& project_id) {
    if (!visit(reducers_.project, r_, project, ProjectScope{project_id})) return;
    visit(reducers_.playback, r_, project.playback, PlaybackScope{project_id});
    // Scene, scene timeline, segment, take and clip scopes all carry the scene id.
    if (const Scene* s = tavmir::lookup(project.scenes, scope_->scene_id())) {
      // A scene that is found rules out the media and project source branches below.
      scene(*s, project_id, *scope_->scene_id());
    } else if (const Media* media = tavmir::lookup(project.medias, scope_->media_id())) {
      visit(reducers_.media, r_, *media, MediaScope{.media_id = *scope_->media_id(), .project_id = project_id});
    } else if (const ProjectSource* source = tavmir::lookup(project.sources, scope_->project_source_id())) {
      visit(reducers_.project_source, r_, *source,
            ProjectSourceScope{.project_id = project_id, .project_source_id = *scope_->project_source_id()});
    }
  }

  void scene(const Scene& scene, const std::string& project_id, const std::string& scene_id) {
    if (!visit(reducers_.scene, r_, scene, SceneScope{.project_id = project_id, .scene_id = scene_id})) return;
    // The timeline and its segments answer no command. Take and clip scopes carry the take
    // id; the clips of a take answer no command either.
    const std::string* take_id = scope_->take_id();
    if (const Take* take = tavmir::lookup(scene.takes, take_id)) {
      visit(reducers_.take, r_, *take, TakeScope{.project_id = project_id, .take_id = *take_id, .scene_id = scene_id});
    }
  }

  const Reduction& r_;
  const SliceReducers& reducers_;
  const Scope* scope_;  // null: the command has none
};

}  // namespace

// The state is const throughout the walk and the patches are only collected, so a later reducer
// still reads the values from before the command, not the result of an earlier reducer's patches.
// Applying them is left to the caller.
PatchList reduce_command(const Root& root, const GenericCommand& command, const Environment& environment,
                         const SliceReducers& reducers) {
  PatchList patches;
  try {
    const Environment& system = Environment::system();
    // The clock and the id source fall back to the system's separately, so an environment may
    // replace just one of them.
    const Reduction reduction{root,
                              command,
                              patches,
                              environment.clock ? *environment.clock : *system.clock,
                              environment.ids ? *environment.ids : *system.ids};
    Walk(reduction, reducers).root();
  } catch (const std::exception&) {
    // The current exception can only be read inside this handler. The patches gathered so far are
    // dropped with the list, so a caller gets all of a command's patches or none.
    throw StoreError(tavmir::Error::from_current());
  }
  return patches;
}

// The table is built on the first call and shared afterwards. Designated initializers must follow
// the order in which the members are declared, so a new reducer has to be added at the matching
// place in both.
const SliceReducers& SliceReducers::store() {
  static const SliceReducers reducers{
      .root = &root::reduce,
      .app = &app::reduce,
      .activity = &app::activity::reduce,
      .source = &source::reduce,
      .notification = &app::notification::reduce,
      .recorder = &recorder::reduce,
      .capture = &capture::reduce,
      .teleprompter = &teleprompter::reduce,
      .player = &player::reduce,
      .settings = &settings::reduce,
      .windows = &windows::reduce,
      .feedback_reporting = &feedback_reporting::reduce,
      .project = &project::reduce,
      .playback = &project::playback::reduce,
      .scene = &project::scene::reduce,
      .take = &project::take::reduce,
      .media = &project::media::reduce,
      .project_source = &project::project_source::reduce,
      .project_loading_session = &project_loading_session::reduce,
  };
  return reducers;
}

}  // namespace tavmir_store::store
