#pragma once

// The client of the maker's web API: the token sign-in and the sign-out, the signed-in
// user, and feedback reports. One client serves one piece of work and is owned by it; it
// holds nothing but the session, stores nothing and never retries. Every request goes to
// the base URL followed by its path and carries the session cookie while the client holds
// a session (the HTTP client keeps that header from other hosts on a redirect).
//
// Failures of the HTTP client (connection, TLS, the time bounds, a body that cannot be
// read or decoded) are thrown as tavmir_http::Error with its own text; the client's own as
// tavmir::Error. A 401 and any other non-2xx status are answers, not errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavmir_api_model/records.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_http/client.hpp"
#include "tavmir_serde/debug.hpp"

namespace tavmir::api {

// The session cookie's name; its value is opaque.
inline constexpr std::string_view kSessionCookie = "uumxvv-qcaea-xvdtwwt";

// The outcome of a call whose 2xx answer is a JSON document.
template <typename T>
struct ApiResponse {
  struct Ok {
    T value;
  };
  struct Unauthorized {};
  struct Failed {
    std::uint16_t status_code = 0;
    std::string message;  // the answer's body as text (its first 64 KiB)
  };
  std::variant<Ok, Unauthorized, Failed> value;
};

class ApiClient {
 public:
  // A client of the base URL as `api_base_url()` gives it now, holding `session`.
  explicit ApiClient(std::optional<std::string> session = std::nullopt, tavmir_http::Options http = {});

  // POST "/auth/token-login": on a 2xx answer the session becomes the value of the session
  // cookie in the answer's first "Set-Cookie" header. Throws "Failed to login with token"
  // for another status and "No session cookie found" without one; the session is then
  // unchanged.
  tavmir_async::Task<void> login_with_token(std::string token);
  // POST "/auth/logout": whatever the status, the session is gone afterwards. Only a
  // transport failure throws, and the session is then kept.
  tavmir_async::Task<void> logout();
  // GET "/protected/user/me".
  tavmir_async::Task<ApiResponse<UserMeResponse>> get_user_me();
  // POST "/feedback/report".
  tavmir_async::Task<ApiResponse<FeedbackReportResponse>> send_feedback_report(FeedbackReportRequest report);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& session() const { return session_; }
  const tavmir_http::Client& http() const { return http_; }

 private:
  tavmir_async::Task<tavmir_http::Response> request(tavmir_http::Method method, std::string_view path,
                                                    std::optional<std::string> body, tavmir_http::BodyLimits limits);
  template <typename T>
  tavmir_async::Task<ApiResponse<T>> json_call(tavmir_http::Method method, std::string_view path,
                                               std::optional<std::string> body);

  std::string base_url_;
  std::optional<std::string> session_;
  tavmir_http::Client http_;
};

// The session value that a "Set-Cookie" header value carries: the text after the first
// "uumxvv-qcaea-xvdtwwt=", up to the first ";", a further "uumxvv-qcaea-xvdtwwt=" or the
// end (it may be empty). None when the value is not visible ASCII or has no such cookie.
std::optional<std::string> session_from_set_cookie(std::string_view value);

}  // namespace tavmir::api

// The debug form shows the base URL and whether there is a session, never its value.
template <>
struct tavmir_serde::Debug<tavmir::api::ApiClient> {
  static void fmt(std::string& out, const tavmir::api::ApiClient& client);
};
