#pragma once

// What the operating system says about itself: the family name ("Linux"), the kernel's
// version as three numbers ("6.1.0" of the release "6.1.0-18-amd64") and the
// distribution's name as edition (PRETTY_NAME of os-release); beside them the processor
// architecture and the IANA name of the time zone, as reports and usage events carry them.
// Each part the system does not report is "Unknown".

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

// The processor architecture from uname's machine: "x86_64", "aarch64", "arm" (arm...),
// "i386" (i386 to i686), "ia64", else "Unknown".
std::string arch_of_machine(std::string_view machine);
// This machine's.
std::string arch();

// The IANA name of the time zone ("Europe/Berlin"): TZ when set (a name, with or without
// the leading ":", or a path into a zoneinfo folder; empty is "UTC"), else the zoneinfo
// file that `localtime` links to. "Unknown" for a TZ that names no zone (a POSIX rule), a
// `localtime` that is no link into a zoneinfo folder, or a name that is not one.
std::string time_zone_of(const char* tz, const std::filesystem::path& localtime);
// This system's: TZ and /etc/localtime.
std::string time_zone();

}  // namespace tavmir_os_info
