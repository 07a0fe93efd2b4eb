#include "tavmir_store/entity_ids.hpp"

#include <string_view>
#include <unordered_map>

#include "tavmir_base/error.hpp"

namespace tavmir_store {

namespace {

// Where an id is held: "scene s", "take t of scene s".
using Places = std::unordered_map<std::string_view, std::string>;

struct Held {
  Places takes;
  Places clips;
  Places segments;
};

std::string scene_place(const std::string& scene_id) { return "scene " + scene_id; }
std::string take_place(const std::string& scene_id, const std::string& take_id) {
  return "take " + take_id + " of scene " + scene_id;
}

// Puts `id` in, or fails when it is there already.
void claim(Places& places, const char* what, const std::string& id, std::string place) {
  const auto [found, fresh] = places.try_emplace(id, std::move(place));
  if (!fresh) throw tavmir::Error(std::string(what) + " " + id + " is already in " + found->second);
}

void keyed_by_id(const char* what, const std::string& key, const std::string& id, const std::string& place) {
  if (key != id) throw tavmir::Error(std::string(what) + " " + key + " of " + place + " holds the id " + id);
}

void claim_clips(Held& held, const std::string& scene_id, const Take& take, bool check_keys) {
  for (const auto& [key, clip] : take.clips) {
    if (check_keys) keyed_by_id("Clip", key, clip.id, take_place(scene_id, take.id));
    claim(held.clips, "Clip", clip.id, take_place(scene_id, take.id));
  }
}

// The ids of the project, without the scene `skip_scene` or the take `skip_take` of scene
// `skip_scene` when one is given (the entity that the new one replaces).
Held held_ids(const Project& project, const std::string& skip_scene, const std::string* skip_take) {
  Held held;
  for (const auto& [scene_key, scene] : project.scenes) {
    if (skip_take == nullptr && scene.id == skip_scene) continue;
    for (const auto& [take_key, take] : scene.takes) {
      if (skip_take != nullptr && scene.id == skip_scene && take.id == *skip_take) continue;
      held.takes.try_emplace(take.id, scene_place(scene.id));
      for (const auto& [clip_key, clip] : take.clips) held.clips.try_emplace(clip.id, take_place(scene.id, take.id));
    }
    if (skip_take != nullptr) continue;  // a take brings no segments
    for (const auto& [segment_key, segment] : scene.timeline.segments) {
      held.segments.try_emplace(segment.id, scene_place(scene.id));
    }
  }
  return held;
}

}  // namespace

void check_new_ids(const Project& project, const Scene& scene) {
  Held held = held_ids(project, scene.id, nullptr);
  const std::string place = scene_place(scene.id);
  for (const auto& [key, take] : scene.takes) {
    keyed_by_id("Take", key, take.id, place);
    claim(held.takes, "Take", take.id, place);
    claim_clips(held, scene.id, take, true);
  }
  for (const auto& [key, segment] : scene.timeline.segments) {
    keyed_by_id("Timeline segment", key, segment.id, place);
    claim(held.segments, "Timeline segment", segment.id, place);
  }
}

void check_new_ids(const Project& project, const std::string& scene_id, const Take& take) {
  Held held = held_ids(project, scene_id, &take.id);
  claim(held.takes, "Take", take.id, scene_place(scene_id));
  claim_clips(held, scene_id, take, true);
}

}  // namespace tavmir_store
