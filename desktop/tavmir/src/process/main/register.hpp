#pragma once

// Registration with the desktop of the deep-link scheme ("tavmir", or "tavmir-dev" in the
// dev scope) and the project file type ".tvproj", for the current user only:
//   - a desktop entry per scheme, "<scheme>-url-handler.desktop", handling
//     x-scheme-handler/<scheme>;
//   - the MIME type application/x-tavmir-project ("Tavmir Project", glob *.tvproj) and its
//     desktop entry "tavmir-project.desktop";
//   - both made the user's default in mimeapps.list.
// Entries go to the XDG data folder (applications/, mime/packages/), defaults to the XDG
// config folder. Each start writes everything again, so a moved executable is found. A
// mimeapps.list that exists but cannot be read is an error and stays as it is; one that is
// a link stays a link (its target gets the new content). Rewritten files keep their mode;
// a list that is not a regular file, is read-only or is implausibly large is left alone
// (LeftAlone). Nothing here waits without a bound.

#include <filesystem>
#include <string>
#include <string_view>

#include "tavmir_base/error.hpp"

namespace tavmir::process::main {

// The user's mimeapps.list was left as it is, on purpose: the defaults are not set, all
// else is registered.
class LeftAlone : public tavmir::Error {
 public:
  using tavmir::Error::Error;
};

inline constexpr std::string_view kProjectMimeType = "application/x-tavmir-project";
inline constexpr std::string_view kProjectDesktopFile = "tavmir-project.desktop";

std::string scheme_desktop_file_name(std::string_view scheme);

// Registers the running executable. Throws tavmir::Error; what was written before a
// failure stays.
void register_file_and_protocol();

// The same for a given executable.
void register_file_and_protocol_for(const std::filesystem::path& exe);

// The executable quoted for the Exec key of a desktop entry (quoting and escaping rules of
// the desktop entry format). Throws when the path cannot be written there (control
// characters, not UTF-8).
std::string desktop_exec_program(const std::filesystem::path& exe);

}  // namespace tavmir::process::main
