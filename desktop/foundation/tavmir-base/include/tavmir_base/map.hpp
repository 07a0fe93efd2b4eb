#pragma once

// Looking up one entry of a keyed map (std::map, std::unordered_map and the like).

#include <type_traits>

namespace tavmir {

// The value under `key`, or null when the map holds none. Const for a const map.
template <class Map, class Key>
  requires(!std::is_pointer_v<Key>)
auto lookup(Map& map, const Key& key) -> decltype(&map.find(key)->second) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The same for a key that may be absent (null): null then.
template <class Map, class Key>
auto lookup(Map& map, const Key* key) -> decltype(&map.find(*key)->second) {
  return key == nullptr ? nullptr : lookup(map, *key);
}

}  // namespace tavmir
