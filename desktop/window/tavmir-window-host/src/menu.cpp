/*
 * Keeps two native menus, primary and secondary, in step with one menu model, and finds the item a
 * keyboard shortcut belongs to. An update filters the model by flag, compares it with what each
 * native menu shows, and applies the resulting edit script entry by entry, going down into
 * submenus. If a native call fails, the menus are brought back to the stored model or left empty.
 * The placeholder backend keeps entries in memory and throws when asked to attach or show a menu.
 */
#include "tavmir_window_host/menu.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tavmir_base/error.hpp"
#include "tavmir_base/overloaded.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_menu/keyboard.hpp"

namespace tavmir_window::menu {

namespace {

constexpr std::string_view kTarget = "tavmir_window::menu";

using tavmir::Overloaded;

bool flag_of(const WindowMenuItem& item, MenuFlag flag) {
  return flag == MenuFlag::Primary ? item.primary() : item.secondary();
}

// Filters the top level alone. A submenu is copied with all its children, which get filtered when
// sync_items() or build_menu() goes down into it.
MenuItems filtered(const MenuItems& items, MenuFlag flag) {
  MenuItems out;
  for (const auto& item : items)
    if (flag_of(item, flag)) out.push_back(item);
  return out;
}

// ---- difference of two lists --------------------------------------------------------

// Past this many items on both sides together a menu is replaced whole rather than diffed.
// The diff keeps its whole trace, which grows with the square of the lists: a page that sends
// a huge menu must not make it take gigabytes.
constexpr std::size_t kMaxDiffedItems = 512;

// Marks the items of `a` that are deleted and of `b` that are inserted, by Myers' greedy
// shortest edit script (menus are short, so the trace is kept whole).
void mark_changes(const MenuItems& a, const MenuItems& b, std::vector<char>& ca, std::vector<char>& cb) {
  // Marking everything as changed gives a valid script without a trace: all old items are deleted,
  // then all new ones inserted.
  if (a.size() + b.size() > kMaxDiffedItems) {
    ca.assign(a.size(), 1);
    cb.assign(b.size(), 1);
    return;
  }
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  ca.assign(a.size(), 0);
  cb.assign(b.size(), 0);
  const int max = n + m;
  // Shifts diagonal k = x - y to a valid index. With n = 2 and m = 1, max is 3, off is 4 and v has
  // 9 slots, so the neighbours of k = -3 and k = 3 land on slots 0 and 8.
  const int off = max + 1;
  std::vector<int> v(2 * max + 3, 0);
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= max && found < 0; ++d) {
    // Saves the state before round d, which is what the walk back needs to find where round d came
    // from.
    trace.push_back(v);
    for (int k = -d; k <= d; k += 2) {
      // Extends the neighbouring path that reaches further: from k + 1 by an insertion, which
      // keeps x, or from k - 1 by a deletion, which adds one. At the ends, k = -d and k = d, just
      // one neighbour exists.
      int x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[off + k] = x;
      // Reached at the latest when d is n + m, which means deleting and inserting everything, so
      // `found` is set when the loops end.
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  int x = n;
  int y = m;
  // Walks back from the end, marking one change per round. For a = [A, B] and b = [B], found is 1
  // and k is 1, so prev_k is 0. The shared B is stepped over and ca[0] is marked: A is deleted.
  // What remains at d = 0 is a common start without changes.
  for (int d = found; d > 0; --d) {
    const auto& pv = trace[d];
    const int k = x - y;
    // Must make the same choice as the forward pass, on the same saved values, or the walk leaves
    // the path that was found.
    const int prev_k = (k == -d || (k != d && pv[off + k - 1] < pv[off + k + 1])) ? k + 1 : k - 1;
    const int prev_x = pv[off + prev_k];
    const int prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) --x, --y;
    if (prev_k == k + 1)
      cb[prev_y] = 1;  // came down: an insertion
    else
      ca[prev_x] = 1;  // came right: a deletion
    x = prev_x;
    y = prev_y;
  }
}

// Slides every run of changes first towards the start, then towards the end, as far as
// equal items allow, merging runs that meet. Sliding past equal items keeps the script
// valid, and it gathers the changes of one place into one run.
void compact(const MenuItems& items, std::vector<char>& changed) {
  const std::size_t n = items.size();
  std::size_t start = 0;
  while (start < n) {
    if (!changed[start]) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < n && changed[end]) ++end;
    // Moves the run [start, end) up by one: the equal item before it becomes changed and its last
    // item becomes kept. For [A, B, A] with the last two marked, the first two become marked, and
    // one A is kept either way.
    while (start > 0 && items[start - 1] == items[end - 1]) {
      changed[--start] = 1;
      changed[--end] = 0;
      while (start > 0 && changed[start - 1]) --start;
    }
    // The opposite move, so a run ends as low as it can. For [A, A, A] with the first and third
    // marked, the first mark slides to the second item and joins the third.
    while (end < n && items[start] == items[end]) {
      changed[start++] = 0;
      changed[end++] = 1;
      while (end < n && changed[end]) ++end;
    }
    start = end;
  }
}

enum class Change { Keep, Delete, Insert };
// The pointer is borrowed: into the old list for Delete, into the new one for Insert and Keep.
// Both lists must outlive the script.
struct Step {
  Change change;
  const WindowMenuItem* item;
};

// The script as single changes: between two kept items every deletion comes before every
// insertion.
std::vector<Step> edit_script(const MenuItems& a, const MenuItems& b) {
  std::vector<char> ca;
  std::vector<char> cb;
  mark_changes(a, b, ca, cb);
  compact(a, ca);
  compact(b, cb);
  std::vector<Step> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    // Deletions are tested first, which gives the order that sync_items() relies on to pair a
    // removed submenu with its replacement.
    if (i < a.size() && ca[i]) {
      out.push_back({Change::Delete, &a[i++]});
    } else if (j < b.size() && cb[j]) {
      out.push_back({Change::Insert, &b[j++]});
    } else {
      // Both lists have the same number of unmarked items in the same order, so the two indexes
      // advance together.
      out.push_back({Change::Keep, &b[j]});
      ++i;
      ++j;
    }
  }
  return out;
}

