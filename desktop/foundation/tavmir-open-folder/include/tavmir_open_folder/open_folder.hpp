#pragma once

// Taking the user to the file manager: show a folder, or show the folder of a file with
// that file selected. Both block until the file manager has taken the request, so callers
// run them on a worker thread for blocking work. Both throw tavmir::Error.

#include <filesystem>
#include <string>

namespace tavmir_open_folder {

// Shows an existing directory (resolved to its canonical path first); anything that is
// not a directory is refused.
void open_folder(const std::filesystem::path& path);

// Shows the folder of an existing file with the file selected (where the file manager can
// select; otherwise the folder is shown).
void open_file_in_folder(const std::filesystem::path& path);

// Hands the address to xdg-open as its one argument (never through a shell) and waits for
// it; a launcher that cannot start or ends with a failure status throws. The address is
// not checked here: callers decide which schemes may reach the desktop's handlers.
void open_url(const std::string& url);

// "file://" and the path with every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace tavmir_open_folder
