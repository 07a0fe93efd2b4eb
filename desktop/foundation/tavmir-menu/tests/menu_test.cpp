// The menu model as GTK widgets under an Xvfb of the binary's own: containers, shared items,
// accelerator tables, clicks and predefined actions.

#include "tavmir_menu/menu.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display.hpp"
#include "tavmir_menu/dark.hpp"
#include "tavmir_test_log/capture.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return tavmir_test_support::kDisplayLeakSuppressions;
}

namespace tavmir_menu {
namespace menu_model_test {

using menu_test::drain_clicks;
using menu_test::labels_of;

std::vector<std::string> ids(const std::vector<MenuItemKind>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.handle().id());
  return out;
}

TEST(MenuModel, InsertAppendAndRemoveKeepChildrenAndWidgetsInStep) {
  REQUIRE_DISPLAY();
  Menu menu;
  TextItem a("A", true, std::nullopt, "a"), b("B", true, std::nullopt, "b"), c("C", true, std::nullopt, "c"),
      d("D", true, std::nullopt, "d");
  menu.append(a);
  menu.insert(b, 0);       // first
  menu.insert(c, 2);       // at the end: as append
  menu.insert(d, 99);      // past the end: appended too
  EXPECT_EQ(ids(menu.items()), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(labels_of(menu.popup_widget()), (std::vector<std::string>{"B", "A", "C", "D"}));
  EXPECT_EQ(labels_of(menu.bar_widget()), (std::vector<std::string>{"B", "A", "C", "D"}));

  menu.remove(a);
  try {
    menu.remove(a);
    ADD_FAILURE() << "removed twice";
  } catch (const MenuError& e) {
    EXPECT_EQ(e.kind(), MenuError::Kind::NotAChildOfThisMenu);
  }
  EXPECT_EQ(a.inspect().parents, 0u);
  menu.remove_at(0);
  EXPECT_EQ(ids(menu.items()), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(labels_of(menu.popup_widget()), (std::vector<std::string>{"C", "D"}));

  // Nothing at the position: a warning under the container's target, and no error.
  tavmir_test_log::Capture log;
  Menu empty;
  empty.remove_at(0);
  Submenu sub("S", true);
  sub.remove_at(3);
  auto lines = tavmir_test_log::sink().take("tavmir_menu::menu");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Failed to remove item at position: 0");
  lines = tavmir_test_log::sink().take("tavmir_menu::items::submenu");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Failed to remove item at position: 3");
}

TEST(MenuModel, OneItemInTwoMenusAndASubmenuInEachPlace) {
  REQUIRE_DISPLAY();
  Menu first, second;
  TextItem shared("Shared", true, std::nullopt);
  EXPECT_EQ(shared.id(), std::to_string(shared.inspect().internal_id));
  first.append(shared);
  second.append(shared);
  EXPECT_EQ(shared.inspect().parents, 4u);
  first.remove(shared);
  EXPECT_EQ(shared.inspect().parents, 2u);
  EXPECT_EQ(labels_of(second.popup_widget()), std::vector<std::string>{"Shared"});

  // A submenu shows one GtkMenu per place; items added later reach every one of them.
  Submenu file("&File", true, "file");
  TextItem open("&Open", true, std::nullopt, "open");
  file.append(open);
  second.append(file);
  EXPECT_EQ(file.inspect().parents, 2u);
  EXPECT_EQ(open.inspect().parents, 2u);
  TextItem save("Save", true, std::nullopt, "save");
  file.append(save);
  EXPECT_EQ(save.inspect().parents, 2u);
  for (GtkWidget* widget : file.inspect().widgets) {
    EXPECT_EQ(labels_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))),
              (std::vector<std::string>{"_Open", "Save"}));
  }
  // Taking the submenu out takes every widget below it.
  second.remove(file);
  EXPECT_EQ(open.inspect().parents, 0u);
  EXPECT_EQ(save.inspect().parents, 0u);
  EXPECT_EQ(ids(file.items()), (std::vector<std::string>{"open", "save"}));

  // A released menu lets its items go: they keep nothing of it.
  {
    Menu gone;
    TextItem keyed("Keyed", true, Accelerator(Modifiers::CONTROL, KeyCode::KeyK));
    gone.append(shared);
    gone.append(keyed);
    EXPECT_EQ(shared.inspect().parents, 4u);
    EXPECT_EQ(gone.accel_entries().size(), 1u);
  }
  EXPECT_EQ(shared.inspect().parents, 2u);
  // Removal leaves the tables alone: only the released menu's is gone.
  EXPECT_EQ(shared.inspect().accel_tables, (std::vector<std::uint32_t>{first.internal_id(), second.internal_id()}));
}

