#include "process/main/runtime/actors/command/native_dialogs.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/notification.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_dialog/file_dialog.hpp"
#include "tavmir_dialog/message_dialog.hpp"

namespace tavmir::process::main::runtime::actors::dialog {

namespace {

using tavmir_async_glib::MainContextHandle;

tavmir_dialog::ButtonSet button_set(DialogButtons buttons) {
  switch (buttons) {
    case DialogButtons::Ok: return {tavmir_dialog::ButtonSet::Ok{}};
    case DialogButtons::OkCancel: return {tavmir_dialog::ButtonSet::OkCancel{}};
    case DialogButtons::YesNo: return {tavmir_dialog::ButtonSet::YesNo{}};
    case DialogButtons::YesNoCancel: return {tavmir_dialog::ButtonSet::YesNoCancel{}};
  }
  return {tavmir_dialog::ButtonSet::Ok{}};
}

tavmir_dialog::MessageSeverity severity(MessageDialogLevel level) {
  switch (level) {
    case MessageDialogLevel::Info: return tavmir_dialog::MessageSeverity::Info;
    case MessageDialogLevel::Warning: return tavmir_dialog::MessageSeverity::Warning;
    case MessageDialogLevel::Error: return tavmir_dialog::MessageSeverity::Error;
  }
  return tavmir_dialog::MessageSeverity::Info;
}

MessageDialogChoice choice_of(const tavmir_dialog::MessageChoice& answer) {
  using Kind = MessageDialogChoice::Kind;
  switch (answer.kind) {
    case tavmir_dialog::MessageChoice::Kind::Yes: return {Kind::Yes, {}};
    case tavmir_dialog::MessageChoice::Kind::No: return {Kind::No, {}};
    case tavmir_dialog::MessageChoice::Kind::Ok: return {Kind::Ok, {}};
    case tavmir_dialog::MessageChoice::Kind::Cancel: return {Kind::Cancel, {}};
    case tavmir_dialog::MessageChoice::Kind::Custom: return {Kind::Custom, answer.custom};
  }
  return {Kind::Cancel, {}};
}

// The dialog component keeps a start folder as text: one that is not UTF-8 could not be
// shown, so the dialog opens at its default place instead.
tavmir_dialog::FileDialog with_common(tavmir_dialog::FileDialog dialog, const std::optional<std::string>& title,
                                      const std::optional<std::filesystem::path>& start_dir) {
  if (start_dir && !start_dir->empty() && tavmir::utf8::is_valid(start_dir->native())) {
    dialog = std::move(dialog).set_directory(*start_dir);
  }
  if (title && !title->empty()) dialog = std::move(dialog).set_title(*title);
  return dialog;
}

tavmir_dialog::FileDialog with_filters(tavmir_dialog::FileDialog dialog, std::vector<FileTypeFilter> filters) {
  for (auto& filter : filters) dialog = std::move(dialog).add_filter(std::move(filter.name), std::move(filter.extensions));
  return dialog;
}

std::optional<std::string> title_of(const std::string& title) {
  if (title.empty()) return std::nullopt;
  return title;
}

tavmir_async::Task<void> close_when(tavmir_async::CancellationToken closed, tavmir_dialog::MessageCloser closer) {
  co_await closed.cancelled();
  closer.close();
}

// The asker's failure for a dialog that never showed, told to the user first.
template <typename T>
tavmir_async::Task<T> shown_or_failed(tavmir_async::Task<T> asked, std::string title,
                                      std::optional<command::CommandActorHandle> commands) {
  std::string why;
  try {
    co_return co_await std::move(asked);
  } catch (const tavmir_dialog::DialogNotShown& e) {
    why = e.what();
  }
  const std::string text = "Unable to show the dialog '" + title + "': " + why;
  if (commands) {
    notification::NewNotification shown;
    shown.title = "A dialog could not be shown";
    shown.description = text;
    shown.kind = tavmir_store::NotificationKind::Failure;
    shown.foreground = true;
    shown.closeable = true;
    try {
      co_await notification::create_notification(*commands, std::move(shown));
    } catch (const tavmir_async::ChannelClosed&) {
      // The application is quitting: the log says it.
    }
  }
  throw tavmir::Error(text);
}

// Cancel, as the box would answer once closed, for a box that nobody is left to answer.
tavmir_async::Task<MessageDialogChoice> unanswered_box() { co_return MessageDialogChoice{}; }

class NativeDialogs final : public Dialogs {
 public:
  NativeDialogs(MainContextHandle main, std::optional<command::CommandActorHandle> commands,
                std::optional<tavmir_async::CancellationToken> unanswered)
      : main_(std::move(main)), commands_(std::move(commands)), unanswered_(std::move(unanswered)) {}
  tavmir_async::Task<MessageDialogChoice> show_message_dialog(MessageDialog box) const override {
    return shown(std::move(box), {});
  }
  tavmir_async::Task<MessageDialogChoice> show_closable_message_dialog(
      MessageDialog box, tavmir_async::CancellationToken closed) const override {
    return shown(std::move(box), {std::move(closed)});
  }

