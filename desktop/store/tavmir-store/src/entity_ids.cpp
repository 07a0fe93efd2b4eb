#include "tavmir_store/entity_ids.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

#include "tavmir_base/error.hpp"

namespace tavmir_store {

namespace {

// Where an id is held: a scene, or a take of a scene. Named in words only for a refusal, so
// that the check costs no text per id of the project.
struct Place {
  const std::string* scene_id = nullptr;
  const std::string* take_id = nullptr;  // none: the scene itself
};
using Places = std::unordered_map<std::string_view, Place>;

struct Held {
  Places takes;
  Places clips;
  Places segments;
};

// "scene s", "take t of scene s".
std::string place_text(const Place& place) {
  if (place.take_id == nullptr) return "scene " + *place.scene_id;
  return "take " + *place.take_id + " of scene " + *place.scene_id;
}

// Puts `id` in, or fails when it is there already.
void claim(Places& places, const char* what, const std::string& id, Place place) {
  const auto [found, fresh] = places.try_emplace(id, place);
  if (!fresh) throw tavmir::Error(std::string(what) + " " + id + " is already in " + place_text(found->second));
}

void keyed_by_id(const char* what, const std::string& key, const std::string& id, const Place& place) {
  if (key != id) throw tavmir::Error(std::string(what) + " " + key + " of " + place_text(place) + " holds the id " + id);
}

void claim_clips(Held& held, const std::string& scene_id, const Take& take, bool check_keys) {
  const Place place{&scene_id, &take.id};
  for (const auto& [key, clip] : take.clips) {
    if (check_keys) keyed_by_id("Clip", key, clip.id, place);
    claim(held.clips, "Clip", clip.id, place);
  }
}

// Where the project holds the ids in `wanted` (the first place of each, in walk order),
// without the scene `skip_scene` or the take `skip_take` of scene `skip_scene` when one is
// given (the entity that the new one replaces). Only the ids that the new entity brings are
// kept: the check then costs a look-up per id of the project, not a copy of them all.
Held held_ids(const Project& project, const std::string& skip_scene, const std::string* skip_take,
              const Held& wanted) {
  Held held;
  if (wanted.takes.empty() && wanted.clips.empty() && wanted.segments.empty()) return held;
  auto note = [](Places& into, const Places& asked, const std::string& id, Place place) {
    if (asked.contains(id)) into.try_emplace(id, place);
  };
  for (const auto& [scene_key, scene] : project.scenes) {
    if (skip_take == nullptr && scene.id == skip_scene) continue;
    for (const auto& [take_key, take] : scene.takes) {
      if (skip_take != nullptr && scene.id == skip_scene && take.id == *skip_take) continue;
      note(held.takes, wanted.takes, take.id, Place{&scene.id, nullptr});
      for (const auto& [clip_key, clip] : take.clips) {
        note(held.clips, wanted.clips, clip.id, Place{&scene.id, &take.id});
      }
    }
    if (skip_take != nullptr) continue;  // a take brings no segments
    for (const auto& [segment_key, segment] : scene.timeline.segments) {
      note(held.segments, wanted.segments, segment.id, Place{&scene.id, nullptr});
    }
  }
  return held;
}

// The ids that `take` of scene `scene_id` brings, by kind.
void bring(Held& brought, const std::string& scene_id, const Take& take) {
  brought.takes.try_emplace(take.id, Place{&scene_id, nullptr});
  for (const auto& [key, clip] : take.clips) brought.clips.try_emplace(clip.id, Place{&scene_id, &take.id});
}

}  // namespace

void check_new_ids(const Project& project, const Scene& scene) {
  Held brought;
  for (const auto& [key, take] : scene.takes) bring(brought, scene.id, take);
  for (const auto& [key, segment] : scene.timeline.segments) {
    brought.segments.try_emplace(segment.id, Place{&scene.id, nullptr});
  }
  Held held = held_ids(project, scene.id, nullptr, brought);
  const Place place{&scene.id, nullptr};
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
  Held brought;
  bring(brought, scene_id, take);
  Held held = held_ids(project, scene_id, &take.id, brought);
  claim(held.takes, "Take", take.id, Place{&scene_id, nullptr});
  claim_clips(held, scene_id, take, true);
}

}  // namespace tavmir_store
