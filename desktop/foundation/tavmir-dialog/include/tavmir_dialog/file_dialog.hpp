#pragma once

// File and folder choosers: open several files, choose a folder, or name a file to save.
// Each operation consumes the builder and answers the chosen paths, or none when the user
// cancelled or the dialog failed (the two are not told apart, and nothing is logged).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_dialog/thread_future.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tavmir_dialog {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; matched in any case
  bool operator==(const FileFilter&) const = default;
};

class FileDialog {
 public:
  FileDialog() = default;
  FileDialog add_filter(std::string name, std::vector<std::string> extensions) &&;
  // An empty path leaves no start folder.
  FileDialog set_directory(std::filesystem::path directory) &&;
  // The suggested name of a file to save, extension included: a typed name stays as typed.
  FileDialog set_file_name(std::string file_name) &&;
  FileDialog set_title(std::string title) &&;
  FileDialog set_parent(GtkWindow* parent) &&;

  // Several files, in the order the dialog gives them. Filters, start folder and title.
  ThreadFuture<std::optional<std::vector<std::filesystem::path>>> pick_files(
      const tavmir_async_glib::MainContextHandle& main) &&;
  // One folder. Start folder and title; filters and file name do not apply.
  ThreadFuture<std::optional<std::filesystem::path>> pick_folder(const tavmir_async_glib::MainContextHandle& main) &&;
  // A file to write; an existing one is confirmed first. Filters, start folder, file name
  // and title.
  ThreadFuture<std::optional<std::filesystem::path>> save_file(const tavmir_async_glib::MainContextHandle& main) &&;

  const std::vector<FileFilter>& filters() const { return filters_; }
  const std::optional<std::filesystem::path>& directory() const { return directory_; }

 private:
  std::vector<FileFilter> filters_;
  std::optional<std::filesystem::path> directory_;
  std::optional<std::string> file_name_;
  std::optional<std::string> title_;
  GtkWindow* parent_ = nullptr;
};

// The glob of one extension that matches it in any case: "mp4" gives "*.[mM][pP]4".
std::string case_insensitive_pattern(const std::string& extension);

}  // namespace tavmir_dialog
