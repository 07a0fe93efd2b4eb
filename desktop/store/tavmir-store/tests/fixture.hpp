/*
 * Builds sample state for tests and ways to address and patch it. root() assembles the tree from
 * the leaves up, with clip() and action() supplying small parts, and own_scopes() repeats the ids
 * used there as literals. An id changed in one must therefore be changed in the other. The
 * functions share no state, and each call returns a fresh value.
 */
#pragma once

// A small state tree with one entity of every kind, and the scope that addresses each.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavmir_store/model_store.hpp"

namespace fixture {

using namespace tavmir_store;

inline NotificationAction action(std::string label) {
  NotificationAction action{};
  action.label = std::move(label);
  return action;
}

inline Clip clip(std::string id, std::optional<double> duration) {
  Clip clip{};
  clip.id = std::move(id);
  // These two ids match the media and project source that root() stores under project P, so the
  // clip's references resolve there.
  clip.media = "M";
  clip.source = "PS";
  clip.duration = duration;
  return clip;
}

// Filled field by field, so that a field added to the schema needs nothing here.
inline Root root() {
  // Each entity is complete before it is assigned into its parent's map, which stores a copy; a
  // later change to the local would not reach the tree.
  Take take{};
  take.id = "T";
  take.name = "take";
  take.started_at = 10.0;
  take.ended_at = 12.0;
  take.clips["C"] = clip("C", 2.0);
  SceneTimelineSegment segment{};
  segment.id = "G";
  segment.duration = 2.0;
  Scene scene{};
  scene.id = "S";
  scene.seq.value = "Oab!";
  scene.name = "scene";
  scene.takes["T"] = take;
  scene.timeline.segments["G"] = segment;
  Media media{};
  media.id = "M";
  ProjectSource source{};
  source.id = "PS";
  source.preferred_source_affinities = {"a", "b"};
  Project project{};
  project.id = "P";
  project.name = "project";
  project.scenes["S"] = scene;
  project.medias["M"] = media;
  project.sources["PS"] = source;
  project.active_scene = "S";
  // A second project with its own scene; own_scopes() lists neither.
  Project other{};
  other.id = "Q";
  Scene other_scene{};
  other_scene.id = "S2";
  other.scenes["S2"] = other_scene;

  Root root{};
  root.projects["P"] = project;
  root.projects["Q"] = other;
  Notification notification{};
  notification.id = "N";
  notification.actions = {action("a"), action("b"), action("c"), action("d")};
  root.app.notifications["N"] = notification;
  Source capture_source{};
  capture_source.id = "SRC";
  root.app.sources["SRC"] = capture_source;
  ProjectLoadingSession session{};
  session.id = "L";
  root.project_loading_sessions["L"] = session;
  return root;
}

// The own scope of every entity of root(), in the order of the kinds.
inline std::vector<Scope> own_scopes() {
  // Ids go in by position and not from outermost to innermost: a clip takes project, take, clip,
  // scene.
  return {
      Scope::Root{},
      Scope::App{},
      Scope::Settings{},
      Scope::Windows{},
      Scope::Activity{},
      Scope::Permissions{},
      Scope::Notification{{"N"}},
      Scope::Recorder{},
      Scope::Teleprompter{},
      Scope::Capture{},
      Scope::Player{},
      Scope::FeedbackReporting{},
      Scope::ProjectLoadingSession{{"L"}},
      Scope::Project{{"P"}},
      Scope::Scene{{"P", "S"}},
      Scope::Take{{"P", "T", "S"}},
      Scope::Clip{{"P", "T", "C", "S"}},
      Scope::Media{{"M", "P"}},
      Scope::SceneTimeline{{"P", "S"}},
      Scope::SceneTimelineSegment{{"G", "P", "S"}},
      Scope::Source{{"SRC"}},
      Scope::ProjectSource{{"P", "PS"}},
      Scope::Playback{{"P"}},
      Scope::RenderTarget{{"P"}},
      Scope::Account{},
  };
}

// An empty patch of the given kind.
template <std::size_t... I>
PatchKind empty_patch(std::size_t kind, std::index_sequence<I...>) {
  // The fold turns the run-time kind into a compile-time index: for kind 2 only the term with I ==
  // 2 emplaces its alternative. A kind past the last index matches no term and leaves the patch
  // default-constructed.
  PatchKind patch;
  ((kind == I ? (patch.value.template emplace<I>(), 0) : 0), ...);
  return patch;
}
// Relies on EntityKind values following the order of the alternatives in PatchKind::Variant.
inline PatchKind empty_patch(EntityKind kind) {
  return empty_patch(static_cast<std::size_t>(kind),
                     std::make_index_sequence<std::variant_size_v<PatchKind::Variant>>{});
}

}  // namespace fixture
