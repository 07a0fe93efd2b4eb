#pragma once

// The `screen-picker` role: the picker over every display, then exactly one JSON line on
// standard output for the process that started it, and the end of the process.

#include <string>

#include "cli.hpp"

namespace tavmir::process::screen_picker {

// Called by the entry before anything can print: keeps a close-on-exec duplicate of
// standard output for the result line and points descriptor 1 at standard error, so that
// terminal log lines, GTK's messages and the browser's child processes go there. Returns
// the line's descriptor.
int keep_result_line();

// Matches the mode ("Invalid mode: <text>" is a fatal stop), picks, writes the line to
// `line_fd` and ends the process: status 0 after a selection or a cancel, 1 after an error.
[[noreturn]] void run(const ScreenPicker& args, int line_fd);

}  // namespace tavmir::process::screen_picker
