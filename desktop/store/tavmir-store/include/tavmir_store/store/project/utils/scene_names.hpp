#pragma once

// The name of the second scene when a scene is split in two: the split scene's name with the
// number one above the highest that the project's scene names use under the same stem
// ("Intro" gives "Intro 2", "Scene3" gives "Scene4", no name gives "Scene 2").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavmir_store::store::project::utils::scene_names {

// `name`: the split scene's name (none when it has none). `existing`: the names of all scenes
// of the project that have one, the split scene's included, in any order. The result is
// never one of `existing`.
std::string unique_scene_name(std::optional<std::string_view> name, std::span<const std::string> existing);

// The number that `existing` counts with under `base`: the last white-space-separated word
// read as a signed 32-bit decimal (one leading sign allowed), when `existing` begins with
// the trimmed base; none otherwise.
std::optional<std::int32_t> scene_name_number(std::string_view base, std::string_view existing);

}  // namespace tavmir_store::store::project::utils::scene_names
