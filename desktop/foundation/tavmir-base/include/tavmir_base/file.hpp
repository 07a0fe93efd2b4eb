#pragma once

// Reading a whole file that must be a regular one, and names that fit a file system. The
// file is opened without blocking and checked on the open descriptor, so a FIFO, a device or
// a swap between a check and the open cannot stall the read or make it unbounded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavmir {

// The file's bytes, at most `max_bytes` of them. Throws tavmir::Error
// "<path>: not a regular file", "<path>: larger than <max_bytes> bytes" or
// "<path>: <system error>". Bytes is std::string or std::vector<std::uint8_t>.
template <typename Bytes>
Bytes read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The bytes of the regular file that `relative` names inside `folder`, read as above; none
// when there is no such file inside the folder: missing, no regular file, or reached only by
// leaving the folder (an absolute path, "..", or a link that points out of it; links that
// stay inside are followed). Throws tavmir::Error as above for any other failure.
template <typename Bytes>
std::optional<Bytes> read_regular_file_in(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                          std::uint64_t max_bytes);

// The longest start of `name` made of whole UTF-8 characters that leaves room for `reserve`
// more bytes in one name of the file system that holds `folder` (its name limit, 255 bytes
// when it cannot be asked). Names made from what a user typed (a project, a source) go
// through it before they become files or folders.
std::string fit_file_name(std::string_view name, std::size_t reserve, const std::filesystem::path& folder);

}  // namespace tavmir
