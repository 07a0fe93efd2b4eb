#pragma once

// Reading a whole file that must be a regular one. The file is opened without blocking and
// checked on the open descriptor, so a FIFO, a device or a swap between a check and the
// open cannot stall the read or make it unbounded.

#include <cstdint>
#include <filesystem>

namespace tavmir {

// The file's bytes, at most `max_bytes` of them. Throws tavmir::Error
// "<path>: not a regular file", "<path>: larger than <max_bytes> bytes" or
// "<path>: <system error>". Bytes is std::string or std::vector<std::uint8_t>.
template <typename Bytes>
Bytes read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace tavmir
