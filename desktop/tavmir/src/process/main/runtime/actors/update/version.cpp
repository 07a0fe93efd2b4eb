#include "process/main/runtime/actors/update/version.hpp"

#include <algorithm>
#include <cctype>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir::process::main::runtime::actors::update {

namespace {

[[noreturn]] void bad_version(std::string_view text, std::string_view why) {
  throw tavmir::Error::format("Invalid semantic version '{}': {}", tavmir::utf8::cut(text), why);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::uint64_t numeric_part(std::string_view text, std::string_view part, const char* name) {
  if (!all_digits(part)) bad_version(text, std::string(name) + " is not a number");
  if (part.size() > 1 && part.front() == '0') bad_version(text, std::string(name) + " has a leading zero");
  if (part.size() > 19) bad_version(text, std::string(name) + " is too large");
  return std::stoull(std::string(part));
}

std::vector<std::string> identifiers(std::string_view text, std::string_view list, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    auto dot = list.find('.');
    std::string_view id = list.substr(0, dot);
    if (!identifier_chars(id)) bad_version(text, pre_release ? "empty or invalid pre-release identifier"
                                                              : "empty or invalid build identifier");
    if (pre_release && id.size() > 1 && id.front() == '0' && all_digits(id)) {
      bad_version(text, "numeric pre-release identifier has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    list.remove_prefix(dot + 1);
  }
  return out;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros (build identifiers may have them: compare their values).
    auto strip = [](const std::string& s) {
      auto first = s.find_first_not_of('0');
      return first == std::string::npos ? std::string("0") : s.substr(first);
    };
    std::string x = strip(a);
    std::string y = strip(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

SemanticVersion parse_version(std::string_view text) {
  std::string_view rest = text;
  SemanticVersion version;
  auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    version.build = identifiers(text, rest.substr(plus + 1), false);
    rest = rest.substr(0, plus);
  }
  auto hyphen = rest.find('-');
  if (hyphen != std::string_view::npos) {
    version.pre_release = identifiers(text, rest.substr(hyphen + 1), true);
    rest = rest.substr(0, hyphen);
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if (i < 2 && dot == std::string_view::npos) bad_version(text, "expected major.minor.patch");
    if (i == 2 && dot != std::string_view::npos) bad_version(text, "expected major.minor.patch");
    parts[i] = rest.substr(0, dot);
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  version.major = numeric_part(text, parts[0], "major version");
  version.minor = numeric_part(text, parts[1], "minor version");
  version.patch = numeric_part(text, parts[2], "patch version");
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release is above every one with.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (int c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_lists(a.build, b.build);
}

bool is_newer_version(std::string_view current, std::string_view remote) {
  return compare_versions(parse_version(remote), parse_version(current)) > 0;
}

}  // namespace tavmir::process::main::runtime::actors::update
