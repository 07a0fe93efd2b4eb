// Message boxes on GTK: GtkMessageDialog with the level's icon and the set's buttons.

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tavmir_base/overloaded.hpp"
#include "tavmir_dialog/message_dialog.hpp"

namespace tavmir_dialog {

namespace detail {

// `main` and `asked` are shared with the thread that closes; `open` is the main thread's.
struct CloserState {
  std::mutex mutex;
  std::optional<tavmir_async_glib::MainContextHandle> main;
  bool asked = false;
  void* open = nullptr;  // the box's OpenMessage while it is on screen
};

}  // namespace detail

MessageDialog MessageDialog::set_title(std::string title) && {
  title_ = std::move(title);
  return std::move(*this);
}
MessageDialog MessageDialog::set_text(std::string text) && {
  text_ = std::move(text);
  return std::move(*this);
}
MessageDialog MessageDialog::set_level(MessageSeverity level) && {
  level_ = level;
  return std::move(*this);
}
MessageDialog MessageDialog::set_buttons(ButtonSet buttons) && {
  buttons_ = std::move(buttons);
  return std::move(*this);
}
MessageDialog MessageDialog::set_parent(GtkWindow* parent) && {
  parent_ = parent;
  return std::move(*this);
}
MessageDialog MessageDialog::set_system_modal(bool system_modal) && {
  system_modal_ = system_modal;
  return std::move(*this);
}
MessageDialog MessageDialog::set_closer(MessageCloser closer) && {
  closer_ = closer.state_;
  return std::move(*this);
}

namespace {

enum class Row { Ok, OkCancel, YesNo, YesNoCancel };

// What the box shows: custom sets fall back to their row's standard buttons.
Row row_of(const ButtonSet& set) {
  return std::visit(tavmir::Overloaded{
                        [](const ButtonSet::Ok&) { return Row::Ok; },
                        [](const ButtonSet::OkCancel&) { return Row::OkCancel; },
                        [](const ButtonSet::YesNo&) { return Row::YesNo; },
                        [](const ButtonSet::YesNoCancel&) { return Row::YesNoCancel; },
                        [](const ButtonSet::CustomOk&) { return Row::Ok; },
                        [](const ButtonSet::CustomOkCancel&) { return Row::OkCancel; },
                        [](const ButtonSet::CustomYesNoCancel&) { return Row::YesNoCancel; },
                    },
                    set.value);
}

struct Prepared {
  std::string title;
  std::string text;
  GtkMessageType type;
  Row row;
  GtkWindow* parent;
  bool system_modal;
  std::shared_ptr<detail::CloserState> closer;
};

struct OpenMessage {
  Reply<MessageChoice> reply;
  Row row;
  GtkWidget* dialog = nullptr;
  guint show_timer = 0;  // until the box is handed to the desktop
  std::chrono::milliseconds limit{};
  std::shared_ptr<detail::CloserState> closer;
  OpenMessage(Reply<MessageChoice> r, Row w, GtkWidget* d) : reply(std::move(r)), row(w), dialog(d) {}
  OpenMessage(const OpenMessage&) = delete;
  OpenMessage& operator=(const OpenMessage&) = delete;
  ~OpenMessage() {
    if (show_timer != 0) g_source_remove(show_timer);
    if (closer) closer->open = nullptr;
  }
};

// On the main thread: the box of `closer`, if it is still open, answers Cancel and goes.
void close_on_main(const std::shared_ptr<detail::CloserState>& closer) {
  auto* open = static_cast<OpenMessage*>(closer->open);
  if (open == nullptr) return;
  open->reply.send(MessageChoice{MessageChoice::Kind::Cancel, {}});
  gtk_widget_destroy(open->dialog);  // its destroy handler frees `open`
}

// GTK has asked for the box to be mapped: the desktop holds it from now on, on screen or
// where the window manager keeps it (another workspace, a minimized parent) until the user
// goes there.
void on_message_mapped(GtkWidget*, gpointer data) {
  auto* open = static_cast<OpenMessage*>(data);
  open->reply.mark_shown();
  if (open->show_timer != 0) g_source_remove(std::exchange(open->show_timer, 0));
}

// The box never reached the desktop: its asker learns so, and the box goes.
gboolean on_message_not_shown(gpointer data) {
  auto* open = static_cast<OpenMessage*>(data);
  open->show_timer = 0;
  open->reply.fail(not_shown_within(open->limit));
  gtk_widget_destroy(open->dialog);  // its destroy handler frees `open`
  return G_SOURCE_REMOVE;
}

MessageChoice::Kind choice_of(gint response) {
  switch (response) {
    case GTK_RESPONSE_OK: return MessageChoice::Kind::Ok;
    case GTK_RESPONSE_YES: return MessageChoice::Kind::Yes;
    case GTK_RESPONSE_NO: return MessageChoice::Kind::No;
    default: return MessageChoice::Kind::Cancel;  // Cancel, Escape, the close button
  }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<OpenMessage*>(data);
  // Yes or No: nothing else closes this box.
  if (open->row == Row::YesNo && response != GTK_RESPONSE_YES && response != GTK_RESPONSE_NO) return;
  std::unique_ptr<OpenMessage> done(open);
  g_signal_handlers_disconnect_by_data(dialog, data);
  done->reply.send(MessageChoice{choice_of(response), {}});
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(Prepared box, Reply<MessageChoice> reply) {
  if (box.closer) {
    std::lock_guard lock(box.closer->mutex);
    // Closed before it showed: it answers as if closed at once.
    if (box.closer->asked) {
      reply.send(MessageChoice{MessageChoice::Kind::Cancel, {}});
      return;
    }
  }
  GtkWidget* dialog = gtk_message_dialog_new(box.parent, GTK_DIALOG_DESTROY_WITH_PARENT, box.type, GTK_BUTTONS_NONE,
                                             "%s", box.text.c_str());
  gint first = GTK_RESPONSE_OK;
  switch (box.row) {
    case Row::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
      break;
    case Row::OkCancel:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK, "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
      break;
    case Row::YesNo:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, nullptr);
      first = GTK_RESPONSE_YES;
      break;
    case Row::YesNoCancel:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, "_Cancel",
                             GTK_RESPONSE_CANCEL, nullptr);
      first = GTK_RESPONSE_YES;
      break;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), first);
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  if (box.system_modal) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  auto* open = new OpenMessage(std::move(reply), box.row, dialog);
  if (box.closer) {
    open->closer = box.closer;
    box.closer->open = open;
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), open);
  g_signal_connect(dialog, "map", G_CALLBACK(on_message_mapped), open);
  // GTK destroys a dialog whose close was asked for (Escape, the close button) unless told
  // not to: a Yes/No box stays.
  if (box.row == Row::YesNo) g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
  // A box destroyed without an answer (its parent went) answers Cancel.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { delete static_cast<OpenMessage*>(data); }),
                   open);
  gtk_widget_show(dialog);
  if (box.system_modal) gtk_window_present(GTK_WINDOW(dialog));
  if (!open->reply.shown()) {
    open->limit = show_limit();
    open->show_timer = g_timeout_add(static_cast<guint>(open->limit.count()), on_message_not_shown, open);
  }
}

}  // namespace

