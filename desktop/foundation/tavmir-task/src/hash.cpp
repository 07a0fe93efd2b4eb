/*
 * Hashes the bytes with BLAKE3 and writes the 32-byte digest as 64 lowercase hex digits.
 */
#include "tavmir_task/hash.hpp"

#include <blake3.h>

#include <array>
#include <cstdint>

namespace tavmir_task {

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // The high half comes first, so the byte 0xa7 becomes "a7" and 0x05 keeps its leading zero.
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

}  // namespace tavmir_task
