#pragma once

// Where this user's folders and fixed files are, safe file names, and fresh folder names.
// Folders are created the first time they are asked for; nothing is remembered between
// calls. Every failure is thrown as tavmir::Error.
//
// On Linux the runtime folder is "tavmir" in the XDG data folder (logs, databases, temp,
// modules), the cache folder "tavmir" in the XDG cache folder, and the IPC folder is
// "ipc" in the private runtime folder (mode 0700) that sockets and locks share.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavmir::util::directory {

std::filesystem::path runtime_dir();
std::filesystem::path cache_dir();
std::filesystem::path ipc_dir();
std::filesystem::path temp_dir();
std::filesystem::path log_dir();
std::filesystem::path modules_dir();

// Paths only: the runtime folder is ensured, the files are neither looked at nor created.
std::filesystem::path activity_db_path();
std::filesystem::path settings_db_path();
std::filesystem::path account_db_path();

// A file installed in "resources" beside the executable; it must exist.
std::filesystem::path resource_path(std::string_view relative);
// The same beside the executable at `executable`.
std::filesystem::path resource_path_of(const std::filesystem::path& executable, std::string_view relative);

// The name without the characters < > : " / \ | ? * and U+0000 to U+001F. May be empty.
std::string sanitize_file_name(std::string_view name);

// A new, empty folder in `base` (created with its missing parents) named after the
// sanitised name, else the name, "_" and the local time "%Y-%m-%d_%H-%M-%S", else the
// name, "_" and a random number from 1 to 9999 (up to 100 tries). The name is cut (whole
// UTF-8 characters) where it would not fit the file system with its suffix. The folder is
// created here, exclusively, so two callers never get the same one, and marked as this
// program's own (tavmir::create_own_folder: what a killed export left in it is swept, and
// its name is on the drive). A name that sanitises to "", "." or ".." never stands alone: it
// only prefixes the stamp or number.
std::filesystem::path unique_timestamped_dir(const std::filesystem::path& base, std::string_view name);

// The folder rule: returns `dir` when anything exists there, else creates it with its
// parents; on failure the error is `message` followed by the quoted path, with the system
// error as its cause. Owners of other folders (projects, version caches) use it with
// their own messages.
std::filesystem::path ensure_dir(const std::filesystem::path& dir, std::string_view message);

// The projects folder: `dir` when anything exists there, else created with its parents;
// on failure "Failed to create projects directory: " and the quoted path.
std::filesystem::path projects_dir(const std::filesystem::path& dir);

// One project bundle folder, created exclusively (its parent must exist): true when this
// call made it, false when anything already has that name, so two processes never share
// a bundle. Other failures: "Failed to create project directory: " and the quoted path,
// with the system error as its cause.
bool project_dir(const std::filesystem::path& dir);

// The path as a quoted literal: in double quotes, with \\, \", \n, \r, \t, \0, other
// control characters as \u{..} and bytes that are not UTF-8 as \x...
// A path over 1 KiB shows its first KiB (whole characters) and then "... (N bytes)".
std::string quoted(const std::filesystem::path& path);

}  // namespace tavmir::util::directory
