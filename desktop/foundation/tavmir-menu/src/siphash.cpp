/*
 * Hashes a byte string under a 128-bit key by mixing it into four 64-bit words. The key seeds the
 * words, full 8-byte blocks are compressed in order, a closing block carries the tail and length,
 * and the finalisation rounds run before the words are folded into one.
 */
#include "siphash.hpp"


namespace tavmir_menu::detail {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Assembles bytes lowest first, so the hash does not depend on the host's byte order; n must be at
// most 8, and 0 yields 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, const std::array<std::uint8_t, 16>& key, std::string_view message) {
  const std::uint64_t k0 = load_le(key.data(), 8);
  const std::uint64_t k1 = load_le(key.data() + 8, 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t len = message.size();
  // For 15 bytes this is 8, leaving a 7-byte tail; since the tail never exceeds 7 bytes, the top
  // byte stays free for the length.
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data + i, 8), c_rounds);
  // The last block: the remaining bytes, and the message length's low byte on top.
  std::uint64_t last = load_le(data + whole, len - whole) | (static_cast<std::uint64_t>(len & 0xff) << 56);
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tavmir_menu::detail
