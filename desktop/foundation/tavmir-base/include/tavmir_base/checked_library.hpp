#pragma once

// Loading a shared library that must be a regular file and, when a digest is given, exactly
// the bytes that digest names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavmir {

// dlopen()s `path` with `flags`. With `sha256`, the file is hashed (at most `max_bytes`) and,
// when it matches, loaded through the descriptor that was hashed, so the bytes loaded are the
// ones checked; that descriptor then stays open, so that no later library is ever loaded under
// the same name. None and the reason in `why` when the file is missing, not a regular file, too
// large, different or cannot be loaded.
std::optional<void*> open_checked_library(const std::filesystem::path& path, const std::optional<std::string>& sha256,
                                          std::uint64_t max_bytes, int flags, std::string& why);

}  // namespace tavmir
