#pragma once

// File-system paths as model fields (the schema's `Path`): a JSON string; the readers expect
// "path string". A path that is not UTF-8 is written with U+FFFD in place of each ill-formed
// sequence, except on a thread inside a StrictPaths scope, where writing it fails.

#include <filesystem>

#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/serde.hpp"

namespace tavmir_serde {

// While one lives on the thread, the path writers throw DecodeError "path contains invalid
// UTF-8 characters" for a path that is not UTF-8. The task payloads write under one: there a
// replaced byte would name another file, and give two files one request hash.
class StrictPaths {
 public:
  StrictPaths() noexcept;
  ~StrictPaths();
  StrictPaths(const StrictPaths&) = delete;
  StrictPaths& operator=(const StrictPaths&) = delete;
};

// A file-system path: a string, expected text "path string".
template <>
struct Serde<std::filesystem::path> {
  static std::filesystem::path read(Content&& c, ReadCtx& ctx);
  static std::filesystem::path read(nlohmann::json&& v, ReadCtx& ctx);
  static std::filesystem::path read(TextReader& r, ReadCtx& ctx);
  static void write(const std::filesystem::path& v, TextWriter& w);
  static void write(const std::filesystem::path& v, nlohmann::json& out);
};

template <>
struct Debug<std::filesystem::path> {
  static void fmt(std::string& out, const std::filesystem::path& v) { debug::append_string(out, v.native()); }
};

}  // namespace tavmir_serde
