// The operating system's name, version and edition from the texts the system gives.

#include "tavmir_os_info/os_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "tavmir_test_support/process.hpp"

namespace os_info_test {

using namespace tavmir_os_info;

// Covers the ways the scan can stop: a suffix after the third number, a fourth number, missing
// parts filled with 0, a dot with no digit behind it, and no leading digit at all.
TEST(OsInfo, TheKernelReleaseGivesThreeNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15.0.1", "5.15.0"}, {"5.15", "5.15.0"},   {"4", "4.0.0"},
      {"6.1.", "6.1.0"},           {"6..1", "6.0.0"},      {"", "Unknown"},      {"-rc1", "Unknown"},
      {"10.20.300+x", "10.20.300"},
  };
  for (const auto& [release, version] : cases) EXPECT_EQ(version_of_release(release), version) << release;
}

// The single-quoted case expects its backslash and n unchanged, while the double-quoted one loses
// its escapes. The commented line must not match, since the key has to open the trimmed line.
TEST(OsInfo, TheEditionIsPrettyName) {
  const std::pair<const char*, const char*> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME='Single quoted \\n'\n", "Single quoted \\n"},
      {"PRETTY_NAME=\"Esc \\\"aped\\\" \\\\ \\$x\"", "Esc \"aped\" \\ $x"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"last\"\n", "last"},
      {"# PRETTY_NAME=\"comment\"\nNAME=x\n", "Unknown"},
      {"PRETTY_NAME=\"\"\n", "Unknown"},
      {"PRETTY_NAME=\"tab\there\"", "tab here"},
      {"", "Unknown"},
  };
  for (const auto& [text, edition] : cases) EXPECT_EQ(edition_of_os_release(text), edition) << text;
}

TEST(OsInfo, TheFirstReadableOsReleaseFileCounts) {
  tavmir_test_support::TempDir dir;
  tavmir_test_support::write_file(dir / "os-release", "PRETTY_NAME=\"Second\"\n");
  // 70000 filler bytes put the file over the 65536 limit, so its valid first line must not be
  // used.
  tavmir_test_support::write_file(dir / "huge", "PRETTY_NAME=\"Huge\"\n" + std::string(70000, '#'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The three candidates before the last each fail in their own way (absent, not a regular file,
  // too large), and read has to get past all of them.
  EXPECT_EQ(read("6.1.0-18-amd64", {dir / "missing", dir / "fifo", dir / "huge", dir / "os-release"}),
            (OsInfo{"Linux", "6.1.0", "Second"}));
  EXPECT_EQ(read("", {dir / "missing"}), (OsInfo{"Linux", "Unknown", "Unknown"}));

  // From here on the real machine is asked, so the version is compared with what uname reports
  // now, and the edition only has to be non-empty.
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const OsInfo here = current();
  EXPECT_EQ(here.name, "Linux");
  EXPECT_EQ(here.version, version_of_release(names.release));
  EXPECT_FALSE(here.edition.empty());
}

TEST(OsInfo, TheArchitectureOfTheMachine) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x86_64"}, {"aarch64", "aarch64"}, {"armv7l", "arm"},    {"arm", "arm"},
      {"i386", "i386"},     {"i686", "i386"},       {"i786", "Unknown"}, {"ia64", "ia64"},
      {"riscv64", "Unknown"}, {"", "Unknown"},       {"X86_64", "Unknown"},
  };
  // The binding arch hides the function of that name inside this loop; the call below the loop
  // reaches the function again.
  for (const auto& [machine, arch] : cases) EXPECT_EQ(arch_of_machine(machine), arch) << machine;
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(arch(), arch_of_machine(names.machine));
}

// The links need no existing targets, because time_zone_of reads only the link's text and never
// opens the zone.
TEST(OsInfo, TheTimeZoneFromTzOrTheLinkOfLocaltime) {
  tavmir_test_support::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", dir / "berlin");
  fs::create_symlink("../usr/share/zoneinfo/posix/America/Argentina/Buenos_Aires", dir / "relative");
  // Contains "zoneinfo/" but what follows is no zone name; the next link names a plausible zone
  // but has no "zoneinfo/" in its path.
  fs::create_symlink("/usr/share/zoneinfo/../../../etc/passwd", dir / "escaping");
  fs::create_symlink("/opt/zones/Europe/Berlin", dir / "elsewhere");
  // A regular file instead of a link, for which read_symlink reports an error.
  tavmir_test_support::write_file(dir / "copied", "TZif2");
  // One row: the TZ value, with nullptr for an unset variable, the name of the link inside dir,
  // and the expected zone. Rows with a TZ value use the good "berlin" link, so a wrong fallback to
  // it would show up as "Europe/Berlin".
  struct Case {
    const char* tz;
    const char* localtime;
    const char* zone;
  } cases[] = {
      {"Asia/Tokyo", "berlin", "Asia/Tokyo"},
      {":Asia/Tokyo", "berlin", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/Etc/GMT+5", "berlin", "Etc/GMT+5"},
      {"", "berlin", "UTC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "berlin", "Unknown"},  // a rule, no zone's name
      {"../etc/passwd", "berlin", "Unknown"},
      {"Europe//Berlin", "berlin", "Unknown"},
      {nullptr, "berlin", "Europe/Berlin"},
      {nullptr, "relative", "America/Argentina/Buenos_Aires"},
      {nullptr, "escaping", "Unknown"},
      {nullptr, "elsewhere", "Unknown"},
      {nullptr, "copied", "Unknown"},
      {nullptr, "missing", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_zone_of(c.tz, dir / c.localtime), c.zone) << (c.tz ? c.tz : "(unset)") << " " << c.localtime;
  }
  // Depends on the machine's own settings, so no particular zone can be expected.
  EXPECT_FALSE(time_zone().empty());
}

}  // namespace os_info_test
