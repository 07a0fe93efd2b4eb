#pragma once

// The dispatcher: how a command becomes patches. It alone walks the state tree; at each
// entity it calls that entity's reducer (store/reducers/, one file per slice) and then goes
// on to the children, so the patches of a command come out in this order:
//
//   root
//   app (then activity, then the source or notification that the scope names), recorder,
//   capture, teleprompter, player, settings, windows, feedback reporting;
//   then the project that the scope names (then playback, then the scene that the scope
//   names (its timeline and segments have no reducer; then the take that the scope names,
//   whose clips have no reducer), or the media or project source that it names), or the
//   project loading session that it names.
//
// A scope that names an entity which is not in the state reaches no reducer: no patch, no
// error. A reducer that calls skip_children() keeps the command from the entities below its
// own. A reducer's failure (a thrown exception) ends the walk at once, and every patch of
// the command is discarded.

#include "store/reducers/context.hpp"

namespace tavmir_store::store {

template <class State>
using Reducer = void (*)(ReduceContext<State>&);

// The reducer that the dispatcher calls at each entity.
struct SliceReducers {
  Reducer<Root> root;
  Reducer<App> app;
  Reducer<Activity> activity;
  Reducer<Source> source;
  Reducer<Notification> notification;
  Reducer<Recorder> recorder;
  Reducer<Capture> capture;
  Reducer<Teleprompter> teleprompter;
  Reducer<Player> player;
  Reducer<Settings> settings;
  Reducer<Windows> windows;
  Reducer<FeedbackReporting> feedback_reporting;
  Reducer<Project> project;
  Reducer<Playback> playback;
  Reducer<Scene> scene;
  Reducer<Take> take;
  Reducer<Media> media;
  Reducer<ProjectSource> project_source;
  Reducer<ProjectLoadingSession> project_loading_session;

  // The store's own reducers (store/reducers/).
  static const SliceReducers& store();
};

// Store::reduce with the reducers of `reducers`: offers the command to every reducer on its
// way, in the order above, and returns their patches. Throws StoreError (Error) with the
// first failure, and no patch.
PatchList reduce_command(const Root& root, const GenericCommand& command, const Environment& environment,
                         const SliceReducers& reducers = SliceReducers::store());

}  // namespace tavmir_store::store
