#pragma once

// Loading a shared library that must be a regular file and, when a digest is given, exactly
// the bytes that digest names.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavmir {

// dlopen()s `path` with `flags`. With `sha256`, the file is hashed (at most `max_bytes`) and,
// when it matches, loaded through the descriptor that was hashed, so the bytes loaded are the
// ones checked; that descriptor then stays open, so that no later library is ever loaded under
// the same name. None and the reason in `why` when the file is missing, not a regular file, too
// large, different or cannot be loaded.
std::optional<void*> open_checked_library(const std::filesystem::path& path, const std::optional<std::string>& sha256,
                                          std::uint64_t max_bytes, int flags, std::string& why);

// Where a library that the program loads at run time is looked for, in this order: a path
// of the user's or the tests' choice (loaded unchecked), the bundled copy (loaded only when
// its SHA-256 is `bundled_sha256`), the dynamic loader's own search for `system_name`.
struct LibrarySearch {
  std::optional<std::filesystem::path> library;
  // The bundled copy's folder; what it throws is noted in place of that copy.
  std::function<std::filesystem::path()> bundled_dir;
  std::string bundled_name;
  std::string bundled_sha256;
  std::optional<std::string> system_name;
  std::uint64_t max_bytes = 0;
  int flags = 0;
};

struct FoundLibrary {
  void* handle = nullptr;
  std::filesystem::path path;  // the system name for the system's library
};

// Why a loaded library is not the one expected (its entry points, its version), or none.
using LibraryCheck = std::function<std::optional<std::string>(void* handle)>;

// The first library of the search that loads and that `check` accepts (a refused one is
// closed again). Throws tavmir::Error "<what> could not be loaded. Looked at <place>: <why>;
// ..." naming every place looked at.
FoundLibrary load_first_library(const LibrarySearch& search, std::string_view what, const LibraryCheck& check);

}  // namespace tavmir
