#pragma once

// Where this user's files live on Linux: the XDG base directories, the private runtime
// folder that holds everything another local user must not reach (sockets, locks), and
// the path of the running executable.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavmir_paths {

// $HOME, else the home folder of the user's account entry.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME, $XDG_CONFIG_HOME and $XDG_CACHE_HOME; a relative value is ignored (as the
// XDG rules ask) in favour of ~/.local/share, ~/.config and ~/.cache. Absent without a home.
std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> config_home();
std::optional<std::filesystem::path> cache_home();

// The user folder `name` ("VIDEOS", "DOCUMENTS" ...) as $XDG_CONFIG_HOME/user-dirs.dirs
// sets it with XDG_<name>_DIR: "$HOME/..." or an absolute path; other forms are ignored.
// Absent when the file (a regular file of at most 64 KiB) does not set it.
std::optional<std::filesystem::path> user_dir(std::string_view name);

// Where videos go: the XDG videos folder when it exists, else ~/Videos when that exists,
// else the home folder. Absent without a home.
std::optional<std::filesystem::path> videos_dir();

// The private runtime folder of this program: "tavmir" in $XDG_RUNTIME_DIR, or
// /tmp/tavmir-<uid> when that variable is unset or relative. Created with mode 0700 when
// missing; an existing one must be a real directory owned by this user with no access for
// anybody else. Throws tavmir::Error (with the system error as cause) otherwise.
std::filesystem::path private_runtime_dir();
// Where that folder is, without creating or checking it.
std::filesystem::path private_runtime_dir_path();

// A sub-folder of the private runtime folder, created and checked the same way.
std::filesystem::path private_runtime_subdir(std::string_view name);

// Creates `dir` with mode 0700 unless it exists, then checks it as above.
void ensure_private_dir(const std::filesystem::path& dir);

// The full path of the running executable. Throws std::system_error.
std::filesystem::path current_exe();

}  // namespace tavmir_paths
