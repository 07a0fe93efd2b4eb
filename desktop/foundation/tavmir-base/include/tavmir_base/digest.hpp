#pragma once

// SHA-256 of what a descriptor has left to read, for checking downloaded or bundled files.

#include <cstdint>
#include <string>

namespace tavmir {

// The SHA-256 of the bytes from `fd`'s position to its end, in lower-case hex. Throws
// tavmir::Error "larger than <max_bytes> bytes" once more than `max_bytes` were read, or the
// system's text for a failed read.
std::string sha256_hex(int fd, std::uint64_t max_bytes);

}  // namespace tavmir
