#pragma once

// An HTTP server for tests, on 127.0.0.1 with a port from the kernel (or a given one): it
// records every request (method, target, headers, body) and plays the answers the test
// scripted per method and path (status, headers, body, a delay, silence, an endless body).
// The TLS form presents a self-signed certificate made when the server starts. Each
// connection gets one answer and is closed; every connection is served on a thread of its
// own, and the server's destructor ends them all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmir_test_support {

struct HttpRequest {
  std::string method;
  std::string target;  // the path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

struct HttpAnswer {
  unsigned status = 200;
  // Written as given, in this order. "Content-Length" is added from the body unless one
  // is given here (it may then lie), `announce_length` is false or the body is endless;
  // "Connection: close" always.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is written
  bool silent = false;                 // nothing is written; the connection stays open
  bool endless = false;                // after the head, body bytes until the peer leaves
  bool announce_length = true;         // false: the body ends when the connection closes
  // After `pause_at` bytes of the body, nothing is written for `pause`.
  std::size_t pause_at = 0;
  std::chrono::milliseconds pause{0};
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

class HttpServer {
 public:
  struct Config {
    bool tls = false;
    std::uint16_t port = 0;                            // 0: any free port
    std::size_t max_body = std::size_t{512} << 20;     // a larger request body is refused
  };

  HttpServer();
  explicit HttpServer(Config config);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for the TLS form).
  std::string url() const;

  // The answer for requests of `method` to `path` (the target without its query); a later
  // call replaces it. Requests without an answer get 404.
  void on(std::string method, std::string path, HttpAnswer answer);
  void on(std::string method, std::string path, HttpHandler handler);

  // Every request received in full so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Waits until `count` requests have been received; false when the time ran out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far (also those that never sent a whole request).
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmir_test_support
