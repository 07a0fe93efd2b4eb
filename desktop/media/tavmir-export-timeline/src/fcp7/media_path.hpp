#pragma once

// What the document says of a media path: its file name and its file URL.

#include <filesystem>
#include <optional>
#include <string>

namespace tavmir_export_timeline::fcp7 {

// The last component of the path (repeated and trailing slashes and "." components aside),
// with sequences that are not UTF-8 as U+FFFD; none for a path without one ("/", "", a last
// component "..").
std::optional<std::string> file_name(const std::filesystem::path& path);

// "file://" and, per component of the absolute path, "/" and the component with its control
// characters, space, " # % / < > ? ` { }, and every non-ASCII byte as %XX. None for a
// relative path or a component that is not UTF-8.
std::optional<std::string> file_url(const std::filesystem::path& path);

}  // namespace tavmir_export_timeline::fcp7