// Throws std::bad_cast when the entry is not a submenu.
NativeContainer& as_container(NativeEntry& entry) { return dynamic_cast<NativeSubmenu&>(entry); }

// A key that cannot be parsed costs the entry its accelerator and logs a warning, so one bad key
// does not make the whole menu fail.
std::optional<NativeAccelerator> native_accelerator(const std::optional<MenuItemAccellerator>& accelerator) {
  if (!accelerator) return std::nullopt;
  try {
    NativeAccelerator out;
    out.code = tavmir_menu::parse_key_code(accelerator->key);
    out.shift = accelerator->shift.value_or(false);
    out.meta = accelerator->meta.value_or(false);
    out.alt = accelerator->alt.value_or(false);
    // Both settings mean the control key here, the same rule as in matches().
    out.control = accelerator->control.value_or(false) || accelerator->cmd_or_control.value_or(false);
    return out;
  } catch (const std::exception& e) {
    tavmir_log::warn(kTarget, "Failed to parse accelerator key: {}", e.what());
    return std::nullopt;
  }
}

// A separator has no case here, as build_menu() creates it directly. A value outside the listed
// cases ends up as About.
PredefinedKind predefined_of(BuiltinMenuItem item) {
  switch (item) {
    case BuiltinMenuItem::About: return PredefinedKind::About;
    case BuiltinMenuItem::Services: return PredefinedKind::Services;
    case BuiltinMenuItem::Hide: return PredefinedKind::Hide;
    case BuiltinMenuItem::HideOthers: return PredefinedKind::HideOthers;
    case BuiltinMenuItem::ShowAll: return PredefinedKind::ShowAll;
    case BuiltinMenuItem::Cut: return PredefinedKind::Cut;
    case BuiltinMenuItem::Copy: return PredefinedKind::Copy;
    case BuiltinMenuItem::Paste: return PredefinedKind::Paste;
  }
  return PredefinedKind::About;
}

// Searches depth first in list order, so the first of several items with the same shortcut wins.
// Disabled items are passed over, and the primary and secondary flags play no part. The result
// points into `items`.
const WindowMenuItem* find_shortcut(const MenuItems& items, bool ctrl, bool shift, bool meta, bool alt,
                                    std::string_view code) {
  for (const auto& item : items) {
    const WindowMenuItem* hit = std::visit(
        Overloaded{
            [&](const WindowMenuItem::Item& i) -> const WindowMenuItem* {
              return i.enabled && i.accelerator && matches(*i.accelerator, ctrl, shift, meta, alt, code) ? &item
                                                                                                        : nullptr;
            },
            [&](const WindowMenuItem::Checkbox& i) -> const WindowMenuItem* {
              return i.enabled && i.accelerator && matches(*i.accelerator, ctrl, shift, meta, alt, code) ? &item
                                                                                                        : nullptr;
            },
            // A disabled submenu's children are still searched.
            [&](const WindowMenuItem::Submenu& s) { return find_shortcut(s.items, ctrl, shift, meta, alt, code); },
            [](const auto&) -> const WindowMenuItem* { return nullptr; },
        },
        item.value);
    if (hit != nullptr) return hit;
  }
  return nullptr;
}

