#pragma once

// BLAKE3 digests as 64 lower-case hexadecimal digits (the reference C implementation).

#include <string>
#include <string_view>

namespace tavmir_task {

std::string blake3_hex(std::string_view bytes);

}  // namespace tavmir_task
