/*
 * Runs the picker once and reports the outcome as one JSON line, kept apart from other output.
 * keep_result_line must come first: it moves the original standard output to a new descriptor,
 * which is then passed to run. A selection, a cancel and a thrown error each become a result,
 * while an invalid mode or a failed serialization stops the process without a line.
 */
#include "process/screen_picker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_screen_picker/picker.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store_persistence/persisted.hpp"

namespace tavmir::process::screen_picker {

namespace {

using tavmir_store_persistence::ScreenPickerMode;
using tavmir_store_persistence::ScreenPickerResult;

ScreenPickerMode mode_of(const std::string& text) {
  if (text == "screen") return ScreenPickerMode::Screen;
  if (text == "window") return ScreenPickerMode::Window;
  if (text == "region") return ScreenPickerMode::Region;
  fatal("Invalid mode: " + text);
}

// One write loop: the whole line, or as much as the reader takes.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A short write only advances `done`: if 60 of 100 bytes are taken, the next pass offers the
    // last 40.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int keep_result_line() {
  // The duplicate must exist before dup2 replaces descriptor 1. The 3 is the lowest number it may
  // get, clear of the standard descriptors.
  const int line = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (line < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) fatal("Failed to keep standard output for the result");
  return line;
}

void run(const ScreenPicker& args, int line_fd) {
  const ScreenPickerMode mode = mode_of(args.mode);
  // Stands when the picker returns no selection.
  ScreenPickerResult result{ScreenPickerResult::Canceled{}};
  int status = 0;
  try {
    if (auto selection = tavmir_screen_picker::picker::pick(mode)) {
      result = ScreenPickerResult{ScreenPickerResult::Success{std::move(*selection)}};
    }
  } catch (const std::exception& e) {
    // The message alone, without its causes.
    result = ScreenPickerResult{ScreenPickerResult::Error{e.what()}};
    status = 1;
  }
  std::string line;
  try {
    line = tavmir_serde::to_text(result);
  } catch (const std::exception&) {
    fatal("Failed to serialize screen picker result");
  }
  line += '\n';
  write_all(line_fd, line);
  // _exit runs no destructors or exit handlers, so the log is flushed explicitly first.
  tavmir_log::flush();
  ::_exit(status);
}

}  // namespace tavmir::process::screen_picker
