#pragma once

// Which front end the browser views load: the bundled files beside the executable or the
// development server. The window actor resolves it; the main role logs its display text.

#include <filesystem>
#include <string>
#include <variant>

namespace tavmir::process::main {

// Where the front end is loaded from ("bundled" or "dev" on the command line).
enum class UiTarget { Bundled, Dev };

struct UiSource {
  struct Dev {
    std::string url;
  };
  struct Bundled {
    std::filesystem::path folder;
  };
  std::variant<Dev, Bundled> value;
};

namespace ui_target {

// The development server: loopback, port 34256, path "/". Named "localhost", the one dev
// origin that the window host lets views navigate to.
inline constexpr const char* kDevServerUrl = "http://localhost:34256/";

// Dev: the development server, never fails. Bundled: "resources/ui" in the executable's
// folder; throws the error of locating the executable, or "Failed to get parent directory".
UiSource resolve(UiTarget target);

}  // namespace ui_target

// "Bundled (Ok(Bundled(\"<folder>\")))", "Dev (Ok(Dev(http://localhost:34256/)))", or with
// Err(<message>) when the target cannot be resolved.
std::string to_string(UiTarget target);

}  // namespace tavmir::process::main
