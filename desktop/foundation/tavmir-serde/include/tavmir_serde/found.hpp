#pragma once

// How a reader describes what it found (the "found text" of invalid-type and invalid-value
// messages), and the float printers behind it and behind the writers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavmir_serde {

class Content;

// The two flavours of found texts. The task-payload readers name a JSON null "unit value"
// and print floats in plain decimal notation; every other reader says "null" and prints
// the shortest form.
enum class Flavor : std::uint8_t { plain, erased };

// The shortest decimal text that reads back as the same double: plain notation with ".0"
// for whole numbers below 1e16, an exponent for larger ones and below 1e-5: "2.0", "0.001",
// "1e16", "1e300", "1.5e-7", "-0.0"; not finite: "NaN", "inf", "-inf".
void append_f64_shortest(std::string& out, double v);
// The same written at `to`, which has room for kShortestChars; returns the length.
inline constexpr std::size_t kShortestChars = 32;
std::size_t write_f64_shortest(char* to, double v) noexcept;
std::string f64_shortest(double v);
// The same for a 32-bit float, by its own shortest digits: 16/9 gives "1.7777778" (not the
// double's 17 digits), 1 gives "1.0"; plain notation for whole numbers below 1e13 and down
// to 1e-6.
void append_f32_shortest(std::string& out, float v);
std::size_t write_f32_shortest(char* to, float v) noexcept;
// The shortest digits in plain decimal notation, never an exponent, ".0" added when there is
// no decimal point: 1e300 as 1 and 300 zeros and ".0".
std::string f64_plain(double v);

namespace found {

inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";
inline constexpr std::string_view unit_variant = "unit variant";
// Kinds that JSON input cannot produce, for readers of other inputs.
inline constexpr std::string_view byte_array = "byte array";
inline constexpr std::string_view option = "Option value";
inline constexpr std::string_view newtype_struct = "newtype struct";
inline constexpr std::string_view enum_ = "enum";
inline constexpr std::string_view newtype_variant = "newtype variant";
inline constexpr std::string_view tuple_variant = "tuple variant";
inline constexpr std::string_view struct_variant = "struct variant";

std::string null(Flavor flavor);
std::string boolean(bool b);
std::string integer(std::uint64_t v);
std::string integer(std::int64_t v);
std::string floating(double v, Flavor flavor);
// "string " and the text in double quotes, quotes, backslashes and control characters escaped.
std::string string(std::string_view s);

std::string of(const Content& c, Flavor flavor);
std::string of(const nlohmann::json& v, Flavor flavor);

}  // namespace found

}  // namespace tavmir_serde
