/*
 * Turns what uname, the TZ variable, the /etc/localtime link and the os-release files give into
 * short strings for the system's version, edition, architecture and time zone. The parsing
 * functions work on text passed in, while arch, time_zone and current fetch the live values and
 * hand them on, so the parsing can be tested with made-up input. Nothing read from the system is
 * passed through unchecked: what does not parse becomes kUnknown.
 */
#include <sys/utsname.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_os_info/os_info.hpp"

namespace tavmir_os_info {

namespace {

// Upper bound handed to read_regular_file; a larger os-release file raises an error there, and
// read goes on to its next candidate.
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
    // The closing quote ends the value, so text after it on the line is dropped; a value that
    // lacks one is taken up to its end.
    if (c == quote) break;
    // Inside single quotes a backslash is an ordinary character, and inside double quotes one
    // before any other character, as in \n, stays in the output.
    if (quote == '"' && c == '\\' && i + 1 < value.size() &&
        (value[i + 1] == '"' || value[i + 1] == '\\' || value[i + 1] == '$' || value[i + 1] == '`')) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

// A zone's name as the time-zone database spells it: words of letters, digits, "_", "-"
// and "+" joined by "/", starting with a letter.
bool is_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!((name.front() >= 'A' && name.front() <= 'Z') || (name.front() >= 'a' && name.front() <= 'z'))) return false;
  // Starting as if after a slash lets one test catch empty words: "Europe//Berlin" fails at the
  // second slash, and "Europe/" fails at the final return.
  char previous = '/';
  for (char c : name) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-' || c == '+';
    if (!word && c != '/') return false;
    if (c == '/' && previous == '/') return false;
    previous = c;
  }
  return previous != '/';
}

// The zone of a path into a zoneinfo folder ("/usr/share/zoneinfo/posix/Europe/Berlin").
std::string zone_of_path(std::string_view path) {
  constexpr std::string_view kFolder = "zoneinfo/";
  // Only the text of the path is searched, so relative link targets work too, and the last
  // "zoneinfo/" counts. What follows must still pass is_zone_name, which turns
  // "../../../etc/passwd" away at its first dot.
  const auto at = path.rfind(kFolder);
  if (at == std::string_view::npos) return std::string(kUnknown);
  std::string_view zone = path.substr(at + kFolder.size());
  for (std::string_view variant : {"posix/", "right/"}) {
    if (zone.starts_with(variant)) zone.remove_prefix(variant.size());
  }
  return is_zone_name(zone) ? std::string(zone) : std::string(kUnknown);
}

}  // namespace

std::string arch_of_machine(std::string_view machine) {
  if (machine == "x86_64" || machine == "aarch64" || machine == "ia64") return std::string(machine);
  if (machine.starts_with("arm")) return "arm";
  // The length is tested first, so the indexing stays in range; i386 to i686 match, i786 does not.
  if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' && machine.substr(2) == "86") {
    return "i386";
  }
  return std::string(kUnknown);
}

std::string arch() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::string(kUnknown);
  return arch_of_machine(names.machine);
}

std::string time_zone_of(const char* tz, const std::filesystem::path& localtime) {
  // A TZ that is set decides alone: even when it names no zone, the answer is kUnknown and the
  // localtime link is not consulted.
  if (tz != nullptr) {
    std::string_view value(tz);
    if (value.empty()) return "UTC";
    if (value.front() == ':') value.remove_prefix(1);
    if (value.starts_with("/")) return zone_of_path(value);
    return is_zone_name(value) ? std::string(value) : std::string(kUnknown);
  }
  std::error_code ec;
  // Fails for a regular file as well as a missing one, so a copied zone file gives kUnknown.
  const std::filesystem::path target = std::filesystem::read_symlink(localtime, ec);
  if (ec) return std::string(kUnknown);
  return zone_of_path(target.native());
}

std::string time_zone() { return time_zone_of(std::getenv("TZ"), "/etc/localtime"); }

std::string version_of_release(std::string_view release) {
  std::string numbers[3];
  std::size_t i = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t start = i;
    while (i < release.size() && is_digit(release[i])) ++i;
    if (i == start) break;
    numbers[part] = std::string(release.substr(start, i - start));
    // Looks past the dot before stepping over it, so a later part is entered only at a digit:
    // "6.1." stops after 1 and becomes "6.1.0", "6..1" becomes "6.0.0".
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
    // Runs on through the whole text so that the last assignment wins, even an empty one; 12 is
    // the length of "PRETTY_NAME=".
    if (line.starts_with("PRETTY_NAME=")) edition = unquote(line.substr(12));
  }
  edition = tavmir::utf8::to_lossy(edition);
  for (char& c : edition) {
    // The cast keeps bytes of multi-byte UTF-8 characters, negative where char is signed, from
    // being taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return edition.empty() ? std::string(kUnknown) : edition;
}

OsInfo read(std::string_view kernel_release, const std::vector<std::filesystem::path>& os_release_files) {
  OsInfo info{"Linux", version_of_release(kernel_release), std::string(kUnknown)};
  for (const auto& path : os_release_files) {
    try {
      info.edition = edition_of_os_release(tavmir::read_regular_file<std::string>(path, kMaxOsReleaseBytes));
      // The first file that can be read settles the edition, even if it has no PRETTY_NAME.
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
  // If uname fails, release stays empty and the version comes out as kUnknown.
  if (::uname(&names) == 0) release = names.release;
  return read(release, {"/etc/os-release", "/usr/lib/os-release"});
}

}  // namespace tavmir_os_info