TEST(MenuModel, LabelsAcceleratorsAndTheirTables) {
  REQUIRE_DISPLAY();
  Menu menu;
  TextItem save("&Save", true, Accelerator(Modifiers::CONTROL, KeyCode::KeyS));
  menu.append(save);
  GtkWidget* widget = save.inspect().widgets.at(0);
  EXPECT_EQ(menu_test::label_texts(widget), (std::vector<std::string>{"_Save", "Ctrl+S"}));
  const auto entries = menu.accel_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at(save.inspect().internal_id),
            (platform_impl::AccelEntry{0x09, 0x53, static_cast<std::uint16_t>(save.inspect().internal_id)}));

  // Labels stay plain text: "&&" is an ampersand, "_" is doubled, markup is not read.
  TextItem odd("Fish && _Chips <b>x</b>", true, std::nullopt);
  menu.append(odd);
  EXPECT_EQ(menu_test::label_texts(odd.inspect().widgets.at(0)),
            std::vector<std::string>{"Fish & __Chips <b>x</b>"});

  // A key without a native code: refused in a menu (nothing added, the table registered),
  // accepted in a submenu that is in no menu.
  TextItem numpad("Zero", true, Accelerator(Modifiers::CONTROL, KeyCode::Numpad0));
  EXPECT_THROW(menu.append(numpad), MenuError);
  EXPECT_EQ(menu.items().size(), 2u);
  EXPECT_EQ(numpad.inspect().parents, 0u);
  EXPECT_EQ(numpad.inspect().accel_tables, std::vector<std::uint32_t>{menu.internal_id()});
  Submenu free_submenu("Free", true);
  free_submenu.append(numpad);
  EXPECT_EQ(free_submenu.items().size(), 1u);
  // Inside a submenu of a menu the tables come along and the key fails there too.
  Submenu inside("Inside", true);
  menu.append(inside);
  EXPECT_THROW(inside.append(numpad), MenuError);
  TextItem keyed("Keyed", true, Accelerator(Modifiers::ALT, KeyCode::F4));
  inside.append(keyed);
  EXPECT_EQ(menu.accel_entries().at(keyed.inspect().internal_id).fVirt, 0x11);

  // A disabled checked item: both marks on its widget.
  CheckItem check("Check", false, true, std::nullopt);
  menu.append(check);
  GtkWidget* check_widget = check.inspect().widgets.at(0);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(check_widget)));
  EXPECT_FALSE(gtk_widget_get_sensitive(check_widget));

  try {
    menu.attach_to_window(nullptr, MenuTheme::Auto, false);
    menu.attach_to_window(nullptr, MenuTheme::Auto, false);
    ADD_FAILURE() << "attached twice";
  } catch (const MenuError& e) {
    EXPECT_EQ(e.kind(), MenuError::Kind::AlreadyInitialized);
  }
}

TEST(MenuModel, PredefinedItems) {
  REQUIRE_DISPLAY();
  Menu menu;
  PredefinedItem empty(PredefinedKind::Empty);
  menu.append(empty);
  EXPECT_TRUE(menu.items().empty());
  EXPECT_EQ(empty.inspect().parents, 0u);

  PredefinedItem separator(PredefinedKind::Separator);
  PredefinedItem cut(PredefinedKind::Cut);
  PredefinedItem copy(PredefinedKind::Copy, "Copy");
  for (auto* item : {&separator, &cut, &copy}) menu.append(*item);
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(separator.inspect().widgets.at(0)));
  EXPECT_EQ(separator.inspect().text, "");
  EXPECT_FALSE(separator.inspect().accelerator);
  EXPECT_EQ(cut.inspect().text, "Cu&t");
  EXPECT_EQ(menu_test::label_texts(cut.inspect().widgets.at(0)), (std::vector<std::string>{"Cu_t", "Ctrl+X"}));
  EXPECT_EQ(menu_test::label_texts(copy.inspect().widgets.at(0)), (std::vector<std::string>{"Copy", "Ctrl+C"}));
  EXPECT_EQ(cut.id(), std::to_string(cut.inspect().internal_id));
  const std::pair<PredefinedKind, const char*> defaults[] = {
      {PredefinedKind::SelectAll, "Ctrl+A"}, {PredefinedKind::HideOthers, "Ctrl+Alt+H"},
      {PredefinedKind::Close, "Alt+F4"},     {PredefinedKind::Minimize, "Ctrl+M"}};
  for (const auto& [kind, label] : defaults)
    EXPECT_EQ(platform_impl::accelerator_label(*default_accelerator(kind)), label);
  EXPECT_FALSE(default_accelerator(PredefinedKind::Maximize));
}

