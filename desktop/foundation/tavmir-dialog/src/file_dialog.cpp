/*
 * Collects the settings of a file dialog and prepares text for it: glob patterns from extensions
 * and the message for a dialog that did not show. Each setter consumes the temporary it is called
 * on and returns it moved into a new value, so calls chain, and a named dialog must be passed
 * through std::move and assigned back. The show limit is one value for the whole process.
 */
#include "tavmir_dialog/file_dialog.hpp"

#include <cctype>
#include <chrono>
#include <string>

namespace tavmir_dialog {

namespace {
std::chrono::milliseconds g_show_limit = kShowLimit;
}  // namespace

std::chrono::milliseconds show_limit() { return g_show_limit; }
void set_show_limit(std::chrono::milliseconds limit) { g_show_limit = limit; }

std::string not_shown_within(std::chrono::milliseconds limit) {
  // Whole seconds are written as such: 2000 ms gives "2 s", 1500 ms stays "1500 ms".
  const std::string amount = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                        : std::to_string(limit.count()) + " ms";
  return "its window did not appear on screen within " + amount;
}

FileDialog FileDialog::add_filter(std::string name, std::vector<std::string> extensions) && {
  filters_.push_back(FileFilter{std::move(name), std::move(extensions)});
  return std::move(*this);
}

FileDialog FileDialog::set_directory(std::filesystem::path directory) && {
  // An empty path clears a directory set earlier, so the last call wins.
  if (directory.empty()) {
    directory_.reset();
  } else {
    directory_ = std::move(directory);
  }
  return std::move(*this);
}

FileDialog FileDialog::set_file_name(std::string file_name) && {
  file_name_ = std::move(file_name);
  return std::move(*this);
}

FileDialog FileDialog::set_title(std::string title) && {
  title_ = std::move(title);
  return std::move(*this);
}

FileDialog FileDialog::set_parent(GtkWindow* parent) && {
  parent_ = parent;
  return std::move(*this);
}

std::string case_insensitive_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // Unsigned, because std::isalpha is undefined for negative values, which bytes above 127 can be
  // as plain char. "mp4" becomes "*.[mM][pP]4".
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A glob's own characters stand for themselves.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

}  // namespace tavmir_dialog
