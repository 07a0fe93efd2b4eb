#include "tavmir_test_support/http_server.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tavmir_test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Equal sizes are checked first, as std::equal reads as many characters from b as a has. The casts
// matter because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A self-signed certificate for 127.0.0.1, made now: a P-256 key and a day of validity.
void use_self_signed_certificate(asio::ssl::context& context) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("unable to make a test certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Begins a minute in the past, so the certificate is already valid when the first client checks
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3{};
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match an IP address against this extension rather than the common name, so it has to
  // carry 127.0.0.1.
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert.get(), san, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(context.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) {
    throw std::runtime_error("unable to use the test certificate");
  }
}

}  // namespace

// Gives the first match, ignoring case, or null when there is none. The pointer leads into this
// request's headers and is valid only as long as they are unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

// Shows repeated headers, which header() hides by stopping at the first.
std::size_t HttpRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

struct HttpServer::Impl {
  Config config;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::uint16_t port = 0;
  std::thread accept_thread;

  // Guards the members below it. port and tls are set before the accept thread starts and only
  // read after that, so they need no lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::vector<HttpRequest> received;
  std::size_t accepted = 0;
  std::set<int> open_sockets;
  std::vector<std::thread> connection_threads;

  // Waits for `d` or the stop, whichever comes first; true when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, d, [this] { return stopping; });
  }
  void wait_for_stop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping; });
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) {
        // The destructor's shutdown() makes accept fail, which ends the loop; other errors cost
        // one connection and the loop goes on.
        if (is_stopping()) return;
        continue;
      }
      std::lock_guard lock(mutex);
      // A connection accepted after the destructor went through open_sockets would never be woken,
      // so it is dropped here instead of getting a thread.
      if (stopping) return;
      ++accepted;
      open_sockets.insert(socket.native_handle());
      connection_threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    try {
      if (tls) {
        // The TLS stream only borrows the socket, so serve() can still shut it down and close it
        // after the stream is gone.
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        stream.handshake(asio::ssl::stream_base::server);
        exchange(stream);
      } else {
        exchange(socket);
      }
    } catch (const std::exception&) {
      // The peer left, or the server is stopping.
    }
    {
      // The number is removed before the socket is closed. Otherwise the kernel could reuse it and
      // the destructor would shut down an unrelated descriptor.
      std::lock_guard lock(mutex);
      open_sockets.erase(fd);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  template <typename Stream>
  void exchange(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    // A larger body makes the read throw, so the connection closes without an answer and the
    // request isn't recorded.
    parser.body_limit(config.max_body);
    // The header is read on its own because a client that sent "Expect: 100-continue" may hold
    // back its body until it gets the interim answer.
    http::read_header(stream, buffer, parser);
    if (iequals(std::string(parser.get()[http::field::expect]), "100-continue")) {
      asio::write(stream, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")));
    }
    http::read(stream, buffer, parser);
    const auto& message = parser.get();

    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = message.body();

    // The handler is copied under the lock but called without it, so a slow one doesn't hold up
    // other connections and may itself use the server.
    HttpHandler handler;
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
      auto route = routes.find({request.method, request.path()});
      if (route != routes.end()) handler = route->second;
    }
    // Waiters wake once the request is stored, which can be before its handler has run or its
    // answer is sent.
    changed.notify_all();
    HttpAnswer answer;
    if (handler) {
      answer = handler(request);
    } else {
      answer.status = 404;
    }

    if (answer.delay.count() > 0 && pause(answer.delay)) return;
    if (answer.silent) {
      // The client sees an open connection with no bytes on it until the server is destroyed or
      // the client gives up.
      wait_for_stop();
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : answer.headers) {
      head += name + ": " + value + "\r\n";
      if (iequals(name, "Content-Length")) has_length = true;
    }
    // A length set among the answer's own headers wins, even if it differs from the body. With no
    // length at all, the client has to take the close as the end of the body.
    if (!has_length && !answer.endless && answer.announce_length) {
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head));
    std::string_view body = answer.body;
    // With a body of 10 bytes and pause_at 4, 4 bytes go out, then the pause, then the other 6. At
    // 0 the pause falls between head and body; beyond the body's size there is none.
    if (answer.pause.count() > 0 && answer.pause_at <= body.size()) {
      if (answer.pause_at > 0) asio::write(stream, asio::buffer(body.substr(0, answer.pause_at)));
      body.remove_prefix(answer.pause_at);
      if (pause(answer.pause)) return;
    }
    if (!body.empty()) asio::write(stream, asio::buffer(body));
    if (answer.endless) {
      // Goes on until the stop, or until the client leaves and the write throws.
      const std::string chunk(64 * 1024, 'x');
      while (!is_stopping()) asio::write(stream, asio::buffer(chunk));
    }
  }
};

HttpServer::HttpServer() : HttpServer(Config{}) {}

HttpServer::HttpServer(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
  if (config.tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    use_self_signed_certificate(*impl_->tls);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), config.port);
  impl_->acceptor.open(endpoint.protocol());
  // Lets a fixed port be bound again while old connections to it linger in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(64);
  // With port 0 the system picks a free one, so the real number is read back here.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpServer::~HttpServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // shutdown() wakes the threads blocked on these sockets; each closes its own.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  // Joined first: after this nothing can add to connection_threads.
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    // Taken out under the lock but joined without it, because serve() needs the mutex to finish.
    threads = std::move(impl_->connection_threads);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void HttpServer::on(std::string method, std::string path, HttpAnswer answer) {
  on(std::move(method), std::move(path), [answer](const HttpRequest&) { return answer; });
}

// A later call for the same method and path replaces the earlier handler, also while the server is
// running.
void HttpServer::on(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// Counts from the server's start, not from this call, so requests already received count too.
// Returns false on timeout.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

// Includes connections that never sent a complete request, so it can exceed the number of
// requests.
std::size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace tavmir_test_support
