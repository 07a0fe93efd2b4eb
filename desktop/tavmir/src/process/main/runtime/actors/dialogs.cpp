#include "process/main/runtime/actors/dialogs.hpp"

#include "tavmir_base/error.hpp"

namespace tavmir::process::main::runtime::actors::dialog {

namespace {

class UnavailableDialogs final : public Dialogs {
 public:
  tavmir_async::Task<MessageDialogChoice> show_message_dialog(MessageDialog) const override {
    throw tavmir::Error("Native dialogs are not available yet");
    co_return MessageDialogChoice{};
  }
};

}  // namespace

std::shared_ptr<const Dialogs> unavailable_dialogs() {
  static const auto dialogs = std::make_shared<const UnavailableDialogs>();
  return dialogs;
}

}  // namespace tavmir::process::main::runtime::actors::dialog
