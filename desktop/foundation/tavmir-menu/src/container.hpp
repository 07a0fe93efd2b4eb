#pragma once

// What a Menu and a Submenu share: a list of children kept in step with native menus.

#include <optional>
#include <string_view>
#include <vector>

#include "record.hpp"

namespace tavmir_menu {

// A new handle of the record's own kind.
MenuItemKind handle_of(std::shared_ptr<detail::ItemRecord> record);

namespace detail {

struct Container {
  std::vector<GtkMenuShell*> shells;  // the container's native menus
  std::vector<std::shared_ptr<ItemRecord>>& children;
  MenuState* menu = nullptr;       // the container when it is a Menu
  ItemRecord* submenu = nullptr;   // the container when it is a Submenu
  std::string_view target;         // of the removal warning

  // Adds at `position` (none or past the end: appends). Throws the accelerator's
  // MenuError, with the tables already registered and nothing else added.
  void add(const std::shared_ptr<ItemRecord>& item, std::optional<std::size_t> position) const;
  void remove(const std::shared_ptr<ItemRecord>& item) const;
  // The child at `position`, or none after the warning.
  std::optional<std::shared_ptr<ItemRecord>> child_at(std::size_t position) const;
  std::vector<MenuItemKind> items() const;
};

}  // namespace detail
}  // namespace tavmir_menu