 private:
  tavmir_async::Task<MessageDialogChoice> shown(MessageDialog box,
                                                std::vector<tavmir_async::CancellationToken> closers) const {
    if (unanswered_) {
      if (unanswered_->is_cancelled()) return unanswered_box();
      closers.push_back(*unanswered_);
    }
    std::string title = box.title;
    return shown_or_failed(dialog::show_message_dialog(main_, std::move(box.title), std::move(box.text),
                                                       box.system_modal, box.level, box.buttons, std::move(closers)),
                           std::move(title), commands_);
  }

  MainContextHandle main_;
  std::optional<command::CommandActorHandle> commands_;
  std::optional<tavmir_async::CancellationToken> unanswered_;
};

class NativeFileDialogs final : public FileDialogs {
 public:
  NativeFileDialogs(MainContextHandle main, std::optional<command::CommandActorHandle> commands)
      : main_(std::move(main)), commands_(std::move(commands)) {}
  tavmir_async::Task<std::optional<std::filesystem::path>> pick_save_file(SaveFileRequest request) const override {
    std::string title = request.title;
    return shown_or_failed(dialog::pick_save_file(main_, title_of(request.title), std::move(request.start_dir),
                                                  std::move(request.file_name), std::move(request.filters)),
                           std::move(title), commands_);
  }
  tavmir_async::Task<std::optional<std::filesystem::path>> pick_folder(PickFolderRequest request) const override {
    std::string title = request.title;
    return shown_or_failed(dialog::pick_folder(main_, title_of(request.title), std::move(request.start_dir)),
                           std::move(title), commands_);
  }
  tavmir_async::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
      OpenFilesRequest request) const override {
    std::string title = request.title;
    return shown_or_failed(dialog::pick_files(main_, title_of(request.title), std::move(request.start_dir),
                                              std::move(request.filters)),
                           std::move(title), commands_);
  }

 private:
  MainContextHandle main_;
  std::optional<command::CommandActorHandle> commands_;
};

}  // namespace

tavmir_async::Task<MessageDialogChoice> show_message_dialog(MainContextHandle main, std::string title, std::string text,
                                                            bool system_modal, MessageDialogLevel level,
                                                            DialogButtons buttons,
                                                            std::vector<tavmir_async::CancellationToken> closed) {
  auto box = tavmir_dialog::MessageDialog()
                 .set_title(std::move(title))
                 .set_text(std::move(text))
                 .set_buttons(button_set(buttons))
                 .set_level(severity(level))
                 .set_system_modal(system_modal);
  const tavmir_dialog::MessageCloser closer;
  if (!closed.empty()) box = std::move(box).set_closer(closer);
  auto shown = std::move(box).show(main);
  // Each ends with the answer, whatever gave it.
  std::vector<tavmir_async::JoinHandle<void>> watches;
  for (auto& token : closed) watches.push_back(tavmir_async::spawn(close_when(std::move(token), closer)));
  struct Unwatch {
    std::vector<tavmir_async::JoinHandle<void>>& watches;
    ~Unwatch() {
      for (auto& watch : watches) watch.abort();
    }
  } unwatch{watches};
  const tavmir_dialog::MessageChoice answer = co_await std::move(shown).wait();
  co_return choice_of(answer);
}

tavmir_async::Task<std::optional<std::filesystem::path>> pick_save_file(MainContextHandle main,
                                                                        std::optional<std::string> title,
                                                                        std::optional<std::filesystem::path> start_dir,
                                                                        std::optional<std::string> file_name,
                                                                        std::vector<FileTypeFilter> filters) {
  auto dialog = with_filters(tavmir_dialog::FileDialog(), std::move(filters));
  if (file_name) dialog = std::move(dialog).set_file_name(std::move(*file_name));
  auto shown = with_common(std::move(dialog), title, start_dir).save_file(main);
  co_return co_await std::move(shown).wait();
}

tavmir_async::Task<std::optional<std::filesystem::path>> pick_folder(MainContextHandle main,
                                                                     std::optional<std::string> title,
                                                                     std::optional<std::filesystem::path> start_dir) {
  auto shown = with_common(tavmir_dialog::FileDialog(), title, start_dir).pick_folder(main);
  co_return co_await std::move(shown).wait();
}

tavmir_async::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
    MainContextHandle main, std::optional<std::string> title, std::optional<std::filesystem::path> start_dir,
    std::vector<FileTypeFilter> filters) {
  auto dialog = with_filters(tavmir_dialog::FileDialog(), std::move(filters));
  auto shown = with_common(std::move(dialog), title, start_dir).pick_files(main);
  co_return co_await std::move(shown).wait();
}

std::shared_ptr<const Dialogs> native_dialogs(MainContextHandle main,
                                              std::optional<command::CommandActorHandle> commands,
                                              std::optional<tavmir_async::CancellationToken> unanswered) {
  return std::make_shared<const NativeDialogs>(std::move(main), std::move(commands), std::move(unanswered));
}

std::shared_ptr<const FileDialogs> native_file_dialogs(MainContextHandle main,
                                                       std::optional<command::CommandActorHandle> commands) {
  return std::make_shared<const NativeFileDialogs>(std::move(main), std::move(commands));
}

}  // namespace tavmir::process::main::runtime::actors::dialog
