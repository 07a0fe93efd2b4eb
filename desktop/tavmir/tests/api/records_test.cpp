// The web service's records: the bytes of the request bodies and the forms of the answers
// that are read or refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavmir_api_model/records.hpp"
#include "tavmir_serde/json.hpp"

namespace records_test {

using namespace tavmir::api;

// Folds both ends of a parse into one string: the debug form of the record when `text` is
// accepted, or "error: " and the exception's message when it is refused. The tables below can
// therefore hold accepted and refused inputs in the same column.
template <typename T>
std::string read(const std::string& text) {
  try {
    return tavmir_serde::debug_string(tavmir_serde::json_reader::from_slice<T>(text));
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(ApiRecords, RequestBodiesAreCompactAndInDeclarationOrder) {
  struct Case {
    FeedbackReportRequest report;
    std::string json;
  };
  // The raw strings hold the JSON as it is sent, so `\n` there is a backslash and an n, while in
  // the record's ordinary literal it is one newline. An absent email must be written as null, not
  // left out, and a severity of -7 passes through unclamped.
  const std::vector<Case> cases = {
      {{std::nullopt, FeedbackReportType::Bug, 2, "c", "d", false},
       R"({"email":null,"type":"bug","severity":2,"context":"c","description":"d","hasAttachment":false})"},
      {{"me@example.org", FeedbackReportType::Idea, 0, "app", "line\n\"quoted\" \\", true},
       R"({"email":"me@example.org","type":"idea","severity":0,"context":"app","description":"line\n\"quoted\" \\","hasAttachment":true})"},
      {{std::nullopt, FeedbackReportType::Bug, -7, "", "", true},
       R"({"email":null,"type":"bug","severity":-7,"context":"","description":"","hasAttachment":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavmir_serde::to_text(c.report), c.json);
  EXPECT_EQ(tavmir_serde::to_text(TokenLoginRequest{"a\"b\\c"}), R"({"token":"a\"b\\c"})");
  // The token never shows in a log line.
  EXPECT_EQ(tavmir_serde::debug_string(TokenLoginRequest{"s3cret"}), "TokenLoginRequest { token: <hidden> }");
}

TEST(ApiRecords, AnswersAreReadInTheirAcceptedForms) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Columns count from 1 and show where reading stopped. `{"alpha":"1","beta":"2"}` has 24
  // characters, so the missing `stable` is reported at the closing brace; in the four-element
  // array column 14 is the quote that opens "4". The array form goes by position (alpha, beta,
  // stable), while the keys of an object may come in another order.
  const std::vector<Case> versions = {
      {R"({"stable":"3","beta":"2","alpha":"1","nightly":{"x":[1]}})",
       R"(VersionInfo { alpha: "1", beta: "2", stable: "3" })"},
      {R"(["1","2","3"])", R"(VersionInfo { alpha: "1", beta: "2", stable: "3" })"},
      {R"({"alpha":"1","beta":"2"})", "error: missing field `stable` at line 1 column 24"},
      {R"({})", "error: missing field `alpha` at line 1 column 2"},
      {R"(["1","2"])", "error: invalid length 2, expected struct VersionInfo with 3 elements at line 1 column 9"},
      {R"(["1","2","3","4"])", "error: trailing characters at line 1 column 14"},
      {R"(["1","2","3",])", "error: trailing comma at line 1 column 14"},
      {R"({"alpha":"1","alpha":"2","beta":"","stable":""})", "error: duplicate field `alpha` at line 1 column 20"},
      {R"({"alpha":null,"beta":"2","stable":"3"})", "error: invalid type: null, expected a string at line 1 column 13"},
      {R"("1.0")", "error: invalid type: string \"1.0\", expected struct VersionInfo at line 1 column 5"},
  };
  for (const auto& c : versions) EXPECT_EQ(read<VersionInfo>(c.text), c.outcome) << c.text;

  // The object form may leave out the URL or give null, both read as None, but the array form
  // needs both elements: `["r",null]` is accepted and `["r"]` refused. `report_id` is skipped as
  // an unknown key, which leaves `reportId` missing.
  const std::vector<Case> reports = {
      {R"({"reportId":"r"})", R"(FeedbackReportResponse { report_id: "r", attachment_upload_url: None })"},
      {R"({"reportId":"r","attachmentUploadUrl":null})",
       R"(FeedbackReportResponse { report_id: "r", attachment_upload_url: None })"},
      {R"({"reportId":"r","attachmentUploadUrl":"https://u/x?sig=1"})",
       R"(FeedbackReportResponse { report_id: "r", attachment_upload_url: Some("https://u/x?sig=1") })"},
      {R"(["r",null])", R"(FeedbackReportResponse { report_id: "r", attachment_upload_url: None })"},
      {R"({"report_id":"r"})", "error: missing field `reportId` at line 1 column 17"},
      {R"(["r"])", "error: invalid length 1, expected struct FeedbackReportResponse with 2 elements at line 1 column 5"},
      {R"({"reportId":7})", "error: invalid type: integer `7`, expected a string at line 1 column 13"},
  };
  for (const auto& c : reports) EXPECT_EQ(read<FeedbackReportResponse>(c.text), c.outcome) << c.text;

  // Keys match by case, so `Email` does not fill `email`. In the deep case `{"extra":` takes 9
  // columns, so column 136 is the 127th `[`; with the enclosing object that is the 128th open
  // level, where reading stops.
  const std::vector<Case> users = {
      {R"({"id":"u","email":"e"})", R"(UserMeResponse { id: "u", email: "e", picture_url: None })"},
      {R"({"id":7,"email":"e"})", "error: invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"u","Email":"e"})", "error: missing field `email` at line 1 column 22"},
      {R"({"id":"u","email":"e"} {})", "error: trailing characters at line 1 column 24"},
      // A deep value under a key the record does not know is skipped within the same bound.
      {R"({"extra":)" + std::string(200, '[') + std::string(200, ']') + R"(,"id":"u","email":"e"})",
       "error: recursion limit exceeded at line 1 column 136"},
  };
  for (const auto& c : users) EXPECT_EQ(read<UserMeResponse>(c.text), c.outcome) << c.text;
}

}  // namespace records_test