MessageCloser::MessageCloser() : state_(std::make_shared<detail::CloserState>()) {}

void MessageCloser::close() const {
  std::optional<tavmir_async_glib::MainContextHandle> main;
  {
    std::lock_guard lock(state_->mutex);
    state_->asked = true;
    main = state_->main;
  }
  // Not shown yet: the box closes as it comes. The close follows the show on the main thread.
  if (main) main->post([state = state_] { close_on_main(state); });
}

ThreadFuture<MessageChoice> MessageDialog::show(const tavmir_async_glib::MainContextHandle& main) && {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (level_ == MessageSeverity::Warning) type = GTK_MESSAGE_WARNING;
  if (level_ == MessageSeverity::Error) type = GTK_MESSAGE_ERROR;
  if (closer_) {
    std::lock_guard lock(closer_->mutex);
    closer_->main = main;
  }
  Prepared box{std::move(title_), std::move(text_), type, row_of(buttons_), parent_, system_modal_, closer_};
  return ThreadFuture<MessageChoice>::spawn(main, MessageChoice{MessageChoice::Kind::Cancel, {}},
                                            [box = std::move(box)](Reply<MessageChoice> reply) mutable {
                                              show_message(std::move(box), std::move(reply));
                                            });
}

}  // namespace tavmir_dialog
