#pragma once

// Handing web addresses, folders and files to the desktop. Each call blocks until the
// desktop has taken the request, so effects run them on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavmir::process::main::runtime::actors::launcher {

// The scheme of `url` in lower case ("" when it has none). Only web and mail addresses
// may be opened: a page must not start local files, desktop entries or other handlers.
std::string url_scheme(std::string_view url);
bool is_openable_url(std::string_view url);

// Opens a web or mail address with the desktop's default handler; any other scheme is
// refused before anything is started.
void open_url(const std::string& url);

// Shows the folder of the file with the file selected; never opens the file itself.
// Fails with "Failed to open file in folder" and the desktop's failure as its cause.
void open_file_in_folder(const std::filesystem::path& path);

// Shows an existing folder. Fails with "Failed to open folder" and the cause.
void open_folder(const std::filesystem::path& path);

}  // namespace tavmir::process::main::runtime::actors::launcher
