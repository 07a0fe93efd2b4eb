// The API client against a server of the test's own: each operation's request, the
// session cookie it takes and sends, and what each answer becomes.

#include "api/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_guard.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_test_support/http_server.hpp"

namespace client_test {

using namespace std::chrono_literals;
using tavmir::api::ApiClient;
using tavmir::api::ApiResponse;
using tavmir_test_support::HttpAnswer;
using tavmir_test_support::HttpServer;

// One runtime with two workers serves every test here: the local static is built on the first call
// and reused, so its threads are not started again for each request.
tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "api-test"});
  return r;
}

// Blocks the test's thread until the task ends and hands its result on; a failure inside the task
// comes out as an exception, which `outcome` turns into text. The 30 s limit keeps an unanswered
// request from hanging the test.
template <typename T>
T run(tavmir_async::Task<T> task) {
  return rt().block_on(tavmir_async::timeout(30s, std::move(task)));
}

// Flattens a response to one string, so a table row can state any result as text: status 403 with
// body "forbidden" becomes "Failed 403: forbidden". The two failure alternatives are tested first
// because the last line's `std::get` throws unless the response holds `Ok`.
template <typename T>
std::string describe(const ApiResponse<T>& response) {
  if (std::holds_alternative<typename ApiResponse<T>::Unauthorized>(response.value)) return "Unauthorized";
  if (const auto* failed = std::get_if<typename ApiResponse<T>::Failed>(&response.value)) {
    return "Failed " + std::to_string(failed->status_code) + ": " + failed->message;
  }
  return "Ok " + tavmir_serde::debug_string(std::get<typename ApiResponse<T>::Ok>(response.value).value);
}

enum class Op { Login, Logout, UserMe };

