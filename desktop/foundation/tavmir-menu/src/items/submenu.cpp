#include "../container.hpp"

namespace tavmir_menu {

using detail::Borrow;
using detail::Container;

namespace {

Container container_of(detail::ItemRecord& record) {
  return Container{record.shells(), *record.children, nullptr, &record, "tavmir_menu::items::submenu"};
}

std::shared_ptr<detail::ItemRecord> new_submenu(std::string text, bool enabled, std::optional<ItemId> id) {
  auto record = std::make_shared<detail::ItemRecord>();
  record->internal_id = detail::next_internal_id();
  record->id = detail::make_id(std::move(id), record->internal_id);
  record->kind = ItemKind::Submenu;
  record->text = std::move(text);
  record->enabled = enabled;
  record->children.emplace();
  return record;
}

}  // namespace

Submenu::Submenu(std::string text, bool enabled, std::optional<ItemId> id)
    : MenuItemHandle(nullptr, new_submenu(std::move(text), enabled, std::move(id))) {
  id_ = record_->id;
}

void Submenu::append(const MenuItemHandle& item) {
  Borrow taken(record_->busy, "submenu");
  container_of(*record_).add(item.record(), std::nullopt);
}

void Submenu::insert(const MenuItemHandle& item, std::size_t position) {
  Borrow taken(record_->busy, "submenu");
  container_of(*record_).add(item.record(), position);
}

void Submenu::remove(const MenuItemHandle& item) {
  Borrow taken(record_->busy, "submenu");
  container_of(*record_).remove(item.record());
}

void Submenu::remove_at(std::size_t position) {
  Borrow taken(record_->busy, "submenu");
  const auto c = container_of(*record_);
  if (auto child = c.child_at(position)) c.remove(*child);
}

std::vector<MenuItemKind> Submenu::items() const { return container_of(*record_).items(); }

void Submenu::set_enabled(bool enabled) {
  Borrow taken(record_->busy, "submenu");
  record_->enabled = enabled;
  detail::set_widget_sensitive(*record_);
}

}  // namespace tavmir_menu
