// The file choosers on GTK: GtkFileChooserNative, which uses the desktop's portal where
// there is one and GTK's own dialog otherwise. GTK 3 makes its own dialog in both cases and
// shows it only without a portal.

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "tavmir_dialog/file_dialog.hpp"

namespace tavmir_dialog {

namespace {

enum class Kind { Open, Folder, Save };

struct Request {
  Kind kind;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
  GtkWindow* parent;
};

template <typename R>
struct Open {
  Reply<R> reply;
  Kind kind;
  GtkFileChooserNative* dialog = nullptr;
  GtkWidget* window = nullptr;  // GTK's dialog behind it, when there is one
  guint show_timer = 0;         // until the dialog is handed to the desktop
  std::chrono::milliseconds limit{};
  Open(Reply<R> r, Kind k, GtkFileChooserNative* d) : reply(std::move(r)), kind(k), dialog(d) {}
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  ~Open() {
    if (show_timer != 0) g_source_remove(show_timer);
  }
};

// GTK's own dialog behind a native one: the toplevel that the native one made, shown only
// where no portal shows the dialog.
GtkWidget* new_toplevel(GList* before) {
  GtkWidget* made = nullptr;
  GList* now = gtk_window_list_toplevels();
  for (GList* l = now; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && g_list_find(before, l->data) == nullptr) made = GTK_WIDGET(l->data);
  }
  g_list_free(now);
  return made;
}

// GTK has asked for the window to be mapped: the desktop holds the dialog from now on, on
// screen or where the window manager keeps it until the user goes there.
template <typename R>
void on_mapped(GtkWidget*, gpointer data) {
  auto* open = static_cast<Open<R>*>(data);
  open->reply.mark_shown();
  if (open->show_timer != 0) g_source_remove(std::exchange(open->show_timer, 0));
}

// The dialog never reached the desktop: its asker learns so, and the dialog goes.
template <typename R>
gboolean on_not_shown(gpointer data) {
  std::unique_ptr<Open<R>> open(static_cast<Open<R>*>(data));
  open->show_timer = 0;
  g_signal_handlers_disconnect_by_data(open->dialog, data);
  if (open->window != nullptr) g_signal_handlers_disconnect_by_data(open->window, data);
  open->reply.fail(not_shown_within(open->limit));
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open->dialog));
  g_object_unref(open->dialog);
  return G_SOURCE_REMOVE;
}

std::vector<std::filesystem::path> chosen(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = names; l != nullptr; l = l->next) {
    paths.emplace_back(static_cast<const char*>(l->data));  // bytes, as the file system has them
    g_free(l->data);
  }
  g_slist_free(names);
  return paths;
}

template <typename R>
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Open<R>> open(static_cast<Open<R>*>(data));
  R answer{};
  if (response == GTK_RESPONSE_ACCEPT) {
    auto paths = chosen(GTK_FILE_CHOOSER(dialog));
    if constexpr (std::is_same_v<R, std::optional<std::vector<std::filesystem::path>>>) {
      if (!paths.empty()) answer = std::move(paths);
    } else {
      if (!paths.empty()) answer = std::move(paths.front());
    }
  }
  g_signal_handlers_disconnect_by_data(dialog, data);
  if (open->window != nullptr) g_signal_handlers_disconnect_by_data(open->window, data);
  open->reply.send(std::move(answer));
  g_object_unref(dialog);
}

template <typename R>
void show(Request request, Reply<R> reply) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (request.kind == Kind::Folder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  } else if (request.kind == Kind::Save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  }
  GList* before = gtk_window_list_toplevels();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr,
                                                             request.parent, action, accept, "_Cancel");
  GtkWidget* window = new_toplevel(before);
  g_list_free(before);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (request.kind == Kind::Open) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (request.kind == Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request.kind != Kind::Folder) {
    // The first filter is the one shown first.
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& extension : f.extensions)
        gtk_file_filter_add_pattern(filter, case_insensitive_pattern(extension).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  // A folder that does not exist (or cannot be read) is skipped: the dialog opens anyway.
  if (request.directory) gtk_file_chooser_set_current_folder(chooser, request.directory->c_str());
  if (request.kind == Kind::Save && request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
  auto* open = new Open<R>(std::move(reply), request.kind, dialog);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response<R>), open);
  open->window = window;
  if (window != nullptr) g_signal_connect(window, "map", G_CALLBACK(on_mapped<R>), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // GTK's own dialog left hidden: a portal has the dialog, in a window of its own.
  if (window == nullptr || !gtk_widget_get_visible(window)) open->reply.mark_shown();
  if (!open->reply.shown()) {
    open->limit = show_limit();
    open->show_timer = g_timeout_add(static_cast<guint>(open->limit.count()), on_not_shown<R>, open);
  }
}

template <typename R>
ThreadFuture<R> start(const tavmir_async_glib::MainContextHandle& main, Request request) {
  return ThreadFuture<R>::spawn(main, R{}, [request = std::move(request)](Reply<R> reply) mutable {
    show<R>(std::move(request), std::move(reply));
  });
}

}  // namespace

ThreadFuture<std::optional<std::vector<std::filesystem::path>>> FileDialog::pick_files(
    const tavmir_async_glib::MainContextHandle& main) && {
  return start<std::optional<std::vector<std::filesystem::path>>>(
      main, Request{Kind::Open, std::move(filters_), std::move(directory_), std::move(file_name_), std::move(title_), parent_});
}

ThreadFuture<std::optional<std::filesystem::path>> FileDialog::pick_folder(
    const tavmir_async_glib::MainContextHandle& main) && {
  return start<std::optional<std::filesystem::path>>(
      main, Request{Kind::Folder, {}, std::move(directory_), std::nullopt, std::move(title_), parent_});
}

ThreadFuture<std::optional<std::filesystem::path>> FileDialog::save_file(
    const tavmir_async_glib::MainContextHandle& main) && {
  return start<std::optional<std::filesystem::path>>(
      main, Request{Kind::Save, std::move(filters_), std::move(directory_), std::move(file_name_), std::move(title_), parent_});
}

}  // namespace tavmir_dialog
