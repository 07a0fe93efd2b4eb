#pragma once

// A small state tree with one entity of every kind, and the scope that addresses each.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavmir_store/store_model.hpp"

namespace fixture {

using namespace tavmir_store;

inline NotificationAction action(std::string label) {
  NotificationAction action{};
  action.label = std::move(label);
  return action;
}

inline Root root() {
  Root root{};
  Clip clip{"C", "M", "PS", 0, 2.0};
  Take take{"T", "take", 10.0, 12.0, {{"C", clip}}};
  SceneTimelineSegment segment{};
  segment.id = "G";
  segment.duration = 2.0;
  Scene scene{"S", {"Oab!"}, "scene", std::nullopt, std::nullopt, {{"T", take}}, {{{"G", segment}}}};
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
  Project other{};
  other.id = "Q";
  other.scenes["S2"] = Scene{"S2", {"O!!!"}, std::nullopt, std::nullopt, std::nullopt, {}, {}};
  root.projects["P"] = project;
  root.projects["Q"] = other;
  Notification notification{};
  notification.id = "N";
  notification.actions = {action("a"), action("b"), action("c"), action("d")};
  root.app.notifications["N"] = notification;
  Source capture_source{};
  capture_source.id = "SRC";
  root.app.sources["SRC"] = capture_source;
  root.project_loading_sessions["L"] = ProjectLoadingSession{"L", {}};
  return root;
}

// The own scope of every entity of root(), in the order of the kinds.
inline std::vector<Scope> own_scopes() {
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
  PatchKind patch;
  ((kind == I ? (patch.value.template emplace<I>(), 0) : 0), ...);
  return patch;
}
inline PatchKind empty_patch(EntityKind kind) {
  return empty_patch(static_cast<std::size_t>(kind),
                     std::make_index_sequence<std::variant_size_v<PatchKind::Variant>>{});
}

}  // namespace fixture
