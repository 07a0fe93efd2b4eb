#pragma once

// Building blocks of store patches, shared by the generated code of every entity.
//
// A patch record holds, per entity field, keys that change it: one replace key for a plain
// or nullable field, three keys for a keyed map (whole map, `_minsert`, `_mremove`) and four
// for an ordered list (`_linsert`, `_lremove`, `_lappend`, whole list). Applying a patch walks
// the fields in declaration order, changes the entity in place and fills the inverse record,
// which starts empty. Applied in its turn, the inverse gives back the entity exactly as it
// was, whatever the patch combines; where a combination of list operations cannot be undone
// per position, the inverse holds the whole old list instead.
//
// A list position out of range refuses the patch: check every list field of a patch with
// check_list before changing anything, so that a refused patch leaves the entity untouched.
// The patch itself is never changed; what goes into the entity is copied from it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavmir_base/map.hpp"

namespace tavmir_store_core::patch {

using ListIndex = std::uint32_t;

// A patch that cannot be applied as given (a list position out of range).
class PatchError : public std::exception {
 public:
  explicit PatchError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void throw_index_out_of_range(std::string_view field, std::string_view suffix,
                                           std::size_t index, std::size_t length);
[[noreturn]] void throw_list_too_long(std::string_view field);
[[noreturn]] void fail_patch_is_none();

// ---------------------------------------------------------------- plain and nullable fields

// An absent key leaves the field alone. A present one puts the field's old value into the
// inverse and replaces the field. For a nullable field T is std::optional<U>, so the key is
// std::optional<std::optional<U>>: absent, none (clear the field) or a value.
template <typename T>
void apply_replace(T& field, const std::optional<T>& key, std::optional<T>& inverse) {
  if (!key) return;
  inverse.emplace(std::move(field));
  field = *key;
}

// ---------------------------------------------------------------- keyed maps

// The three keys of one keyed map field of a patch record.
template <typename Map>
struct MapKeys {
  const std::optional<Map>& whole;
  const Map& insert;
  const std::vector<typename Map::key_type>& remove;
};

// The same three keys of the inverse record, to be filled.
template <typename Map>
struct MapInverse {
  std::optional<Map>& whole;
  Map& insert;
  std::vector<typename Map::key_type>& remove;
};

// Whole map first, then the inserts, then the removals.
//
// With a whole map the inverse is the whole old map and nothing else: the per-key changes
// then work on the new map, which the inverse replaces anyway. Without one, every key that
// the patch touches gets one inverse entry describing its state before the patch: its old
// record in `_minsert` when it was there, its id in `_mremove` when it was not and is there
// now. So an insert and a removal of the same id in one patch still undo exactly.
template <typename Map>
void apply_map(Map& field, MapKeys<Map> keys, MapInverse<Map> inverse) {
  if (keys.whole) {
    inverse.whole.emplace(std::move(field));
    field = *keys.whole;
    for (const auto& [id, record] : keys.insert) field.insert_or_assign(id, record);
    for (const auto& id : keys.remove) field.erase(id);
    return;
  }
  for (const auto& [id, record] : keys.insert) {
    auto it = field.find(id);
    if (it != field.end()) {
      inverse.insert.emplace(id, std::move(it->second));
      it->second = record;
    } else {
      inverse.remove.push_back(id);
      field.emplace(id, record);
    }
  }
  for (const auto& id : keys.remove) {
    auto it = field.find(id);
    if (it == field.end()) continue;
    if (keys.insert.find(id) == keys.insert.end()) {
      inverse.insert.emplace(id, std::move(it->second));
    } else if (inverse.insert.find(id) == inverse.insert.end()) {
      // Inserted by this patch over nothing and removed again: nothing to undo.
      auto& removed = inverse.remove;
      removed.erase(std::find(removed.begin(), removed.end(), id));
    }
    // Otherwise the inverse already holds the record from before the patch.
    field.erase(it);
  }
}

// ---------------------------------------------------------------- ordered lists

// The four keys of one ordered list field of a patch record, with the field's wire name
// for error messages.
template <typename T>
struct ListKeys {
  std::string_view field;
  const std::vector<std::pair<ListIndex, T>>& insert;
  const std::vector<ListIndex>& remove;
  const std::vector<T>& append;
  const std::optional<std::vector<T>>& whole;
};

template <typename T>
struct ListInverse {
  std::vector<std::pair<ListIndex, T>>& insert;
  std::vector<ListIndex>& remove;
  std::vector<T>& append;
  std::optional<std::vector<T>>& whole;
};

// Throws PatchError when a position of the list keys is out of range for `list`: an insert
// index above the length, or a removal index not below it, each at the moment it applies
// (inserts from first to last, then removals from the last listed to the first).
template <typename T>
void check_list(const std::vector<T>& list, const ListKeys<T>& keys) {
  constexpr std::size_t max_length = std::numeric_limits<ListIndex>::max();
  std::size_t length = list.size();
  for (const auto& entry : keys.insert) {
    if (entry.first > length) {
      throw_index_out_of_range(keys.field, "_linsert", entry.first, length);
    }
    ++length;
  }
  for (auto it = keys.remove.rbegin(); it != keys.remove.rend(); ++it) {
    if (*it >= length) throw_index_out_of_range(keys.field, "_lremove", *it, length);
    --length;
  }
  // Every position that the inverse names must fit its index type.
  if (!keys.append.empty() && length + keys.append.size() - 1 > max_length) {
    throw_list_too_long(keys.field);
  }
}

namespace detail {

template <typename T>
void insert_at(std::vector<T>& list, ListIndex index, const T& element) {
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), element);
}

template <typename T>
T take_at(std::vector<T>& list, ListIndex index) {
  auto it = list.begin() + static_cast<std::ptrdiff_t>(index);
  T element = std::move(*it);
  list.erase(it);
  return element;
}

}  // namespace detail

