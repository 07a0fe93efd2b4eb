#pragma once

// The `log` role: a terminal tool that lists the log sessions of the log folder, or prints
// one session's records (following it while it is written, and with --watch switching to
// every new session that turns up).

#include "cli.hpp"

namespace tavmir::process::log {

// Runs the viewer (viewer.hpp, both in viewer.cpp) on a multi-threaded runtime of its own,
// blocking until it ends.
void run(const Log& args);

}  // namespace tavmir::process::log
