#pragma once

// Model archives made at test time: tar entries, gzip-compressed, in memory.

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_test_graphs/graphs.hpp"

namespace nc_test {

struct Entry {
  std::string path;
  std::string body;
  bool folder = false;
};

inline std::string make_archive(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  ::archive* a = ::archive_write_new();
  if (gzip) {
    ::archive_write_add_filter_gzip(a);
    // The graphs hold random weights: compressing them harder gains nothing.
    ::archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  }
  ::archive_write_set_format_pax_restricted(a);
  ::archive_write_open(
      a, &out, nullptr,
      [](::archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const Entry& e : entries) {
    ::archive_entry* entry = ::archive_entry_new();
    ::archive_entry_set_pathname(entry, e.path.c_str());
    ::archive_entry_set_filetype(entry, e.folder ? AE_IFDIR : AE_IFREG);
    ::archive_entry_set_perm(entry, e.folder ? 0755 : 0644);
    ::archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
    ::archive_write_header(a, entry);
    if (!e.body.empty()) ::archive_write_data(a, e.body.data(), e.body.size());
    ::archive_entry_free(entry);
  }
  ::archive_write_close(a);
  ::archive_write_free(a);
  return out;
}

inline std::string file_text(const std::filesystem::path& path) { return tavmir_test_graphs::read_text(path); }

// The entries of a model folder made by make_test_graphs.py ("df3", "scripted-identity", ...),
// `config` replacing its config.ini when given.
inline std::vector<Entry> model_entries(const std::string& folder, std::optional<std::string> config = std::nullopt) {
  const auto dir = tavmir_test_graphs::test_graphs() / folder;
  return {{"enc.onnx", file_text(dir / "enc.onnx")},
          {"erb_dec.onnx", file_text(dir / "erb_dec.onnx")},
          {"df_dec.onnx", file_text(dir / "df_dec.onnx")},
          {"config.ini", config ? *config : file_text(dir / "config.ini")},
          {"version.txt", folder}};
}

// The error's text and causes, joined by ": ", or "no error".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const tavmir::Error& e) {
    return e.alternate_form();
  }
  return "no error";
}

inline std::span<const std::byte> as_bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace nc_test
