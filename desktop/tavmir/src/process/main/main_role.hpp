#pragma once

// The `main` role: the application a user starts. One primary instance per execution
// scope holds the single-instance lock; a second start hands its project path or deep
// link to it and ends.

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"

namespace tavmir::process::main {

// Where the front end is loaded from.
enum class UiTarget { Bundled, Dev };

// "Bundled (<folder resources/ui beside the executable>)" or "Dev (<development server>)".
std::string to_string(UiTarget target);

// What the main runtime is started with.
struct StartOptions {
  std::optional<std::string> template_;  // `template`
  std::optional<std::string> project_path;
  std::optional<std::string> deep_link;
  std::optional<std::string> tool;
  bool create_if_not_exist = false;
  bool recorder = false;
  bool preview_first_take = false;
};

// A target that begins with "tavmir://" or "tavmir-dev://" (in every scope) is a deep
// link; any other target is a project path.
bool is_deep_link(std::string_view target);

StartOptions start_options(const Main& args);

// The whole main role. Returns on a normal end; ends the process itself with status 2 or 3.
void run(const Main& args);

}  // namespace tavmir::process::main
