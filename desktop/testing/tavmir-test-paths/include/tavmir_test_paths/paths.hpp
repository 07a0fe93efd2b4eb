#pragma once

// The tests' paths into the build and source folders are compiled in relative to those
// folders (cmake: tavmir_test_paths), so that an object does not depend on where the
// checkout lies and a second clone hits the compiler cache. The folders are found at run
// time: the build folder is the nearest one above the test executable that holds
// CMakeCache.txt, and the source folder is the one that cache names.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "tavmir_paths/paths.hpp"

namespace tavmir_test_paths {

namespace detail {

inline const std::filesystem::path& build_root() {
  static const std::filesystem::path root = [] {
    const std::filesystem::path exe_dir = tavmir_paths::current_exe().parent_path();
    for (std::filesystem::path dir = exe_dir;; dir = dir.parent_path()) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", ec)) return dir;
      if (dir == dir.root_path() || dir.empty()) break;
    }
    throw std::runtime_error("tavmir_test_paths: no CMakeCache.txt above " + exe_dir.string());
  }();
  return root;
}

inline const std::filesystem::path& source_root() {
  static const std::filesystem::path root = [] {
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    const std::filesystem::path cache = build_root() / "CMakeCache.txt";
    std::ifstream in(cache);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return std::filesystem::path(line.substr(key.size()));
    }
    throw std::runtime_error("tavmir_test_paths: " + cache.string() + " names no source folder");
  }();
  return root;
}

}  // namespace detail

// A path below the build folder, e.g. a program the build made.
inline std::string in_build(std::string_view relative) { return (detail::build_root() / relative).string(); }

// A path below the checkout, e.g. a test's data.
inline std::string in_source(std::string_view relative) { return (detail::source_root() / relative).string(); }

}  // namespace tavmir_test_paths
