/*
 * Supplies the two fallbacks of the dialog interface: a closable box that is shown as an ordinary
 * one, and a provider whose boxes all fail.
 */
#include "process/main/runtime/actors/dialogs.hpp"

#include <utility>

#include "tavmir_base/error.hpp"

namespace tavmir::process::main::runtime::actors::dialog {

tavmir_async::Task<MessageDialogChoice> Dialogs::show_closable_message_dialog(MessageDialog dialog,
                                                                               tavmir_async::CancellationToken) const {
  // The token is dropped here, so the box stays until the user answers.
  return show_message_dialog(std::move(dialog));
}

namespace {

class UnavailableDialogs final : public Dialogs {
 public:
  tavmir_async::Task<MessageDialogChoice> show_message_dialog(MessageDialog) const override {
    throw tavmir::Error("Native dialogs are not available yet");
    // Never reached, but it makes the body a coroutine, so the error is raised inside the task.
    co_return MessageDialogChoice{};
  }
};

}  // namespace

std::shared_ptr<const Dialogs> unavailable_dialogs() {
  static const auto dialogs = std::make_shared<const UnavailableDialogs>();
  return dialogs;
}

}  // namespace tavmir::process::main::runtime::actors::dialog
