#pragma once

// The collector's DSN: "https://<public key>@<host>[:<port>]/<project id>", the key 32
// lower-case hexadecimal digits and the project id decimal. Plain http is taken only for a
// loopback address (tests).

#include <string>
#include <string_view>

namespace tavmir_error_reporting {

struct Dsn {
  std::string public_key;
  // Where reports are posted: the DSN without its key.
  std::string url;
  bool operator==(const Dsn&) const = default;
};

// Throws tavmir::Error with what is wrong; the text never repeats the key.
Dsn parse_dsn(std::string_view text);

}  // namespace tavmir_error_reporting
