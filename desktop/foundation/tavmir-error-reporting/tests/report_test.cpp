// The DSN, the filter of reports and the wire form of a report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavmir_base/error.hpp"
#include "tavmir_error_reporting/dsn.hpp"
#include "tavmir_error_reporting/filters.hpp"
#include "tavmir_error_reporting/report.hpp"
#include "tavmir_test_log/capture.hpp"

namespace report_test {

using namespace tavmir_error_reporting;

const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(Dsn, TheKeyAndTheAddressOfReports) {
  EXPECT_EQ(parse_dsn("https://" + kKey + "@reports.example/1234567890123456"),
            (Dsn{kKey, "https://reports.example/1234567890123456"}));
  EXPECT_EQ(parse_dsn("http://" + kKey + "@127.0.0.1:8080/42"), (Dsn{kKey, "http://127.0.0.1:8080/42"}));
  // The exact text is compared, so a row passes only if the intended check refused it. The
  // mixed-case key, for example, has the right length of 32 and fails on its upper-case letters
  // alone.
  const std::pair<std::string, const char*> refused[] = {
      {"http://" + kKey + "@reports.example/42", "invalid DSN: plain http is only for a loopback address"},
      {"ftp://" + kKey + "@reports.example/42", "invalid DSN: not an https address"},
      {"https://reports.example/42", "invalid DSN: no public key"},
      {"https://" + kKey + ":secret@reports.example/42", "invalid DSN: it holds a password"},
      {"https://0123456789ABCDEF0123456789abcdef@reports.example/42",
       "invalid DSN: the public key is not 32 lower-case hexadecimal digits"},
      {"https://" + kKey + "@reports.example", "invalid DSN: no project id"},
      {"https://" + kKey + "@reports.example/42?x=1", "invalid DSN: the project id is not decimal"},
      {"https://" + kKey + "@reports.example/a/42", "invalid DSN: the project id is not decimal"},
      {"https://" + kKey + "@rep orts.example/42", "invalid DSN: bad host"},
  };
  for (const auto& [text, why] : refused) {
    try {
      parse_dsn(text);
      // Reached only when parse_dsn accepts a text that it should refuse.
      ADD_FAILURE() << text;
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(std::string(e.what()), why) << text;
    }
  }
}

// Builds just what the filter looks at. Without a service the tag is left out altogether, which
// differs from an empty tag.
Report report_of(std::optional<std::string> service, std::vector<std::optional<std::string>> values) {
  Report report;
  if (service) report.tags["service"] = *service;
  for (auto& value : values) report.exceptions.push_back(ExceptionEntry{"Error", std::move(value), std::nullopt});
  return report;
}

// Both conditions must hold: the service is exactly "playback", and some value contains "channel
// disconnected". The rows with a capital letter, a double space or an underscore show that the
// text is matched literally; a match anywhere in the chain is enough.
TEST(BeforeSend, ADisconnectedPlaybackChannelIsDiscardedOnlyInThePlaybackService) {
  using V = std::vector<std::optional<std::string>>;
  struct Case {
    std::optional<std::string> service;
    V values;
    bool discarded;
  } cases[] = {
      {"playback", V{"channel disconnected"}, true},
      {"playback", V{"receiving frames: channel disconnected", "render loop"}, true},  // innermost
      {"playback", V{"io", "failed: channel disconnected!"}, true},                    // outermost
      {"playback", V{std::nullopt, "channel disconnected"}, true},                     // no value: skipped
      {"main", V{"channel disconnected"}, false},
      {"player", V{"channel disconnected"}, false},
      {"Playback", V{"channel disconnected"}, false},
      {std::nullopt, V{"channel disconnected"}, false},
      {"playback", V{"Channel disconnected"}, false},
      {"playback", V{"channel  disconnected"}, false},
      {"playback", V{"channel_disconnected"}, false},
      {"playback", V{}, false},
  };
  for (const auto& c : cases) {
    tavmir_test_log::Capture log;
    Report report = report_of(c.service, c.values);
    report.extra["message"] = "kept as it is";
    // The filter takes its report by value, so `report` stays intact here for the comparisons
    // below.
    auto kept = filters::before_send(report);
    EXPECT_EQ(!kept, c.discarded) << c.service.value_or("(none)");
    // A report that is kept must come back unchanged, not merely be present.
    if (kept) {
      EXPECT_EQ(kept->tags, report.tags);
      EXPECT_EQ(kept->extra, report.extra);
      EXPECT_EQ(kept->exceptions.size(), report.exceptions.size());
    }
    std::vector<std::string> warned;
    for (const auto& line : log.records()) {
      // Narrowed to warnings of the filter's own target. A discard must log exactly one, and a
      // kept report none.
      if (line.target == "tavmir_error_reporting::filters" && line.level == tavmir_log::Level::Warn) {
        warned.push_back(line.message);
      }
    }
    EXPECT_EQ(warned, c.discarded ? std::vector<std::string>{"Discarding error: playback channel disconnected"}
                                  : std::vector<std::string>{});
  }
}

// Fills every field by hand and reads the JSON back with another library, so the names and formats
// are checked independently of the writer.
TEST(Report, TheWireForm) {
  Report report;
  report.id = "00112233445566778899aabbccddeeff";
  // 1714564800 s after the epoch is 12:00:00 UTC on 1 May 2024. The 7 µs check that the fraction
  // is padded to six digits.
  report.time = std::chrono::system_clock::time_point{} + std::chrono::seconds(1714564800) + std::chrono::microseconds(7);
  report.level = ReportLevel::Fatal;
  report.release = "0.9.2";
  report.server_name = "client";
  report.tags = {{"service", "screen-picker"}, {"timezone", "UTC"}};
  report.extra = {{"message", "error while handling command"}};
  // The text has 9004 bytes and the limit is 8 * 1024 = 8192, so the end of the x's and "tail" are
  // cut off. The second crumb has no message and must give null.
  report.breadcrumbs = {{report.time, "log", std::string(9000, 'x') + "tail", BreadcrumbLevel::Warning},
                        {report.time, "log", std::nullopt, BreadcrumbLevel::Error}};
  // The byte 0xff is not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD; the parser
  // below would refuse the raw byte.
  report.exceptions = {{"Error", "inner \xff", std::nullopt}, {"panic", "outer", "0: main"}};
  report.os = {"Linux", "6.1.0", "Debian GNU/Linux 12 (bookworm)"};
  report.modules = {{"/usr/bin/tavmir", 0x5555}};
  auto json = nlohmann::json::parse(to_json(report));
  EXPECT_EQ(json.at("id"), report.id);
  EXPECT_EQ(json.at("time"), "2024-05-01T12:00:00.000007Z");
  EXPECT_EQ(json.at("level"), "fatal");
  EXPECT_EQ(json.at("release"), "0.9.2");
  EXPECT_EQ(json.at("server_name"), "client");
  EXPECT_EQ(json.at("tags"), (nlohmann::json{{"service", "screen-picker"}, {"timezone", "UTC"}}));
  EXPECT_EQ(json.at("extra"), (nlohmann::json{{"message", "error while handling command"}}));
  ASSERT_EQ(json.at("breadcrumbs").size(), 2u);
  EXPECT_EQ(json.at("breadcrumbs")[0].at("message"), std::string(8192, 'x'));  // cut to 8 KiB
  EXPECT_EQ(json.at("breadcrumbs")[0].at("level"), "warning");
  EXPECT_EQ(json.at("breadcrumbs")[0].at("type"), "log");
  EXPECT_TRUE(json.at("breadcrumbs")[1].at("message").is_null());
  EXPECT_EQ(json.at("breadcrumbs")[1].at("level"), "error");
  EXPECT_EQ(json.at("exceptions")[0].at("value"), "inner \xef\xbf\xbd");
  EXPECT_TRUE(json.at("exceptions")[0].at("backtrace").is_null());
  EXPECT_EQ(json.at("exceptions")[1].at("type"), "panic");
  EXPECT_EQ(json.at("exceptions")[1].at("backtrace"), "0: main");
  EXPECT_EQ(json.at("os"), (nlohmann::json{{"name", "Linux"}, {"version", "6.1.0"},
                                           {"edition", "Debian GNU/Linux 12 (bookworm)"}}));
  EXPECT_EQ(json.at("modules"), (nlohmann::json::array({{{"path", "/usr/bin/tavmir"}, {"base", "0x5555"}}})));

  // Runs on the live test process and not on the report above. The list must start with the
  // executable under its real path, although the loader gives that entry no name.
  auto modules = loaded_modules();
  ASSERT_FALSE(modules.empty());
  EXPECT_EQ(modules.front().path, std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace report_test
