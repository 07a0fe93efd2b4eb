// The file choosers on GTK: GtkFileChooserNative, which uses the desktop's portal where
// there is one and GTK's own dialog otherwise.

#include <gtk/gtk.h>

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
};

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
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr,
                                                             request.parent, action, accept, "_Cancel");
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
  auto* open = new Open<R>{std::move(reply), request.kind};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response<R>), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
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