// ---- the placeholder native menus -----------------------------------------------------

class MemoryList : public virtual NativeContainer {
 public:
  void append(std::shared_ptr<NativeEntry> entry) override { entries_.push_back(std::move(entry)); }
  void insert(std::shared_ptr<NativeEntry> entry, std::size_t position) override {
    // A position equal to the size is allowed and appends.
    if (position > entries_.size()) throw tavmir::Error("This menu item is not a child of this `Menu` or `Submenu`");
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  }
  void remove_at(std::size_t position) override {
    // Unlike insert(), a position out of range is logged and ignored here.
    if (position >= entries_.size()) {
      tavmir_log::warn(kTarget, "Failed to remove item at position: {}", position);
      return;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  }
  // Returns a copy of the list that shares the entries, so a caller can go on editing the menu
  // while holding it.
  std::vector<std::shared_ptr<NativeEntry>> items() const override { return entries_; }

 private:
  std::vector<std::shared_ptr<NativeEntry>> entries_;
};

// Keeps just the kind, which sync_items() checks before it treats an entry as a submenu.
class MemoryEntry : public NativeEntry {
 public:
  explicit MemoryEntry(EntryKind kind) : kind_(kind) {}
  EntryKind kind() const override { return kind_; }

 private:
  EntryKind kind_;
};

// MemoryList supplies the container methods that NativeSubmenu requires. This works because both
// share one virtual NativeContainer base.
class MemorySubmenu : public NativeSubmenu, public MemoryList {
 public:
  void set_enabled(bool) override {}
};

class MemoryMenu : public NativeMenu, public MemoryList {
 public:
  // Caught and logged as a warning by init_for_window(), so windows still open without native
  // menus.
  void attach_to_window(GtkWindow*) override { throw tavmir::Error("native menus are not available yet"); }
  // show_menu() logs this error, while show_context_menu() lets it through to its caller.
  void show_popup_for_window(GtkWindow*) override {
    throw tavmir::Error("native menus are not available yet, nothing was shown");
  }
};

// Labels, ids and accelerators are dropped. Shortcuts still work with this backend, as
// handle_shortcut() reads the stored model and not the native entries.
class PlaceholderMenus : public NativeMenus {
 public:
  std::unique_ptr<NativeMenu> new_menu() override { return std::make_unique<MemoryMenu>(); }
  std::shared_ptr<NativeEntry> new_item(std::string, bool, std::optional<NativeAccelerator>, std::string) override {
    return std::make_shared<MemoryEntry>(EntryKind::Normal);
  }
  std::shared_ptr<NativeEntry> new_check(std::string, bool, bool, std::optional<NativeAccelerator>,
                                         std::string) override {
    return std::make_shared<MemoryEntry>(EntryKind::Check);
  }
  std::shared_ptr<NativeSubmenu> new_submenu(std::string, bool) override { return std::make_shared<MemorySubmenu>(); }
  std::shared_ptr<NativeEntry> new_predefined(PredefinedKind, std::optional<std::string>) override {
    return std::make_shared<MemoryEntry>(EntryKind::Predefined);
  }
};

}  // namespace

// Compares the children too, so one changed child makes the whole submenu differ. The diff then
// sees a deletion and an insertion, which sync_items() joins again by label.
bool WindowMenuItem::Submenu::operator==(const Submenu&) const = default;

bool WindowMenuItem::primary() const {
  return std::visit([](const auto& v) { return v.primary; }, value);
}
bool WindowMenuItem::secondary() const {
  return std::visit([](const auto& v) { return v.secondary; }, value);
}

// The modifiers must match exactly, and one that is not set must not be pressed. With just
// cmd_or_control set, ctrl and the key match, but ctrl, shift and the key do not. The code is
// compared with the key as plain text, case included.
bool matches(const MenuItemAccellerator& accelerator, bool ctrl, bool shift, bool meta, bool alt,
             std::string_view code) {
  const bool control = accelerator.control.value_or(false) || accelerator.cmd_or_control.value_or(false);
  return ctrl == control && shift == accelerator.shift.value_or(false) && meta == accelerator.meta.value_or(false) &&
         alt == accelerator.alt.value_or(false) && code == accelerator.key;
}

