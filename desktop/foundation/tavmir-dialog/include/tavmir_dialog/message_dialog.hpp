#pragma once

// Message boxes: a title, a text, an icon for the level and a set of buttons. The text is
// shown as it is, never read as markup or a format.

#include <memory>
#include <string>
#include <variant>

#include "tavmir_dialog/thread_future.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tavmir_dialog {

enum class MessageSeverity { Info, Warning, Error };

// The custom sets show the standard buttons of their row: their texts are not shown.
struct ButtonSet {
  struct Ok {};
  struct OkCancel {};
  struct YesNo {};
  struct YesNoCancel {};
  struct CustomOk {
    std::string ok;
  };
  struct CustomOkCancel {
    std::string ok, cancel;
  };
  struct CustomYesNoCancel {
    std::string yes, no, cancel;
  };
  std::variant<Ok, OkCancel, YesNo, YesNoCancel, CustomOk, CustomOkCancel, CustomYesNoCancel> value = Ok{};
};

struct MessageChoice {
  enum class Kind { Yes, No, Ok, Cancel, Custom };
  Kind kind = Kind::Cancel;
  std::string custom;  // never set by this back end
  bool operator==(const MessageChoice&) const = default;
};

namespace detail {
struct CloserState;
}

// Closes a box from the program, as the user closes one: the box answers Cancel, a Yes/No
// box too. A close asked before its box is on screen closes it as soon as it is shown; one
// asked after the box was answered does nothing. Copies close the same box.
class MessageCloser {
 public:
  MessageCloser();
  // From any thread.
  void close() const;

 private:
  friend class MessageDialog;
  std::shared_ptr<detail::CloserState> state_;
};

class MessageDialog {
 public:
  MessageDialog() = default;
  MessageDialog set_title(std::string title) &&;
  MessageDialog set_text(std::string text) &&;
  MessageDialog set_level(MessageSeverity level) &&;
  MessageDialog set_buttons(ButtonSet buttons) &&;
  MessageDialog set_parent(GtkWindow* parent) &&;
  // Above every other window, and brought forward.
  MessageDialog set_system_modal(bool system_modal) &&;
  // What closes the box from the program.
  MessageDialog set_closer(MessageCloser closer) &&;

  // Shows the box on the main thread of `main` and returns at once. Escape or the close
  // button answer Cancel; a YesNo box closes only through Yes or No (or its closer). The
  // first button is the default.
  ThreadFuture<MessageChoice> show(const tavmir_async_glib::MainContextHandle& main) &&;

 private:
  std::string title_;
  std::string text_;
  MessageSeverity level_ = MessageSeverity::Info;
  ButtonSet buttons_;
  GtkWindow* parent_ = nullptr;
  bool system_modal_ = false;
  std::shared_ptr<detail::CloserState> closer_;
};

}  // namespace tavmir_dialog