// Runs `op` on a client holding `session`; its outcome, or the error's text.
std::string outcome(ApiClient& client, Op op) {
  try {
    switch (op) {
      case Op::Login:
        // The quote and the backslash in the token make the test depend on JSON escaping:
        // `to"k\en` has to arrive as `"to\"k\\en"`.
        run(client.login_with_token("to\"k\\en"));
        return "ok";
      case Op::Logout:
        run(client.logout());
        return "ok";
      case Op::UserMe:
        return describe(run(client.get_user_me()));
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  // Not reached for the three operations, since each case returns or throws; it gives the function
  // a value on the path after the switch.
  return "";
}

const std::string kName = "uumxvv-qcaea-xvdtwwt";
// 59 characters long, which the row with trailing text relies on: " x" puts the stray character at
// column 61.
const std::string kMe = R"({"id":"u1","email":"a@b.c","picture_url":"https://p/1.png"})";

TEST(ApiClient, OperationsRequestsAndOutcomes) {
  struct Case {
    const char* name;
    Op op;
    // None and an empty string are different states: with none no "Cookie" header is expected,
    // with "" the header is sent with the name, "=" and nothing after it.
    std::optional<std::string> session;  // held before
    HttpAnswer answer;
    std::string outcome;
    std::optional<std::string> session_after;
    std::optional<std::string> cookie_sent;  // none: no "Cookie" header at all
    std::string base_suffix = "";
  };
  auto cookie = [](std::string value) { return HttpAnswer{200, {{"Set-Cookie", std::move(value)}}, ""}; };
  // Takes the answer by value, so the status is changed on a copy and the headers stay as `cookie`
  // built them.
  auto with_status = [](HttpAnswer a, unsigned status) {
    a.status = status;
    return a;
  };
  // The sign-in rows fix how the session is taken: only from the first "Set-Cookie" header, from
  // after the name and "=" up to ";" or a further occurrence of the name, so "=a" followed by the
  // name and "=b" gives "a". A refused sign-in keeps the old session even when the answer carries
  // a cookie. Sign-out drops the session whatever status is answered, 500 included, while a 401 on
  // the user request leaves it in place.
  const std::vector<Case> cases = {
      {"sign-in", Op::Login, std::nullopt, cookie(kName + "=abc; Path=/; HttpOnly"), "ok", "abc", std::nullopt},
      {"sign-in answered 201", Op::Login, "old", with_status(cookie(kName + "=new"), 201), "ok", "new", kName + "=old"},
      {"sign-in answered 204", Op::Login, std::nullopt, with_status(cookie(kName + "=n"), 204), "ok", "n", std::nullopt},
      {"sign-in refused with a cookie", Op::Login, "old", with_status(cookie(kName + "=new"), 400),
       "Failed to login with token", "old", kName + "=old"},
      {"another cookie first", Op::Login, std::nullopt, cookie("theme=dark; " + kName + "=v2; Secure"), "ok", "v2",
       std::nullopt},
      {"a further occurrence ends the value", Op::Login, std::nullopt, cookie(kName + "=a" + kName + "=b"), "ok", "a",
       std::nullopt},
      {"empty value", Op::Login, std::nullopt, cookie(kName + "=;Path=/"), "ok", "", std::nullopt},
      {"only in the second Set-Cookie", Op::Login, std::nullopt,
       HttpAnswer{200, {{"Set-Cookie", "theme=dark"}, {"Set-Cookie", kName + "=late"}}, ""}, "No session cookie found",
       std::nullopt, std::nullopt},
      {"no Set-Cookie", Op::Login, std::nullopt, HttpAnswer{200, {}, ""}, "No session cookie found", std::nullopt,
       std::nullopt},
      {"not visible ASCII", Op::Login, std::nullopt, cookie(kName + "=caf\xC3\xA9"), "No session cookie found",
       std::nullopt, std::nullopt},
      {"sign-out", Op::Logout, "s", HttpAnswer{200, {}, ""}, "ok", std::nullopt, kName + "=s"},
      {"sign-out answered 401", Op::Logout, "s", HttpAnswer{401, {}, ""}, "ok", std::nullopt, kName + "=s"},
      {"sign-out answered 404", Op::Logout, "s", HttpAnswer{404, {}, ""}, "ok", std::nullopt, kName + "=s"},
      {"sign-out answered 500", Op::Logout, "s", HttpAnswer{500, {}, "oops"}, "ok", std::nullopt, kName + "=s"},
      {"user", Op::UserMe, "s", HttpAnswer{200, {}, kMe},
       R"(Ok UserMeResponse { id: "u1", email: "a@b.c", picture_url: Some("https://p/1.png") })", "s", kName + "=s"},
      {"user without a picture, other keys", Op::UserMe, "", HttpAnswer{200, {}, R"({"extra":[1,{"x":2}],"id":"u","email":"e","picture_url":null})"},
       R"(Ok UserMeResponse { id: "u", email: "e", picture_url: None })", "", kName + "="},
      {"user answered 401", Op::UserMe, "s", HttpAnswer{401, {}, "who?"}, "Unauthorized", "s", kName + "=s"},
      {"user answered 403", Op::UserMe, "s", HttpAnswer{403, {}, "forbidden"}, "Failed 403: forbidden", "s", kName + "=s"},
      {"user answered 500", Op::UserMe, std::nullopt, HttpAnswer{500, {}, "down"}, "Failed 500: down", std::nullopt,
       std::nullopt},
      {"user without email", Op::UserMe, "s", HttpAnswer{200, {}, R"({"id":"u"})"},
       "missing field `email` at line 1 column 10", "s", kName + "=s"},
      {"user with trailing text", Op::UserMe, "s", HttpAnswer{200, {}, kMe + " x"},
       "trailing characters at line 1 column 61", "s", kName + "=s"},
      {"a base URL ending in /", Op::UserMe, std::nullopt, HttpAnswer{401, {}, ""}, "Unauthorized", std::nullopt,
       std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps the request count and the registered answers of one row
    // out of the next.
    HttpServer server;
    const char* path = c.op == Op::Login ? "/auth/token-login" : c.op == Op::Logout ? "/auth/logout" : "/protected/user/me";
    server.on(c.op == Op::UserMe ? "GET" : "POST", c.base_suffix + path, c.answer);
    EnvGuard env;
    // Set before the client is constructed, which takes its base URL from this variable; the check
    // below expects the text unchanged, a final "/" included.
    env.set("TAVMIR_API_BASE_URL", server.url() + c.base_suffix);
    ApiClient client(c.session);
    EXPECT_EQ(client.base_url(), server.url() + c.base_suffix);
    EXPECT_EQ(outcome(client, c.op), c.outcome);
    EXPECT_EQ(client.session(), c.session_after);

    auto requests = server.requests();
    // One request per operation, so error statuses are not retried. It also guards the index
    // below; being an ASSERT, a failure here ends the whole table, not just this row.
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    // The path is appended to the base URL without merging slashes: with the suffix "/" the target
    // is "//protected/user/me".
    EXPECT_EQ(sent.target, c.base_suffix + path);
    EXPECT_EQ(sent.count("Cookie"), c.cookie_sent ? 1u : 0u);
    // The count above is only an EXPECT, so the test goes on after a missing header; the pointer
    // is checked here before it is read.
    if (c.cookie_sent && sent.header("Cookie")) {
      EXPECT_EQ(*sent.header("Cookie"), *c.cookie_sent);
    }
    if (c.op == Op::Login) {
      EXPECT_EQ(sent.body, R"({"token":"to\"k\\en"})");
      ASSERT_NE(sent.header("Content-Type"), nullptr);
      EXPECT_EQ(*sent.header("Content-Type"), "application/json");
    } else {
      // Sign-out is a POST too, yet it carries neither a body nor a content type, like the GET for
      // the user.
      EXPECT_EQ(sent.body, "");
      EXPECT_EQ(sent.header("Content-Type"), nullptr);
    }
  }
}

// Complements the sign-out rows of the table: any HTTP answer there clears the session, but when
// no answer arrives at all the client still holds it, for sign-out as well as for sign-in.
TEST(ApiClient, TransportFailuresKeepTheSession) {
  EnvGuard env;
  // Nothing listens on port 1 of the loopback interface.
  env.set("TAVMIR_API_BASE_URL", "http://127.0.0.1:1");
  ApiClient client("kept");
  EXPECT_NE(outcome(client, Op::Logout), "ok");
  EXPECT_EQ(client.session(), "kept");
  // The error's text has to name the host that could not be reached.
  EXPECT_NE(outcome(client, Op::Login).find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(client.session(), "kept");

  // The connection is accepted here but the TLS handshake has to fail on the server's certificate,
  // and the message must say so.
  HttpServer tls(HttpServer::Config{.tls = true});
  env.set("TAVMIR_API_BASE_URL", tls.url());
  ApiClient secure("kept");
  const std::string failure = outcome(secure, Op::UserMe);
  EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
  EXPECT_EQ(secure.session(), "kept");
}

TEST(ApiClient, FeedbackReportsAndTheSessionOnARedirect) {
  // Started first because its port goes into the "Location" header that the other server answers
  // with.
  HttpServer elsewhere;
  elsewhere.on("GET", "/me", HttpAnswer{200, {}, kMe});
  HttpServer server;
  server.on("POST", "/feedback/report", HttpAnswer{200, {}, R"({"reportId":"r1","attachmentUploadUrl":null})"});
  server.on("GET", "/protected/user/me",
            HttpAnswer{307, {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/me"}}, ""});
  EnvGuard env;
  env.set("TAVMIR_API_BASE_URL", server.url());
  ApiClient client("s3cret");

  // The missing e-mail address is expected as an explicit null and the type as lower-case "bug",
  // with the keys in exactly this order, as the body is compared as text.
  tavmir::api::FeedbackReportRequest report{std::nullopt, tavmir::api::FeedbackReportType::Bug, 2, "app", "d", true};
  EXPECT_EQ(describe(run(client.send_feedback_report(report))),
            R"(Ok FeedbackReportResponse { report_id: "r1", attachment_upload_url: None })");
  EXPECT_EQ(server.requests().at(0).body,
            R"({"email":null,"type":"bug","severity":2,"context":"app","description":"d","hasAttachment":true})");
  EXPECT_EQ(*server.requests().at(0).header("Cookie"), kName + "=s3cret");

  // "Ok " shows that the 307 was followed and the second server's body parsed; the session cookie
  // must not travel along to that other host and port.
  EXPECT_EQ(outcome(client, Op::UserMe).substr(0, 3), "Ok ");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("Cookie"), nullptr);
  // The debug text shows that a session is held but not its value, so printing a client does not
  // reveal it.
  EXPECT_EQ(tavmir_serde::debug_string(client),
            "ApiClient { base_url: \"" + server.url() + "\", session: Some(<hidden>) }");
}

}  // namespace client_test
