#pragma once

// Ordering keys of ordered collections and the operations on them.
//
// A project keeps its scenes and its sources in maps by id; their order is each item's
// `seq` key, ascending, ties by id. A new key is made between two neighbouring keys: a
// midpoint part, at most one character longer than the longer neighbour, then three random
// characters, so that placing an item never rewrites the key of another.
//
// Keys compare as byte strings. Generated keys consist of "!" to "}"; keys that came from
// elsewhere (a database) may hold any bytes, and a key made next to them is still valid
// UTF-8 (see midpoint_text).
//
// The collection operations are templates over the map, so that they serve any item record
// with `id` and `seq` members (scenes and project sources); key_text gives the text of a
// `seq` value.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavmir_store_core/sequence.hpp"

namespace tavmir_store_core::sequence {

// Lowest and highest character of the key alphabet; "~" only bounds the arithmetic.
inline constexpr char kFirstKeyChar = '!';
inline constexpr char kLastKeyChar = '}';
inline constexpr char kUpperBound = '~';
inline constexpr std::size_t kSuffixLength = 3;

// The deterministic part of a new key between `previous` and `next` (either may be absent).
// Keys are walked character by character: the lower bound padded with "!", the upper with
// "~"; where the upper character exceeds the lower one by two or more their middle ends the
// text, otherwise the lower character is kept and the walk goes on; a walk that never stops
// ends with "O". On keys of "!" to "~" this is the same as working on bytes. A neighbour
// with other characters is read as UTF-8 (each ill-formed byte sequence as U+FFFD) and no
// middle character is ever a surrogate, so the result is always valid UTF-8.
std::string midpoint_text(std::optional<std::string_view> previous, std::optional<std::string_view> next);

// Three characters drawn uniformly from "!" to "}" with this thread's generator, which is
// seeded from the operating system's random source.
std::string random_suffix();

// midpoint_text followed by random_suffix. Sorts after `previous`; before `next` whenever
// `previous` sorts before `next` and `next` is not `previous` followed only by "!".
std::string key_between(std::optional<std::string_view> previous, std::optional<std::string_view> next);

inline std::string_view key_text(const std::string& key) { return key; }
inline std::string_view key_text(const LSeq& key) { return key.value; }

// The order of an ordered collection: `seq` ascending by bytes, then `id` likewise.
template <typename Item>
bool precedes(const Item& a, const Item& b) {
  const int by_key = key_text(a.seq).compare(key_text(b.seq));
  if (by_key != 0) return by_key < 0;
  return std::string_view(a.id) < std::string_view(b.id);
}

// References to every item of the map in collection order; valid while the map is unchanged.
template <typename Map>
std::vector<const typename Map::mapped_type*> ordered_view(const Map& items) {
  std::vector<const typename Map::mapped_type*> view;
  view.reserve(items.size());
  for (const auto& entry : items) view.push_back(&entry.second);
  std::stable_sort(view.begin(), view.end(), [](const auto* a, const auto* b) { return precedes(*a, *b); });
  return view;
}

template <typename Map>
auto ordered_scenes(const Map& scenes) {
  return ordered_view(scenes);
}

template <typename Map>
auto ordered_project_sources(const Map& sources) {
  return ordered_view(sources);
}

template <typename Item>
struct Neighbours {
  const Item* previous = nullptr;
  const Item* current = nullptr;
  const Item* next = nullptr;
};

// The scene with `id` and the scenes right before and after it in order; none when no scene
// has that id.
template <typename Map>
std::optional<Neighbours<typename Map::mapped_type>> scene_neighbours(const Map& scenes, std::string_view id) {
  const auto view = ordered_scenes(scenes);
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (std::string_view(view[i]->id) != id) continue;
    Neighbours<typename Map::mapped_type> found;
    found.previous = i > 0 ? view[i - 1] : nullptr;
    found.current = view[i];
    found.next = i + 1 < view.size() ? view[i + 1] : nullptr;
    return found;
  }
  return std::nullopt;
}

namespace detail {

// Logs what the scenes looked like and throws the general error value.
[[noreturn]] void fail_assign(std::optional<std::string_view> previous_id,
                              std::optional<std::string_view> following_id,
                              const std::vector<std::string_view>& ordered_ids);

template <typename Item>
std::optional<std::string_view> seq_of(const Item* item) {
  if (item == nullptr) return std::nullopt;
  return key_text(item->seq);
}

}  // namespace detail

// The key of a scene placed right after the scene `previous_id` or, without one, right
// before the scene `following_id`. An empty map gives a first key whatever the ids. An id
// that names no scene, or no id at all, fails with "Unable to generate lseq for sequence"
// after a warning that lists both ids and every scene.
template <typename Map>
auto assign_lseq(const Map& scenes, std::optional<std::string_view> previous_id,
                 std::optional<std::string_view> following_id) {
  using Key = std::remove_cvref_t<decltype(std::declval<const typename Map::mapped_type&>().seq)>;
  if (scenes.empty()) return Key{key_between(std::nullopt, std::nullopt)};
  const auto view = ordered_scenes(scenes);
  auto position_of = [&view](std::string_view id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < view.size(); ++i) {
      if (std::string_view(view[i]->id) == id) return i;
    }
    return std::nullopt;
  };
  if (previous_id) {
    if (const auto i = position_of(*previous_id)) {
      const auto* next = *i + 1 < view.size() ? view[*i + 1] : nullptr;
      return Key{key_between(detail::seq_of(view[*i]), detail::seq_of(next))};
    }
  } else if (following_id) {
    if (const auto i = position_of(*following_id)) {
      const auto* previous = *i > 0 ? view[*i - 1] : nullptr;
      return Key{key_between(detail::seq_of(previous), detail::seq_of(view[*i]))};
    }
  }
  std::vector<std::string_view> ids;
  ids.reserve(view.size());
  for (const auto* scene : view) ids.emplace_back(scene->id);
  detail::fail_assign(previous_id, following_id, ids);
}

}  // namespace tavmir_store_core::sequence
