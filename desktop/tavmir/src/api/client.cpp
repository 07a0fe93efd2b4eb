#include "api/client.hpp"

#include <utility>

#include "api/urls.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir::api {

namespace {

using tavmir_http::Method;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

template <typename T>
T decode(const std::string& body) {
  try {
    return tavmir_serde::json_reader::from_slice<T>(body);
  } catch (const std::exception& e) {
    throw tavmir_http::Error(tavmir_http::ErrorKind::Decode, e.what());
  }
}

}  // namespace

std::optional<std::string> session_from_set_cookie(std::string_view value) {
  if (!is_visible_ascii(value)) return std::nullopt;
  const std::string prefix = std::string(kSessionCookie) + "=";
  const auto at = value.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + prefix.size());
  rest = rest.substr(0, std::min(rest.find(';'), rest.find(prefix)));
  return std::string(rest);
}

ApiClient::ApiClient(std::optional<std::string> session, tavmir_http::Options http)
    : base_url_(api_base_url()), session_(std::move(session)), http_(std::move(http)) {}

tavmir_async::Task<tavmir_http::Response> ApiClient::request(Method method, std::string_view path,
                                                             std::optional<std::string> body,
                                                             tavmir_http::BodyLimits limits) {
  tavmir_http::Request request;
  request.method = method;
  request.url = base_url_ + std::string(path);
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
  }
  if (session_) request.headers.push_back({"Cookie", std::string(kSessionCookie) + "=" + *session_});
  co_return co_await http_.send(std::move(request), limits);
}

template <typename T>
tavmir_async::Task<ApiResponse<T>> ApiClient::json_call(Method method, std::string_view path,
                                                        std::optional<std::string> body) {
  const tavmir_http::BodyLimits limits;
  tavmir_http::Response answer = co_await request(method, path, std::move(body), limits);
  if (is_success(answer.status)) co_return ApiResponse<T>{typename ApiResponse<T>::Ok{decode<T>(answer.body)}};
  if (answer.status == 401) co_return ApiResponse<T>{typename ApiResponse<T>::Unauthorized{}};
  co_return ApiResponse<T>{
      typename ApiResponse<T>::Failed{answer.status, tavmir::utf8::to_lossy(answer.body)}};
}

tavmir_async::Task<void> ApiClient::login_with_token(std::string token) {
  const TokenLoginRequest login{std::move(token)};
  std::string body = tavmir_serde::to_text(login);
  const auto unread = tavmir_http::BodyLimits::none();
  tavmir_http::Response answer = co_await request(Method::Post, "/auth/token-login", std::move(body), unread);
  if (!is_success(answer.status)) throw tavmir::Error("Failed to login with token");
  const tavmir_http::Header* cookie = answer.header("Set-Cookie");
  std::optional<std::string> session = cookie ? session_from_set_cookie(cookie->value) : std::nullopt;
  if (!session) throw tavmir::Error("No session cookie found");
  session_ = std::move(session);
}

tavmir_async::Task<void> ApiClient::logout() {
  const auto unread = tavmir_http::BodyLimits::none();
  co_await request(Method::Post, "/auth/logout", std::nullopt, unread);
  session_.reset();
}

tavmir_async::Task<ApiResponse<UserMeResponse>> ApiClient::get_user_me() {
  co_return co_await json_call<UserMeResponse>(Method::Get, "/protected/user/me", std::nullopt);
}

tavmir_async::Task<ApiResponse<FeedbackReportResponse>> ApiClient::send_feedback_report(FeedbackReportRequest report) {
  std::string body = tavmir_serde::to_text(report);
  co_return co_await json_call<FeedbackReportResponse>(Method::Post, "/feedback/report", std::move(body));
}

}  // namespace tavmir::api

void tavmir_serde::Debug<tavmir::api::ApiClient>::fmt(std::string& out, const tavmir::api::ApiClient& client) {
  out += "ApiClient { base_url: ";
  tavmir_serde::debug_append(out, client.base_url());
  out += client.session() ? ", session: Some(<hidden>) }" : ", session: None }";
}
