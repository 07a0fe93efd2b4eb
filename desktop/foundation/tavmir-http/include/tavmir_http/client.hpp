#pragma once

// HTTP and HTTPS transfers over libcurl. Each transfer has an easy handle of its own and
// runs on the blocking pool of the calling task's runtime; nothing is shared between
// transfers. Only http and https are spoken, also after a redirect (followed up to ten
// times); certificates and host names are always checked; custom "Cookie" and
// "Authorization" headers are not carried to another host by a redirect. Bodies stream
// from and to files; a body read into memory is bounded. A connection must open within
// `Options::connect_timeout`, and a transfer that moves no byte for
// `Options::stall_timeout` fails, so that a silent peer cannot hold a caller for ever
// (`Options::head_timeout` bounds the wait for the answer's head as a whole).
// Aborting the awaiting task stops the transfer at its next progress check.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_async/task.hpp"

namespace tavmir_http {

using Clock = std::chrono::steady_clock;

struct Options {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // When not zero: the answer's head must have arrived within this from the start (name
  // lookup, connection, TLS, sending and waiting included), however the bytes trickle.
  std::chrono::milliseconds head_timeout{0};
  // The clock that the bounds are measured with (tests move it); empty: the monotonic
  // clock. The transfer looks at it about once a second while nothing moves.
  std::function<Clock::time_point()> now;
};

enum class Method { Get, Post, Put };

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  // The body, if any: these bytes, or the regular file at `body_file` read from disk as it
  // is sent, as long as it was when opened (its "Content-Length").
  std::optional<std::string> body;
  std::optional<std::filesystem::path> body_file;
};

struct Response {
  std::uint16_t status = 0;
  // The final answer's header lines in their order, names as received, values without the
  // surrounding white space.
  std::vector<Header> headers;
  // What was kept of the body (see BodyLimits).
  std::string body;
  // The address of the final answer (after redirects).
  std::string url;

  // The first header of that name (ASCII case-insensitive), or null.
  const Header* header(std::string_view name) const;
};

// What is kept of an answer's body in memory.
struct BodyLimits {
  // A 2xx body longer than this fails the transfer.
  std::size_t success = std::size_t{1} << 20;
  // Of any other status, the first this many bytes are kept and the rest is not read.
  std::size_t failure = std::size_t{64} << 10;
  // Nothing is read at all: the transfer ends with the answer's head.
  bool discard = false;

  static BodyLimits none() { return BodyLimits{0, 0, true}; }
};

// Takes a body as it arrives, on the transfer's thread. An exception thrown from it ends
// the transfer with that exception.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before the first byte (also for an empty body): the final status and the length
  // that the answer announces, if any.
  virtual void on_head(std::uint16_t status, std::optional<std::uint64_t> content_length) = 0;
  virtual void on_data(std::span<const char> chunk) = 0;
};

enum class ErrorKind {
  Transport,  // connection, protocol, an answer's head that is too large
  Tls,        // the peer's certificate or the TLS handshake
  TimedOut,   // the connection or the stall bound
  Body,       // a body that cannot be read or is too large, a request body file
  Decode,     // a body that is not what the caller expects (made by callers)
};

// The HTTP client's failure, with its own text.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

class Client {
 public:
  explicit Client(Options options = {}) : options_(std::move(options)) {}

  // Sends the request and returns the final answer with its body kept as `limits` says.
  // Throws tavmir_http::Error.
  tavmir_async::Task<Response> send(Request request, BodyLimits limits = {}) const;
  // The same, handing the body to `sink`; the answer's `body` stays empty.
  tavmir_async::Task<Response> send(Request request, std::shared_ptr<BodySink> sink) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// The address without its query and fragment: for texts that users and logs see, since a
// signed address carries its signature in the query.
std::string without_query(std::string_view url);

// The scheme of an absolute address in lower case ("https"), or "" when it has none.
std::string scheme_of(std::string_view url);

// Whether what goes to `url` stays private: https, or plain http to a loopback address
// (127.0.0.0/8, [::1] or localhost). Where reports and usage events may be sent.
bool is_https_or_loopback(std::string_view url);

}  // namespace tavmir_http
