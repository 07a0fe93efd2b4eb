#include "api/urls.hpp"

#include <cstdlib>

#include "tavmir_base/utf8.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"

namespace tavmir::api {
namespace {

std::string base_url(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  if (value != nullptr && utf8::is_valid(value)) return value;
  return built_in;
}

std::string accounts_base_url() {
  return base_url("TAVMIR_ACCOUNTS_BASE_URL", TAVMIR_DEFAULT_ACCOUNTS_BASE_URL);
}

}  // namespace

std::string api_base_url() { return base_url("TAVMIR_API_BASE_URL", TAVMIR_DEFAULT_API_BASE_URL); }

std::string website_base_url() {
  return base_url("TAVMIR_WEBSITE_BASE_URL", TAVMIR_DEFAULT_WEBSITE_BASE_URL);
}

std::string form_urlencode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string sign_in_url() {
  std::string redirect = accounts_base_url() + "/authorize-desktop";
  if (tavmir_execution_scope::current_execution_scope() == tavmir_execution_scope::ExecutionScope::Dev) {
    redirect += "?env=dev";
  }
  return accounts_base_url() + "/sign-in?" + "redirectUrl=" + form_urlencode(redirect);
}

}  // namespace tavmir::api