// Inserts, then removals (from the last listed to the first), then appends, then the whole
// list; checks the positions first (check_list) and throws before changing anything.
//
// The inverse of a patch that uses one kind of operation on the list names positions: the
// places of inserted and appended elements in `_lremove`, in the order they were placed (the
// inverse removes them newest first), and the removed elements in `_linsert`, in the order of
// the patch's `_lremove` list, which is the reverse of the order of removal (inserting them
// one after another puts each back where it stood). A patch that combines a whole list with
// position operations, or several kinds of position operation, gets the whole old list as
// its inverse: the inverse applies its keys in the same fixed order, which cannot undo
// mixed operations position by position.
template <typename T>
void apply_list(std::vector<T>& list, const ListKeys<T>& keys, ListInverse<T> inverse) {
  check_list(list, keys);
  const int kinds = int(!keys.insert.empty()) + int(!keys.remove.empty()) + int(!keys.append.empty());
  if (keys.whole) {
    // The position operations would only change a list that is replaced right after.
    inverse.whole.emplace(std::move(list));
    list = *keys.whole;
    return;
  }
  if (kinds == 0) return;
  if (kinds > 1) {
    inverse.whole.emplace(list);
    for (const auto& [index, element] : keys.insert) detail::insert_at(list, index, element);
    for (auto it = keys.remove.rbegin(); it != keys.remove.rend(); ++it) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    list.insert(list.end(), keys.append.begin(), keys.append.end());
    return;
  }
  for (const auto& [index, element] : keys.insert) {
    inverse.remove.push_back(index);
    detail::insert_at(list, index, element);
  }
  if (!keys.remove.empty()) {
    const std::size_t first = inverse.insert.size();
    for (auto it = keys.remove.rbegin(); it != keys.remove.rend(); ++it) {
      inverse.insert.emplace_back(*it, detail::take_at(list, *it));
    }
    std::reverse(inverse.insert.begin() + static_cast<std::ptrdiff_t>(first), inverse.insert.end());
  }
  for (const auto& element : keys.append) {
    inverse.remove.push_back(static_cast<ListIndex>(list.size()));
    list.push_back(element);
  }
}

// ---------------------------------------------------------------- routing

// A patch for an entity in a keyed map goes to the entry under the scope's id: none when the
// scope carries no such id (null) or the map does not hold it, compared as exact strings.
template <typename Map, typename GenericPatch>
auto route_to_entry(Map& map, const std::string* id, const GenericPatch& patch)
    -> decltype(map.begin()->second.apply_generic_patch(patch)) {
  auto* entry = tavmir::lookup(map, id);
  if (entry == nullptr) return std::nullopt;
  return entry->apply_generic_patch(patch);
}

// ---------------------------------------------------------------- builders

// The patch held by a builder: present from the start, gone once pushed. Any use after the
// push is a programming error of the reducer and stops with "patch is None".
template <typename Patch>
class PatchSlot {
 public:
  PatchSlot() : patch_(std::in_place) {}

  Patch& get() {
    if (!patch_) fail_patch_is_none();
    return *patch_;
  }

  Patch take() {
    if (!patch_) fail_patch_is_none();
    Patch patch = std::move(*patch_);
    patch_.reset();
    return patch;
  }

  bool pushed() const noexcept { return !patch_; }

 private:
  std::optional<Patch> patch_;
};

// `insert_<item>`: puts the record into the patch's `_minsert`, replacing one put there
// earlier under the same id.
template <typename Map, typename Key, typename Value>
void insert_entry(Map& insert, Key&& id, Value&& record) {
  insert.insert_or_assign(std::forward<Key>(id), std::forward<Value>(record));
}

// `remove_<item>`: lists the id in the patch's `_mremove` when the entity, as it was before
// the command, holds it; the patch's own inserts are not looked at, and an id removed twice
// is listed twice.
template <typename Map>
void remove_entry(const Map& current, std::vector<typename Map::key_type>& remove,
                  typename Map::key_type id) {
  if (current.find(id) != current.end()) remove.push_back(std::move(id));
}

}  // namespace tavmir_store_core::patch
