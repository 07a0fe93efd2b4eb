/*
 * Splits a media path at its slashes and derives the file name and the file URL from the pieces.
 * Both work on the path's bytes alone and never ask the file system, so ".." is not resolved. They
 * differ on bytes that are not UTF-8: the name is repaired, the URL refused.
 */
#include "fcp7/media_path.hpp"

#include <string_view>
#include <vector>

#include "tavmir_base/utf8.hpp"

namespace tavmir_export_timeline::fcp7 {

namespace {

// The views point into the caller's bytes and hold only while those live.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    // Drops the empty pieces between slashes: "//m//a/" gives "m" and "a".
    if (slash > at) out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

bool percent_encoded(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '/':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> file_name(const std::filesystem::path& path) {
  std::optional<std::string_view> last;
  for (std::string_view component : components(path.native())) {
    if (component != ".") last = component;
  }
  if (!last || *last == "..") return std::nullopt;
  return tavmir::utf8::to_lossy(*last);
}

std::optional<std::string> file_url(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty() || native.front() != '/') return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  const auto parts = components(native);
  for (std::string_view component : parts) {
    if (!tavmir::utf8::is_valid(component)) return std::nullopt;
    url += '/';
    for (char c : component) {
      // A negative char would index kHex out of range; as unsigned, byte 0xC3 gives "%C3".
      const auto u = static_cast<unsigned char>(c);
      if (percent_encoded(u)) {
        url += '%';
        url += kHex[u >> 4];
        url += kHex[u & 0xF];
      } else {
        url += c;
      }
    }
  }
  if (parts.empty()) url += '/';
  return url;
}

}  // namespace tavmir_export_timeline::fcp7
