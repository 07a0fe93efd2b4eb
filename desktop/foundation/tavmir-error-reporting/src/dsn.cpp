#include "tavmir_error_reporting/dsn.hpp"

#include "tavmir_base/error.hpp"
#include "tavmir_http/client.hpp"

namespace tavmir_error_reporting {

namespace {

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool decimal(char c) { return c >= '0' && c <= '9'; }
// What a host and port may hold: a name, an IPv4 address or a bracketed IPv6 one.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || decimal(c) || c == '.' || c == '-' || c == ':' ||
         c == '[' || c == ']';
}

}  // namespace

Dsn parse_dsn(std::string_view text) {
  const std::string scheme = tavmir_http::scheme_of(text);
  if ((scheme != "https" && scheme != "http") || !text.substr(scheme.size()).starts_with("://")) {
    throw tavmir::Error("invalid DSN: not an https address");
  }
  std::string_view rest = text.substr(scheme.size() + 3);
  const auto at = rest.find('@');
  const auto slash = rest.find('/');
  // An '@' after the first slash belongs to the path and does not end a key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    throw tavmir::Error("invalid DSN: no public key");
  }
  const std::string_view key = rest.substr(0, at);
  // Tested before the length, which a key with a password would usually fail as well, with a less
  // exact message.
  if (key.find(':') != std::string_view::npos) throw tavmir::Error("invalid DSN: it holds a password");
  if (key.size() != 32 || !all_of(key, lower_hex)) {
    throw tavmir::Error("invalid DSN: the public key is not 32 lower-case hexadecimal digits");
  }
  rest.remove_prefix(at + 1);
  const auto path_at = rest.find('/');
  if (path_at == std::string_view::npos) throw tavmir::Error("invalid DSN: no project id");
  const std::string_view host = rest.substr(0, path_at);
  // Takes everything after the first slash, so a deeper path or a query fails the decimal check.
  const std::string_view project = rest.substr(path_at + 1);
  if (host.empty() || !all_of(host, host_char)) throw tavmir::Error("invalid DSN: bad host");
  if (project.empty() || !all_of(project, decimal)) throw tavmir::Error("invalid DSN: the project id is not decimal");
  Dsn dsn{std::string(key), scheme + "://" + std::string(host) + "/" + std::string(project)};
  if (!tavmir_http::is_https_or_loopback(dsn.url)) {
    throw tavmir::Error("invalid DSN: plain http is only for a loopback address");
  }
  return dsn;
}

}  // namespace tavmir_error_reporting
