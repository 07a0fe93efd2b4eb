/*
 * Reads and writes a colour through the string codec, so non-string input fails with that codec's
 * own errors. The three `read` overloads end in `parse` and both `write` overloads start from
 * `text`, which keeps the format in two functions.
 */
#pragma once

// A hand-written leaf with rules of its own, plugged into a schema with `extern`: a colour
// written as the string "#rrggbb".

#include <cstdint>
#include <cstdio>
#include <string>

#include "tavmir_serde/serde.hpp"

namespace tavmir_serde_tests {

struct HexColor {
  std::uint32_t rgb = 0;
  bool operator==(const HexColor&) const = default;
};

}  // namespace tavmir_serde_tests

template <>
struct tavmir_serde::Serde<tavmir_serde_tests::HexColor> {
  using T = tavmir_serde_tests::HexColor;

  static T parse(const std::string& s) {
    unsigned v = 0;
    int used = 0;
    if (s.size() != 7 || std::sscanf(s.c_str(), "#%6x%n", &v, &used) != 1 || used != 7) {
      throw decode_errors::invalid_value(found::string(s), "a colour like #rrggbb");
    }
    return T{v};
  }
  static T read(Content&& c, ReadCtx& ctx) { return parse(Serde<std::string>::read(std::move(c), ctx)); }
  static T read(nlohmann::json&& v, ReadCtx& ctx) { return parse(Serde<std::string>::read(std::move(v), ctx)); }
  static T read(TextReader& r, ReadCtx& ctx) {
    std::string s = Serde<std::string>::read(r, ctx);
    return detail::text_fix(r, [&] { return parse(s); });
  }
  static std::string text(const T& v) {
    char buf[8];
    // The mask keeps the output to '#', six digits and the terminator, which exactly fill `buf`.
    // 0x1ff8000 gives "#ff8000"; unmasked it would need seven digits and lose the last one.
    std::snprintf(buf, sizeof buf, "#%06x", v.rgb & 0xffffffu);
    return buf;
  }
  static void write(const T& v, TextWriter& w) { w.string(text(v)); }
  static void write(const T& v, nlohmann::json& out) { value::set_string(out, text(v)); }
};