std::unique_ptr<NativeMenus> placeholder_menus() { return std::make_unique<PlaceholderMenus>(); }

// ---- MenuManager ----------------------------------------------------------------------

MenuManager::MenuManager(std::shared_ptr<NativeMenus> native,
                         tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events)
    : native_(std::move(native)),
      primary_(native_->new_menu()),
      secondary_(native_->new_menu()),
      events_(std::move(events)) {}

// Attaches the primary menu, as the secondary one is shown as a popup by show_menu(). A failure is
// logged, so the window's creation goes on.
void MenuManager::init_for_window(GtkWindow* window) {
  try {
    primary_->attach_to_window(window);
  } catch (const std::exception& e) {
    tavmir_log::warn(kTarget, "Failed to initialize app menu for window: {}", e.what());
  }
}

// Builds the native entry for one item and, for a submenu, its children. The flag is applied to
// the children but not to the item itself, so callers that want it filtered must test it first.
std::shared_ptr<NativeEntry> MenuManager::build_menu(const WindowMenuItem& item, MenuFlag flag) {
  return std::visit(
      Overloaded{
          [&](const WindowMenuItem::Item& i) {
            return native_->new_item(i.label, i.enabled, native_accelerator(i.accelerator), i.id);
          },
          [&](const WindowMenuItem::Checkbox& i) {
            return native_->new_check(i.label, i.enabled, i.checked, native_accelerator(i.accelerator), i.id);
          },
          [&](const WindowMenuItem::Submenu& s) -> std::shared_ptr<NativeEntry> {
            auto submenu = native_->new_submenu(s.label, s.enabled);
            for (const auto& child : s.items)
              if (flag_of(child, flag)) submenu->append(build_menu(child, flag));
            return submenu;
          },
          [&](const WindowMenuItem::Separator&) {
            return native_->new_predefined(PredefinedKind::Separator, std::nullopt);
          },
          [&](const WindowMenuItem::Builtin& b) { return native_->new_predefined(predefined_of(b.item), b.label); },
      },
      item.value);
}

// Expects the native entries of `menu` to match the filtered old items one to one. The edits go
// straight to the menu, so a throw leaves it half changed and update() has to repair it.
void MenuManager::sync_items(NativeContainer& menu, const MenuItems& old_items, const MenuItems& new_items,
                             MenuFlag flag) {
  // Both lists are filtered before the diff, because positions in the native menu count just the
  // items with this flag.
  const MenuItems a = filtered(old_items, flag);
  const MenuItems b = filtered(new_items, flag);
  const auto script = edit_script(a, b);
  // Native position of the next entry to deal with. From [A, B] to [B, C], A is removed at 0, B is
  // kept and moves p to 1, and C is inserted at 1.
  std::size_t p = 0;
  for (std::size_t s = 0; s < script.size(); ++s) {
    const auto& step = script[s];
    switch (step.change) {
      case Change::Keep:
        ++p;
        break;
      case Change::Delete: {
        const auto* old_sub = std::get_if<WindowMenuItem::Submenu>(&step.item->value);
        // Looks at the very next step, so within one run of changes just the last deletion and the
        // first insertion can pair up.
        const auto* new_sub = s + 1 < script.size() && script[s + 1].change == Change::Insert
                                  ? std::get_if<WindowMenuItem::Submenu>(&script[s + 1].item->value)
                                  : nullptr;
        if (old_sub != nullptr && new_sub != nullptr && old_sub->label == new_sub->label) {
          // The same submenu with other contents: edit it in place.
          auto entries = menu.items();
          // Checked first because the cast below would throw on another kind of entry; in that
          // case the entry is replaced whole.
          if (p < entries.size() && entries[p]->kind() == EntryKind::Submenu) {
            auto& native = dynamic_cast<NativeSubmenu&>(*entries[p]);
            sync_items(as_container(native), old_sub->items, new_sub->items, flag);
            // The labels are equal here and the children are done, so the enabled state is what
            // remains to carry over.
            if (old_sub->enabled != new_sub->enabled) native.set_enabled(new_sub->enabled);
          } else {
            menu.remove_at(p);
            menu.insert(build_menu(*script[s + 1].item, flag), p);
          }
          ++p;
          // Skips the insertion, which has just been dealt with together with this deletion.
          ++s;
        } else {
          // p stays, as the following entry has moved into this position.
          menu.remove_at(p);
        }
        break;
      }
      case Change::Insert:
        menu.insert(build_menu(*step.item, flag), p);
        ++p;
        break;
    }
  }
}

