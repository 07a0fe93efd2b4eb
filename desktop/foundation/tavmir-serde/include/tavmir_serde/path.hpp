#pragma once

// File-system paths as model fields (the schema's `Path`): a JSON string; the readers expect
// "path string".

#include <filesystem>

#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/serde.hpp"

namespace tavmir_serde {

// A file-system path: a string, expected text "path string".
template <>
struct Serde<std::filesystem::path> {
  static std::filesystem::path read(Content&& c, ReadCtx& ctx);
  static std::filesystem::path read(nlohmann::json&& v, ReadCtx& ctx);
  static std::filesystem::path read(TextReader& r, ReadCtx& ctx);
  static void write(const std::filesystem::path& v, TextWriter& w) { w.string(v.native()); }
  static void write(const std::filesystem::path& v, nlohmann::json& out) { value::set_string(out, v.native()); }
};

template <>
struct Debug<std::filesystem::path> {
  static void fmt(std::string& out, const std::filesystem::path& v) { debug::append_string(out, v.native()); }
};

}  // namespace tavmir_serde
