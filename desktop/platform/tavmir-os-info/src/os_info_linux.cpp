#include <sys/utsname.h>

#include <cstdint>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_os_info/os_info.hpp"

namespace tavmir_os_info {

namespace {

constexpr std::uint64_t kMaxOsReleaseBytes = 64 * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A value as a shell reads it: one quoted word (with \" \\ \$ \` escapes inside double
// quotes) or the bare text.
std::string unquote(std::string_view value) {
  value = trim(value);
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
  const char quote = value.front();
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == quote) break;
    if (quote == '"' && c == '\\' && i + 1 < value.size() &&
        (value[i + 1] == '"' || value[i + 1] == '\\' || value[i + 1] == '$' || value[i + 1] == '`')) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string version_of_release(std::string_view release) {
  std::string numbers[3];
  std::size_t i = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t start = i;
    while (i < release.size() && is_digit(release[i])) ++i;
    if (i == start) break;
    numbers[part] = std::string(release.substr(start, i - start));
    if (i >= release.size() || release[i] != '.' || i + 1 >= release.size() || !is_digit(release[i + 1])) break;
    ++i;
  }
  if (numbers[0].empty()) return std::string(kUnknown);
  for (auto& n : numbers) {
    if (n.empty()) n = "0";
  }
  return numbers[0] + "." + numbers[1] + "." + numbers[2];
}

std::string edition_of_os_release(std::string_view text) {
  std::string edition;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with("PRETTY_NAME=")) edition = unquote(line.substr(12));
  }
  edition = tavmir::utf8::to_lossy(edition);
  for (char& c : edition) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return edition.empty() ? std::string(kUnknown) : edition;
}

OsInfo read(std::string_view kernel_release, const std::vector<std::filesystem::path>& os_release_files) {
  OsInfo info{"Linux", version_of_release(kernel_release), std::string(kUnknown)};
  for (const auto& path : os_release_files) {
    try {
      info.edition = edition_of_os_release(tavmir::read_regular_file<std::string>(path, kMaxOsReleaseBytes));
      break;
    } catch (const tavmir::Error&) {
      // Missing, not a file or too large: the next one, else "Unknown".
    }
  }
  return info;
}

OsInfo current() {
  struct utsname names {};
  std::string release;
  if (::uname(&names) == 0) release = names.release;
  return read(release, {"/etc/os-release", "/usr/lib/os-release"});
}

}  // namespace tavmir_os_info
