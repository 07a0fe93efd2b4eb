#pragma once

// The native dialogs behind `Dialogs` and `FileDialogs`: GTK dialogs of the dialog
// component, opened on the main thread of `main` while the asking task waits without
// blocking the runtime. They keep no state and log nothing. A dialog that cannot be shown
// (or never reaches the screen) fails its asker with "Unable to show the dialog '<title>': "
// and the reason, after a `Failure` notification saying so when a command actor is given;
// one that was shown and goes unanswered answers Cancel, a picker none. A start folder that
// is empty or not UTF-8 is dropped (the dialog opens at its default place); an empty title
// is no title.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/main/runtime/actors/command/file_dialogs.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/dialogs.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async_glib/main_context.hpp"

namespace tavmir::process::main::runtime::actors::dialog {

// The box closes, answering Cancel, once one of `closed` is cancelled.
tavmir_async::Task<MessageDialogChoice> show_message_dialog(tavmir_async_glib::MainContextHandle main, std::string title,
                                                            std::string text, bool system_modal,
                                                            MessageDialogLevel level, DialogButtons buttons,
                                                            std::vector<tavmir_async::CancellationToken> closed = {});
tavmir_async::Task<std::optional<std::filesystem::path>> pick_save_file(
    tavmir_async_glib::MainContextHandle main, std::optional<std::string> title,
    std::optional<std::filesystem::path> start_dir, std::optional<std::string> file_name,
    std::vector<FileTypeFilter> filters);
tavmir_async::Task<std::optional<std::filesystem::path>> pick_folder(tavmir_async_glib::MainContextHandle main,
                                                                     std::optional<std::string> title,
                                                                     std::optional<std::filesystem::path> start_dir);
// Several files, for the feedback report's attachments.
tavmir_async::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
    tavmir_async_glib::MainContextHandle main, std::optional<std::string> title,
    std::optional<std::filesystem::path> start_dir, std::vector<FileTypeFilter> filters);

// The adapters that the runtime puts in the command actor's context; `commands` shows the
// notification of a dialog that could not be shown. Once `unanswered` is cancelled (the
// session ends: nobody is left to answer), every box standing closes, answering Cancel, and
// every later box answers so at once, unshown: no box holds up the quit that follows.
std::shared_ptr<const Dialogs> native_dialogs(
    tavmir_async_glib::MainContextHandle main, std::optional<command::CommandActorHandle> commands = std::nullopt,
    std::optional<tavmir_async::CancellationToken> unanswered = std::nullopt);
std::shared_ptr<const FileDialogs> native_file_dialogs(
    tavmir_async_glib::MainContextHandle main, std::optional<command::CommandActorHandle> commands = std::nullopt);

}  // namespace tavmir::process::main::runtime::actors::dialog