TEST(MenuModel, ClicksReportIdsAndRunActionsInTheirWindow) {
  REQUIRE_DISPLAY();
  drain_clicks();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("page"));
  Menu menu;
  menu.attach_to_window(GTK_WINDOW(window), MenuTheme::Auto, true);
  gtk_widget_show_all(window);
  EXPECT_EQ(gtk_widget_get_toplevel(menu.bar_widget()), window);

  TextItem first("Twin", true, std::nullopt, "twin");
  TextItem second("Twin", true, std::nullopt, "twin");
  CheckItem check("Check", true, false, std::nullopt, "check");
  TextItem disabled("Off", false, std::nullopt, "off");
  std::vector<EditCommand> edits;
  set_edit_handler(GTK_WINDOW(window), [&](EditCommand c) { edits.push_back(c); });
  PredefinedItem copy(PredefinedKind::Copy, "Copy");
  PredefinedItem paste(PredefinedKind::Paste, "Paste");
  PredefinedItem services(PredefinedKind::Services, "Services");
  PredefinedItem about(PredefinedKind::About, "About");  // no AboutInfo: nothing to show
  for (const MenuItemHandle* item :
       std::initializer_list<const MenuItemHandle*>{&first, &second, &check, &disabled, &copy, &paste, &services, &about})
    menu.append(*item);
  // A click goes through the item's widget in the menu bar, whose window runs the actions.
  auto click = [&](const MenuItemHandle& item) { gtk_menu_item_activate(GTK_MENU_ITEM(item.inspect().widgets.at(0))); };

  click(first);
  click(second);
  click(check);
  EXPECT_TRUE(check.is_checked());
  for (GtkWidget* w : check.inspect().widgets) EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)));
  click(disabled);
  click(copy);
  click(paste);
  click(services);
  click(about);
  EXPECT_EQ(drain_clicks(), (std::vector<std::string>{"twin", "twin", "check"}));
  EXPECT_EQ(edits, (std::vector<EditCommand>{EditCommand::Copy, EditCommand::Paste}));

  // A disabled check item that GTK toggles anyway keeps its mark.
  CheckItem off("Off check", false, false, std::nullopt);
  menu.append(off);
  click(off);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(off.inspect().widgets.at(0))));
  EXPECT_TRUE(drain_clicks().empty());

  // The About box of an item with its data: a box that does not hold the window up.
  AboutInfo info;
  info.name = "Tavmir";
  info.version = "0.9.2";
  PredefinedItem about_box(PredefinedKind::About, "About", info);
  menu.append(about_box);
  click(about_box);
  GtkWidget* box = menu_test::find_toplevel("About Tavmir");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(GTK_IS_MESSAGE_DIALOG(box));
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(box)));
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  menu_test::settle();
  EXPECT_EQ(menu_test::find_toplevel("About Tavmir"), nullptr);

  // Hide runs on the window the menu is shown in.
  PredefinedItem hide(PredefinedKind::Hide, "Hide");
  menu.append(hide);
  click(hide);
  EXPECT_FALSE(gtk_widget_get_visible(window));
  set_edit_handler(GTK_WINDOW(window), {});
  gtk_widget_destroy(window);
}

TEST(MenuThemes, DarkTestAndDpi) {
  REQUIRE_DISPLAY();
  GtkSettings* settings = gtk_settings_get_default();
  struct Case {
    const char* theme;
    bool prefer_dark;
    bool auto_dark;
  };
  const Case cases[] = {
      {"Adwaita", false, false},
      {"Adwaita", true, true},
      {"Adwaita-dark", false, true},
      {"HighContrast", true, false},  // high contrast wins over dark mode for Auto
  };
  for (const auto& c : cases) {
    g_object_set(settings, "gtk-theme-name", c.theme, "gtk-application-prefer-dark-theme", c.prefer_dark, nullptr);
    EXPECT_EQ(platform_impl::should_use_dark(MenuTheme::Auto, settings), c.auto_dark) << c.theme << c.prefer_dark;
    EXPECT_TRUE(platform_impl::should_use_dark(MenuTheme::Dark, settings));
    EXPECT_FALSE(platform_impl::should_use_dark(MenuTheme::Light, settings));
  }
  g_object_set(settings, "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme", FALSE, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  EXPECT_EQ(platform_impl::dpi_for_window(GTK_WINDOW(window)), 96u);
  EXPECT_EQ(platform_impl::scale_factor(GTK_WINDOW(window)), 1.0);
  gtk_widget_destroy(window);
}

}  // namespace menu_model_test
}  // namespace tavmir_menu
