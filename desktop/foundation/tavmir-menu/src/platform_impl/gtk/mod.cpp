// The GTK side of the menu model: a widget per item and native menu, popups, clicks and
// the built-in actions of predefined items.

#include <algorithm>
#include <cmath>
#include <limits>

#include "../../record.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_menu/dark.hpp"

namespace tavmir_menu {

Icon::Icon(GdkPixbuf* pixbuf) : pixbuf_(pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr) {}
Icon::~Icon() {
  if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
}

namespace {

constexpr std::string_view kTarget = "tavmir_menu::platform_impl";
constexpr const char* kStateKey = "tavmir-menu-state";
constexpr const char* kEditKey = "tavmir-menu-edit";
constexpr const char* kCommandKey = "tavmir-menu-command";

using detail::ItemRecord;
using detail::MenuState;

struct ClickData {
  std::weak_ptr<ItemRecord> record;
};

// The window a clicked widget was shown for: the popup's, or the menu bar's window.
GtkWindow* window_of(GtkWidget* widget) {
  GtkWidget* shell = gtk_widget_get_parent(widget);
  while (shell != nullptr && GTK_IS_MENU(shell)) {
    GtkWidget* attach = gtk_menu_get_attach_widget(GTK_MENU(shell));
    if (attach == nullptr || !GTK_IS_MENU_ITEM(attach)) break;
    shell = gtk_widget_get_parent(attach);
  }
  if (shell == nullptr) return nullptr;
  auto* state = static_cast<MenuState*>(g_object_get_data(G_OBJECT(shell), kStateKey));
  if (state == nullptr) return nullptr;
  if (shell == GTK_WIDGET(state->popup)) return state->popup_window;
  GtkWidget* top = gtk_widget_get_toplevel(shell);
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void on_activate(GtkMenuItem* widget, gpointer data) {
  auto record = static_cast<ClickData*>(data)->record.lock();
  if (!record) return;
  // Nothing may unwind into GTK.
  try {
    detail::activate(*record, window_of(GTK_WIDGET(widget)));
  } catch (const std::exception& e) {
    tavmir_log::error(kTarget, "Failed to carry out a menu click: {}", e.what());
  } catch (const tavmir::FatalStop& stop) {
    tavmir_log::error(kTarget, "Failed to carry out a menu click: {}", stop.message());
  }
}

GtkWidget* make_widget(ItemRecord& item) {
  const bool separator = item.predefined == PredefinedKind::Separator;
  GtkWidget* widget = nullptr;
  if (separator) {
    widget = gtk_separator_menu_item_new();
  } else if (item.kind == ItemKind::Check) {
    widget = gtk_check_menu_item_new();
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
  } else {
    widget = gtk_menu_item_new();
  }
  if (!separator) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (item.icon && item.icon->pixbuf() != nullptr) {
      GdkPixbuf* small = gdk_pixbuf_scale_simple(item.icon->pixbuf(), 16, 16, GDK_INTERP_BILINEAR);
      gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
      g_object_unref(small);
    }
    // Plain text: a mnemonic, never markup.
    GtkWidget* label = gtk_label_new_with_mnemonic(detail::gtk_mnemonic(item.text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), widget);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    if (item.accelerator) {
      GtkWidget* accel = gtk_label_new(platform_impl::accelerator_label(*item.accelerator).c_str());
      gtk_style_context_add_class(gtk_widget_get_style_context(accel), "accelerator");
      gtk_widget_set_halign(accel, GTK_ALIGN_END);
      gtk_widget_set_margin_start(accel, 24);
      gtk_box_pack_end(GTK_BOX(box), accel, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(widget), box);
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  g_object_set_data(G_OBJECT(widget), kCommandKey, GUINT_TO_POINTER(item.command_id()));
  if (!separator && item.kind != ItemKind::Submenu) {
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ClickData{item.weak_from_this()},
                          [](gpointer data, GClosure*) { delete static_cast<ClickData*>(data); }, GConnectFlags(0));
  }
  gtk_widget_show_all(widget);
  return widget;
}

// Setting a check mark activates its widget: that is no click.
void sync_check_marks(ItemRecord& item) {
  for (const auto& p : item.parents) {
    if (!GTK_IS_CHECK_MENU_ITEM(p.widget)) continue;
    g_signal_handlers_block_matched(p.widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_activate),
                                    nullptr);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(p.widget), item.checked);
    g_signal_handlers_unblock_matched(p.widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                      reinterpret_cast<gpointer>(on_activate), nullptr);
  }
}

void edit(GtkWindow* window, EditCommand command) {
  if (window == nullptr) return;
  if (auto* handler = static_cast<std::function<void(EditCommand)>*>(g_object_get_data(G_OBJECT(window), kEditKey))) {
    (*handler)(command);
    return;
  }
  GtkWidget* focus = gtk_window_get_focus(window);
  if (focus == nullptr) return;
  auto emit = [&](const char* signal) {
    if (g_signal_lookup(signal, G_OBJECT_TYPE(focus)) != 0) g_signal_emit_by_name(focus, signal);
  };
  switch (command) {
    case EditCommand::Copy: emit("copy-clipboard"); break;
    case EditCommand::Cut: emit("cut-clipboard"); break;
    case EditCommand::Paste: emit("paste-clipboard"); break;
    case EditCommand::SelectAll:
      if (GTK_IS_EDITABLE(focus)) {
        gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
      } else if (GTK_IS_TEXT_VIEW(focus)) {
        g_signal_emit_by_name(focus, "select-all", TRUE);
      } else if (GTK_IS_LABEL(focus)) {
        gtk_label_select_region(GTK_LABEL(focus), 0, -1);
      }
      break;
  }
}

// A box that does not hold up the window; closing it destroys it.
void show_about(GtkWindow* window, const AboutInfo& info) {
  const std::string text = about_text(info);
  GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), about_title(info).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void run_action(PredefinedKind kind, const std::optional<AboutInfo>& about, GtkWindow* window) {
  switch (kind) {
    case PredefinedKind::Copy: edit(window, EditCommand::Copy); break;
    case PredefinedKind::Cut: edit(window, EditCommand::Cut); break;
    case PredefinedKind::Paste: edit(window, EditCommand::Paste); break;
    case PredefinedKind::SelectAll: edit(window, EditCommand::SelectAll); break;
    case PredefinedKind::Minimize:
      if (window != nullptr) gtk_window_iconify(window);
      break;
    case PredefinedKind::Maximize:
      if (window != nullptr) gtk_window_maximize(window);
      break;
    case PredefinedKind::Hide:
      if (window != nullptr) gtk_widget_hide(GTK_WIDGET(window));
      break;
    case PredefinedKind::Close:
      if (window != nullptr) gtk_window_close(window);
      break;
    case PredefinedKind::Exit:
      if (gtk_main_level() > 0) gtk_main_quit();
      break;
    case PredefinedKind::About:
      if (about) show_about(window, *about);
      break;
    default:
      break;
  }
}

gboolean release_popup(gpointer data) {
  auto* state = static_cast<MenuState*>(data);
  state->release_source = 0;
  state->popup_window = nullptr;
  // May be the last reference: the menu goes now, outside any signal of its own.
  auto keepalive = std::move(state->popup_keepalive);
  return G_SOURCE_REMOVE;
}

void schedule_release(MenuState& state) {
  if (!state.popup_keepalive || state.release_source != 0) return;
  state.release_source = g_idle_add(release_popup, &state);
}

// GTK carries out the chosen item after "deactivate": the release waits for an idle pass.
void on_deactivate(GtkMenuShell*, gpointer data) { schedule_release(*static_cast<MenuState*>(data)); }

void on_window_gone(gpointer data, GObject* gone) {
  auto* state = static_cast<MenuState*>(data);
  auto* window = reinterpret_cast<GtkWindow*>(gone);
  state->windows.erase(window);
  std::erase(state->bar_windows, window);
  if (state->popup_window == window) state->popup_window = nullptr;
}

std::int32_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

void set_edit_handler(GtkWindow* window, std::function<void(EditCommand)> handler) {
  if (window == nullptr) return;
  if (!handler) {
    g_object_set_data(G_OBJECT(window), kEditKey, nullptr);
    return;
  }
  g_object_set_data_full(G_OBJECT(window), kEditKey, new std::function<void(EditCommand)>(std::move(handler)),
                         [](gpointer p) { delete static_cast<std::function<void(EditCommand)>*>(p); });
}

namespace detail {

std::string gtk_mnemonic(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size()) {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

void realize(ItemRecord& item, GtkMenuShell* shell, std::size_t position) {
  GtkWidget* widget = make_widget(item);
  GList* present = gtk_container_get_children(GTK_CONTAINER(shell));
  const auto count = static_cast<std::size_t>(g_list_length(present));
  g_list_free(present);
  gtk_menu_shell_insert(shell, widget, position >= count ? -1 : static_cast<gint>(position));
  // Held until the item leaves the shell: a shell destroyed with its window takes the
  // widget down, but the record may still let go of it later.
  g_object_ref(widget);
  item.parents.push_back(Parent{shell, widget});
  if (item.kind == ItemKind::Submenu) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
    for (const auto& child : *item.children) {
      Borrow taken(child->busy, "menu item");
      realize(*child, GTK_MENU_SHELL(menu), std::numeric_limits<std::size_t>::max());
    }
  }
}

bool unrealize(ItemRecord& item, GtkMenuShell* shell) {
  auto it = std::find_if(item.parents.begin(), item.parents.end(), [&](const Parent& p) { return p.shell == shell; });
  if (it == item.parents.end()) return false;
  GtkWidget* widget = it->widget;
  item.parents.erase(it);
  if (item.kind == ItemKind::Submenu) {
    if (GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      for (const auto& child : *item.children) unrealize(*child, GTK_MENU_SHELL(menu));
  }
  gtk_widget_destroy(widget);
  g_object_unref(widget);
  return true;
}

void create_menu_shells(MenuState& state) {
  state.bar = GTK_MENU_SHELL(g_object_ref_sink(gtk_menu_bar_new()));
  state.popup = GTK_MENU_SHELL(g_object_ref_sink(gtk_menu_new()));
  g_object_set_data(G_OBJECT(state.bar), kStateKey, &state);
  g_object_set_data(G_OBJECT(state.popup), kStateKey, &state);
  g_signal_connect(state.popup, "deactivate", G_CALLBACK(on_deactivate), &state);
}

void destroy_menu_shells(MenuState& state) {
  for (GtkMenuShell* shell : {state.bar, state.popup}) {
    if (shell == nullptr) continue;
    g_signal_handlers_disconnect_by_data(shell, &state);
    g_object_set_data(G_OBJECT(shell), kStateKey, nullptr);
    gtk_widget_destroy(GTK_WIDGET(shell));
    g_object_unref(shell);
  }
  state.bar = nullptr;
  state.popup = nullptr;
}

void watch_window(MenuState& state, GtkWindow* window) {
  if (window != nullptr) g_object_weak_ref(G_OBJECT(window), on_window_gone, &state);
}

void unwatch_windows(MenuState& state) {
  for (const auto& [window, theme] : state.windows)
    if (window != nullptr) g_object_weak_unref(G_OBJECT(window), on_window_gone, &state);
  state.windows.clear();
  // The bar leaves its window with the menu (destroying it takes it out of its box).
  state.bar_windows.clear();
}

void show_bar(MenuState& state, GtkWindow* window) {
  if (window == nullptr) return;
  if (gtk_widget_get_parent(GTK_WIDGET(state.bar)) != nullptr) {
    tavmir_log::warn(kTarget, "The menu bar is shown in another window already");
    return;
  }
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* box = nullptr;
  if (child != nullptr && GTK_IS_BOX(child) &&
      gtk_orientable_get_orientation(GTK_ORIENTABLE(child)) == GTK_ORIENTATION_VERTICAL) {
    box = child;
  } else {
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (child != nullptr) {
      g_object_ref(child);
      gtk_container_remove(GTK_CONTAINER(window), child);
      gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
      g_object_unref(child);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(state.bar), FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), GTK_WIDGET(state.bar), 0);
  gtk_widget_show_all(GTK_WIDGET(state.bar));
  state.bar_windows.push_back(window);
}

void popup(MenuState& state, GtkWindow* window, std::optional<Position> position) {
  GdkWindow* target = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (target == nullptr) throw tavmir::Error("the window to show the menu over is not shown");
  GdkRectangle rect{0, 0, 1, 1};
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (!position) {
    if (pointer != nullptr) gdk_window_get_device_position(target, pointer, &rect.x, &rect.y, nullptr);
  } else if (const auto* physical = std::get_if<PhysicalPosition>(&*position)) {
    const double scale = platform_impl::scale_factor(window);
    rect.x = round_saturating(physical->x / scale);
    rect.y = round_saturating(physical->y / scale);
  } else {
    const auto& logical = std::get<LogicalPosition>(*position);
    rect.x = round_saturating(logical.x);
    rect.y = round_saturating(logical.y);
  }
  state.popup_window = window;
  state.popup_keepalive = state.shared_from_this();
  // No event asked for the menu: it opens with the seat's pointer, at no button, now.
  GdkEvent* trigger = nullptr;
  if (pointer != nullptr) {
    trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(target));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = 0;
    gdk_event_set_device(trigger, pointer);
  }
  gtk_menu_popup_at_rect(GTK_MENU(state.popup), target, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger);
  if (trigger != nullptr) gdk_event_free(trigger);
  // A popup that could not open is never deactivated.
  if (!gtk_widget_get_visible(GTK_WIDGET(state.popup))) schedule_release(state);
}

void set_widget_sensitive(ItemRecord& item) {
  for (const auto& p : item.parents) gtk_widget_set_sensitive(p.widget, item.enabled);
}

void activate(ItemRecord& item, GtkWindow* window) {
  Borrow taken(item.busy, "menu item");
  if (!item.enabled) {
    sync_check_marks(item);  // GTK may have toggled the widget on its own
    return;
  }
  if (item.predefined) {
    run_action(*item.predefined, item.about, window);
    return;
  }
  if (item.kind == ItemKind::Check) {
    item.checked = !item.checked;
    sync_check_marks(item);
  }
  send_click(*item.id);
}

}  // namespace detail

}  // namespace tavmir_menu
