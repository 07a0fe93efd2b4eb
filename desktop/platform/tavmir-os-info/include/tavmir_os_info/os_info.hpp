#pragma once

// What the operating system says about itself: the family name ("Linux"), the kernel's
// version as three numbers ("6.1.0" of the release "6.1.0-18-amd64") and the
// distribution's name as edition (PRETTY_NAME of os-release). Each part the system does
// not report is "Unknown".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavmir_os_info {

inline constexpr std::string_view kUnknown = "Unknown";

struct OsInfo {
  std::string name;
  std::string version;
  std::string edition;

  bool operator==(const OsInfo&) const = default;
};

// This machine's: uname(2), then /etc/os-release or else /usr/lib/os-release.
OsInfo current();

// The same from the kernel release and the os-release files given, the first readable one
// counting. Files are read only when regular and at most 64 KiB long.
OsInfo read(std::string_view kernel_release, const std::vector<std::filesystem::path>& os_release_files);

// The first three numbers of a kernel release joined by "." (missing ones are 0), or
// "Unknown" when it starts with none.
std::string version_of_release(std::string_view release);

// PRETTY_NAME of an os-release text (its last assignment, quotes and escapes removed), or
// "Unknown" when it has none or it is empty.
std::string edition_of_os_release(std::string_view text);

}  // namespace tavmir_os_info
