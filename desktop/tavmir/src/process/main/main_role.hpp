#pragma once

// The `main` role: the application a user starts. One primary instance per execution
// scope holds the single-instance lock; a second start hands its project path or deep
// link to it and ends.

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "process/main/runtime/start_options.hpp"
#include "process/main/runtime/ui_target.hpp"

namespace tavmir::process::main {

// A target that begins with "tavmir://" or "tavmir-dev://" (in every scope) is a deep
// link; any other target is a project path.
bool is_deep_link(std::string_view target);

StartOptions start_options(const Main& args);

// The whole main role. Returns on a normal end; ends the process itself with status 2 or 3.
void run(const Main& args);

}  // namespace tavmir::process::main
