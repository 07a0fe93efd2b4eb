#include "process/main/runtime/actors/command/file_dialogs.hpp"

#include "tavmir_base/error.hpp"

namespace tavmir::process::main::runtime::actors::dialog {

namespace {

class UnavailableFileDialogs final : public FileDialogs {
 public:
  tavmir_async::Task<std::optional<std::filesystem::path>> pick_save_file(SaveFileRequest) const override {
    throw tavmir::Error("Native file dialogs are not available yet");
    co_return std::nullopt;
  }
  tavmir_async::Task<std::optional<std::filesystem::path>> pick_folder(PickFolderRequest) const override {
    throw tavmir::Error("Native file dialogs are not available yet");
    co_return std::nullopt;
  }
  tavmir_async::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(OpenFilesRequest) const override {
    throw tavmir::Error("Native file dialogs are not available yet");
    co_return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<const FileDialogs> unavailable_file_dialogs() {
  static const auto dialogs = std::make_shared<const UnavailableFileDialogs>();
  return dialogs;
}

}  // namespace tavmir::process::main::runtime::actors::dialog
