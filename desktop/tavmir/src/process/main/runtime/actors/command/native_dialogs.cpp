#include "process/main/runtime/actors/command/native_dialogs.hpp"

#include <utility>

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

class NativeDialogs final : public Dialogs {
 public:
  explicit NativeDialogs(MainContextHandle main) : main_(std::move(main)) {}
  tavmir_async::Task<MessageDialogChoice> show_message_dialog(MessageDialog box) const override {
    return dialog::show_message_dialog(main_, std::move(box.title), std::move(box.text), box.system_modal, box.level,
                                       box.buttons);
  }

 private:
  MainContextHandle main_;
};

class NativeFileDialogs final : public FileDialogs {
 public:
  explicit NativeFileDialogs(MainContextHandle main) : main_(std::move(main)) {}
  tavmir_async::Task<std::optional<std::filesystem::path>> pick_save_file(SaveFileRequest request) const override {
    return dialog::pick_save_file(main_, title_of(request.title), std::move(request.start_dir),
                                  std::move(request.file_name), std::move(request.filters));
  }
  tavmir_async::Task<std::optional<std::filesystem::path>> pick_folder(PickFolderRequest request) const override {
    return dialog::pick_folder(main_, title_of(request.title), std::move(request.start_dir));
  }
  tavmir_async::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
      OpenFilesRequest request) const override {
    return dialog::pick_files(main_, title_of(request.title), std::move(request.start_dir),
                              std::move(request.filters));
  }

 private:
  MainContextHandle main_;
};

}  // namespace

tavmir_async::Task<MessageDialogChoice> show_message_dialog(MainContextHandle main, std::string title, std::string text,
                                                            bool system_modal, MessageDialogLevel level,
                                                            DialogButtons buttons) {
  auto shown = tavmir_dialog::MessageDialog()
                   .set_title(std::move(title))
                   .set_text(std::move(text))
                   .set_buttons(button_set(buttons))
                   .set_level(severity(level))
                   .set_system_modal(system_modal)
                   .show(main);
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

std::shared_ptr<const Dialogs> native_dialogs(MainContextHandle main) {
  return std::make_shared<const NativeDialogs>(std::move(main));
}

std::shared_ptr<const FileDialogs> native_file_dialogs(MainContextHandle main) {
  return std::make_shared<const NativeFileDialogs>(std::move(main));
}

}  // namespace tavmir::process::main::runtime::actors::dialog
