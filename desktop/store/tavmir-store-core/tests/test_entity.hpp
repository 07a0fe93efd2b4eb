/*
 * Gives patch tests a value to change, compare and print. apply edits an Entity in place through
 * the patch helpers and returns the EntityPatch that they fill as its inverse. The defaulted
 * equality of the types lets a test compare whole entities and patches, and the stream operators
 * give gtest readable text when such a comparison fails.
 */
#pragma once

// A small entity with one field of each kind and its patch record, applied the way the
// generated code of a store entity applies its patch: every list checked first, then the
// keys in declaration order.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_store_core/patch.hpp"

namespace test_entity {

namespace patch = tavmir_store_core::patch;

struct Item {
  std::string id;
  int value = 0;
  bool operator==(const Item&) const = default;
};

using Items = std::map<std::string, Item>;
using Index = patch::ListIndex;

struct Entity {
  std::string name;                    // plain
  Items items;                         // keyed map
  std::optional<int> note;             // nullable
  std::vector<std::string> order;      // ordered list
  bool operator==(const Entity&) const = default;
};

struct EntityPatch {
  std::optional<std::string> name{};
  std::optional<Items> items{};
  Items items_minsert{};
  std::vector<std::string> items_mremove{};
  // Two levels: an empty outer optional leaves the note alone, while a set outer one with an empty
  // inner one sets it to null. The printer below shows the second case as "note: null" and omits
  // the first.
  std::optional<std::optional<int>> note{};
  std::vector<std::pair<Index, std::string>> order_linsert{};
  std::vector<Index> order_lremove{};
  std::vector<std::string> order_lappend{};
  std::optional<std::vector<std::string>> order{};
  bool operator==(const EntityPatch&) const = default;
};

inline EntityPatch apply(Entity& entity, const EntityPatch& p) {
  // The same key set serves the check and the later apply_list, so what was checked is what is
  // applied.
  const patch::ListKeys<std::string> order_keys{"order", p.order_linsert, p.order_lremove,
                                                p.order_lappend, p.order};
  // Stands before the first write: an exception from here leaves name and items as they were.
  patch::check_list(entity.order, order_keys);

  EntityPatch inverse;
  patch::apply_replace(entity.name, p.name, inverse.name);
  patch::apply_map(entity.items, {p.items, p.items_minsert, p.items_mremove},
                   {inverse.items, inverse.items_minsert, inverse.items_mremove});
  patch::apply_replace(entity.note, p.note, inverse.note);
  patch::apply_list(entity.order, order_keys,
                    {inverse.order_linsert, inverse.order_lremove, inverse.order_lappend,
                     inverse.order});
  return inverse;
}

// Prints an item as its map key and value, not its own id, so two entities that differ only in an
// Item::id print alike.
inline std::ostream& operator<<(std::ostream& out, const Entity& e) {
  out << "Entity { name: \"" << e.name << "\", items: {";
  for (const auto& [id, item] : e.items) out << id << ": " << item.value << ", ";
  out << "}, note: ";
  if (e.note) out << *e.note; else out << "None";
  out << ", order: [";
  for (const auto& s : e.order) out << s << ", ";
  return out << "] }";
}

// Prints only the keys that are set, so an empty patch gives "EntityPatch { }". A replacement by
// an empty list still shows, as "order: []", which tells it from no replacement.
inline std::ostream& operator<<(std::ostream& out, const EntityPatch& p) {
  out << "EntityPatch {";
  if (p.name) out << " name: \"" << *p.name << "\"";
  if (p.items) {
    out << " items: {";
    for (const auto& [id, item] : *p.items) out << id << ": " << item.value << ", ";
    out << "}";
  }
  if (!p.items_minsert.empty()) {
    out << " items_minsert: {";
    for (const auto& [id, item] : p.items_minsert) out << id << ": " << item.value << ", ";
    out << "}";
  }
  if (!p.items_mremove.empty()) {
    out << " items_mremove: [";
    for (const auto& id : p.items_mremove) out << id << ", ";
    out << "]";
  }
  if (p.note) {
    out << " note: ";
    if (*p.note) out << **p.note; else out << "null";
  }
  if (!p.order_linsert.empty()) {
    out << " order_linsert: [";
    for (const auto& [i, s] : p.order_linsert) out << "(" << i << ", " << s << "), ";
    out << "]";
  }
  if (!p.order_lremove.empty()) {
    out << " order_lremove: [";
    for (auto i : p.order_lremove) out << i << ", ";
    out << "]";
  }
  if (!p.order_lappend.empty()) {
    out << " order_lappend: [";
    for (const auto& s : p.order_lappend) out << s << ", ";
    out << "]";
  }
  if (p.order) {
    out << " order: [";
    for (const auto& s : *p.order) out << s << ", ";
    out << "]";
  }
  return out << " }";
}

}  // namespace test_entity