// Returns what the menu shows afterwards, to be stored as its shown list: the given items, or
// nothing if building failed. The list comes back unfiltered because sync_items() filters it
// itself.
MenuItems MenuManager::rebuild(NativeContainer& menu, const MenuItems& items, MenuFlag flag) {
  auto clear = [&] {
    // Removes from the end, so the positions still to be removed do not shift.
    for (auto n = menu.items().size(); n > 0; --n) menu.remove_at(n - 1);
  };
  clear();
  try {
    for (const auto& item : items)
      if (flag_of(item, flag)) menu.append(build_menu(item, flag));
    return items;
  } catch (const std::exception& e) {
    tavmir_log::error(kTarget, "Unable to rebuild menu, left empty: {}", e.what());
    clear();
    return {};
  }
}

// Either both menus take the new items and the model is replaced, or the old model stays and the
// error is thrown on. Shortcuts follow the old model in that case.
void MenuManager::update(MenuItems items) {
  struct Target {
    NativeMenu& menu;
    MenuItems& shown;
    MenuFlag flag;
  };
  // Each menu has its own shown list, since after a failed rebuild a menu can be empty while the
  // stored model is not.
  std::array<Target, 2> targets{Target{*primary_, primary_shown_, MenuFlag::Primary},
                                Target{*secondary_, secondary_shown_, MenuFlag::Secondary}};
  // Counts the finished menus, so after a throw it is the index of the one that failed.
  std::size_t done = 0;
  try {
    for (; done < targets.size(); ++done) {
      auto& t = targets[done];
      sync_items(t.menu, t.shown, items, t.flag);
      // Stored after the sync has succeeded, so the shown list does not run ahead of the native
      // menu.
      t.shown = items;
    }
  } catch (const std::exception&) {
    auto error = tavmir::Error::from_current();
    // The menu that failed is half edited: rebuild it. The one already updated is taken
    // back, so that both show the stored model again.
    for (std::size_t i = 0; i <= done && i < targets.size(); ++i) {
      auto& t = targets[i];
      if (i == done) {
        t.shown = rebuild(t.menu, items_, t.flag);
        continue;
      }
      try {
        sync_items(t.menu, t.shown, items_, t.flag);
        t.shown = items_;
      } catch (const std::exception&) {
        // Taking the change back can fail as well and leave this menu half edited, so it is then
        // rebuilt like the failed one.
        t.shown = rebuild(t.menu, items_, t.flag);
      }
    }
    throw error;
  }
  // Replaced last, because the recovery above needs the old model.
  items_ = std::move(items);
}

void MenuManager::show_menu(GtkWindow* window) {
  try {
    secondary_->show_popup_for_window(window);
  } catch (const std::exception& e) {
    tavmir_log::error(kTarget, "Unable to show menu: {}", e.what());
  }
}

// Builds a separate menu for each call and leaves the app menus and the stored model alone.
// Top-level items are added whatever their flags, while children of submenus need the primary
// flag. Errors go to the caller.
void MenuManager::show_context_menu(GtkWindow* window, MenuItems items) {
  auto menu = native_->new_menu();
  for (const auto& item : items) menu->append(build_menu(item, MenuFlag::Primary));
  // The popup keeps the menu until it has closed.
  menu->show_popup_for_window(window);
}

// Searches the model of the last successful update and sends the same MenuClicked event for an
// item or a checkbox. A combination without a match does nothing.
void MenuManager::handle_shortcut(bool ctrl, bool shift, bool meta, bool alt, std::string_view code) {
  const auto* hit = find_shortcut(items_, ctrl, shift, meta, alt, code);
  if (hit == nullptr) return;
  // Copies the id out of the model. The last lambda is there because std::visit must cover all
  // alternatives; find_shortcut() returns items and checkboxes only.
  std::string id = std::visit(Overloaded{[](const WindowMenuItem::Item& i) { return i.id; },
                                         [](const WindowMenuItem::Checkbox& i) { return i.id; },
                                         [](const auto&) { return std::string(); }},
                              hit->value);
  try {
    events_.send(manager::MenuClicked{std::move(id)});
  } catch (const std::exception&) {
    throw tavmir::Error::from_current().context("Unable to send manager event");
  }
}

}  // namespace tavmir_window::menu
