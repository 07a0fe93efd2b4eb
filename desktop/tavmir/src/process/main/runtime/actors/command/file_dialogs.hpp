#pragma once

// The native file and folder pickers as the effects see them. The runtime plugs in the
// real ones (native_dialogs.hpp); without them a picker fails clearly, and tests answer
// with a double of their own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_async/task.hpp"

namespace tavmir::process::main::runtime::actors::dialog {

struct FileTypeFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileTypeFilter&) const = default;
};

struct SaveFileRequest {
  std::string title;
  std::vector<FileTypeFilter> filters;
  std::optional<std::filesystem::path> start_dir;
  std::optional<std::string> file_name;  // proposed, taken as it is
  bool operator==(const SaveFileRequest&) const = default;
};

struct PickFolderRequest {
  std::string title;
  std::optional<std::filesystem::path> start_dir;
  bool operator==(const PickFolderRequest&) const = default;
};

struct OpenFilesRequest {
  std::string title;
  std::vector<FileTypeFilter> filters;  // none: every file is offered
  std::optional<std::filesystem::path> start_dir;
  bool operator==(const OpenFilesRequest&) const = default;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Each shows its dialog without blocking the runtime and waits for the user; nothing
  // when the user cancels.
  virtual tavmir_async::Task<std::optional<std::filesystem::path>> pick_save_file(SaveFileRequest request) const = 0;
  virtual tavmir_async::Task<std::optional<std::filesystem::path>> pick_folder(PickFolderRequest request) const = 0;
  // Several files at once, in the order the dialog gives them.
  virtual tavmir_async::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
      OpenFilesRequest request) const = 0;
};

// Used when the runtime has no native dialogs: every picker fails with "Native file
// dialogs are not available yet".
std::shared_ptr<const FileDialogs> unavailable_file_dialogs();

}  // namespace tavmir::process::main::runtime::actors::dialog
