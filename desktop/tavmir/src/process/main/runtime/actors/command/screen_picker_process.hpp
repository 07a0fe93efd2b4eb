#pragma once

// Runs the screen picker (our own executable in its `screen-picker` role) and reads the one
// result line it prints.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavmir_async/task.hpp"
#include "tavmir_store_persistence/persisted.hpp"

namespace tavmir::process::main::runtime::actors::command::screen_picker {

enum class Mode { Screen, Window, Region };
std::string_view mode_word(Mode mode);

// The picker's answer is one short line; anything longer is refused.
inline constexpr std::size_t kMaxOutput = 1 << 20;

struct PickerOutput {
  std::string standard_output;
  int status = 0;  // the exit code, or 128 + the signal that ended it
};

// Starts `exe` with `args` (no shell), drains its standard output and error together until
// both end, and waits for it. Standard error is discarded. Blocks the calling thread.
PickerOutput run_process(const std::filesystem::path& exe, const std::vector<std::string>& args);

// The selection of one result line, none for "Canceled". Throws the JSON error, or
// "Failed to get screen picker result: <text>" for the picker's own error. A picker that
// ended with a failure status after a success or a cancel is not trusted either.
std::optional<tavmir_store_persistence::ScreenPickerSelection> read_result(const PickerOutput& output);

// Runs `exe` (the running executable when empty) as "screen-picker --mode <mode>" on a
// blocking thread, and reads its answer.
tavmir_async::Task<std::optional<tavmir_store_persistence::ScreenPickerSelection>> run_screen_picker(
    Mode mode, std::filesystem::path exe = {});

}  // namespace tavmir::process::main::runtime::actors::command::screen_picker
