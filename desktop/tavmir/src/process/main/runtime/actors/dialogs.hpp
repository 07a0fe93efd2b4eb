#pragma once

// The native message box as the effects see it. The runtime plugs in the real one
// (native_dialogs.hpp); without it a box cannot be shown and an effect that must ask stops
// without doing anything. Tests answer with a double of their own.

#include <memory>
#include <string>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::process::main::runtime::actors::dialog {

enum class MessageDialogLevel { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo, YesNoCancel };

struct MessageDialog {
  std::string title;
  std::string text;
  // Stays above every window.
  bool system_modal = false;
  MessageDialogLevel level = MessageDialogLevel::Info;
  DialogButtons buttons = DialogButtons::Ok;
  bool operator==(const MessageDialog&) const = default;
};

// The pressed button; closing the box counts as Cancel. `custom` holds a custom button's
// label.
struct MessageDialogChoice {
  enum class Kind { Yes, No, Ok, Cancel, Custom };
  Kind kind = Kind::Cancel;
  std::string custom;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the box without blocking the runtime and waits for the user.
  virtual tavmir_async::Task<MessageDialogChoice> show_message_dialog(MessageDialog dialog) const = 0;
  // The same box, which the program closes once `closed` is cancelled (answering Cancel)
  // unless the user answered it before. Without a way to close it (this default), as above.
  virtual tavmir_async::Task<MessageDialogChoice> show_closable_message_dialog(
      MessageDialog dialog, tavmir_async::CancellationToken closed) const;
};

// What the effects use when the runtime has no native dialogs (one started without GTK's
// main context): every box fails with "Native dialogs are not available yet".
std::shared_ptr<const Dialogs> unavailable_dialogs();

}  // namespace tavmir::process::main::runtime::actors::dialog
