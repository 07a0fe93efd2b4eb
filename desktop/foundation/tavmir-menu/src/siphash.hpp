#pragma once

// SipHash with c compression and d finalisation rounds over a 128-bit key (64-bit output),
// as its authors define it. The accelerator ids use SipHash-1-3 under the zero key.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavmir_menu::detail {

std::uint64_t siphash(int c_rounds, int d_rounds, const std::array<std::uint8_t, 16>& key, std::string_view message);

}  // namespace tavmir_menu::detail
