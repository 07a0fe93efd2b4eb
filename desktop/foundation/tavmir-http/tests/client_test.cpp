// The HTTP client against a server of the test's own on 127.0.0.1: what goes out, what is
// kept of the answers, the protocols and redirects it accepts, TLS, and the time bounds.

#include "tavmir_http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "tavmir_async/async.hpp"
#include "tavmir_test_support/http_server.hpp"
#include "tavmir_test_support/process.hpp"

namespace client_test {

using namespace std::chrono_literals;
using tavmir_http::BodyLimits;
using tavmir_http::Client;
using tavmir_http::ErrorKind;
using tavmir_http::Method;
using tavmir_http::Request;
using tavmir_http::Response;
using tavmir_test_support::HttpAnswer;
using tavmir_test_support::HttpServer;

// One runtime serves every test here: the function-local static is built on the first call and
// kept until the process exits. Its two workers carry spawned transfers on while the test thread
// does something else, such as moving a clock.
tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "http-test"});
  return r;
}

template <typename T>
T run(tavmir_async::Task<T> task) {
  // Bounds the wait for the task at 30 s, so that a client that hangs cannot hold up the test run
  // for good.
  return rt().block_on(tavmir_async::timeout(30s, std::move(task)));
}

Response send(const Client& client, Request request, BodyLimits limits = {}) {
  return run(client.send(std::move(request), limits));
}

// The kind and text of the failure of `request`, or "no error".
struct Failure {
  // A request that succeeds also yields Transport here, so the kind alone does not prove a
  // failure; only the text tells the two apart.
  ErrorKind kind = ErrorKind::Transport;
  std::string text = "no error";
};
Failure failure_of(const Client& client, Request request, BodyLimits limits = {}) {
  try {
    // The answer is dropped, since only the failure matters. An exception of a type other than
    // tavmir_http::Error passes through and fails the test.
    send(client, std::move(request), limits);
  } catch (const tavmir_http::Error& e) {
    return {e.kind(), e.what()};
  }
  return {};
}

TEST(HttpClient, SendsMethodHeadersAndBodiesAndReturnsTheFinalAnswer) {
  HttpServer server;
  // The same header twice, in different case, so that the lookups below show both that names match
  // regardless of case and which of several values is returned.
  server.on("POST", "/submit", HttpAnswer{201, {{"X-One", "1"}, {"Set-Cookie", "a=b"}, {"set-cookie", "c=d"}}, "made"});
  server.on("PUT", "/upload", HttpAnswer{204, {}, ""});
  // The Location is relative, so the client has to resolve it against the address it asked; the
  // final url checked below shows the result.
  server.on("GET", "/old", HttpAnswer{302, {{"Location", "/new?x=1"}}, "moved"});
  server.on("GET", "/new", HttpAnswer{200, {}, "here"});
  tavmir_test_support::TempDir dir;
  tavmir_test_support::write_file(dir / "archive.zip", std::string(300000, 'z'));
  Client client;

  auto made = send(client, Request{Method::Post, server.url() + "/submit?q=1",
                                   {{"Content-Type", "application/json"}, {"Cookie", "s=1"}}, "{\"a\":1}", {}});
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.body, "made");
  ASSERT_NE(made.header("SET-COOKIE"), nullptr);
  EXPECT_EQ(made.header("set-cookie")->value, "a=b");  // the first of several
  EXPECT_EQ(made.header("missing"), nullptr);

  // The body comes from the file, the last member of Request, while the text body stays empty. The
  // file's 300000 bytes must appear as the Content-Length and arrive unchanged.
  auto uploaded = send(client, Request{Method::Put, server.url() + "/upload", {{"Content-Type", "application/zip"}},
                                       {}, dir / "archive.zip"});
  EXPECT_EQ(uploaded.status, 204);

  auto moved = send(client, Request{Method::Get, server.url() + "/old", {}, {}, {}});
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "here");
  EXPECT_EQ(moved.url, server.url() + "/new?x=1");

  // Three sends make four requests, because the redirect costs two: index 2 is /old and index 3 is
  // the followed /new.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/submit?q=1");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(*requests[0].header("Cookie"), "s=1");
  // An "Expect: 100-continue" header would ask the server for an interim answer before the body is
  // sent; neither the small POST nor the large PUT may carry one.
  EXPECT_EQ(requests[0].header("Expect"), nullptr);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(*requests[1].header("Content-Length"), "300000");
  EXPECT_EQ(requests[1].body, std::string(300000, 'z'));
  EXPECT_EQ(requests[1].header("Expect"), nullptr);
  EXPECT_EQ(requests[3].target, "/new?x=1");
}

TEST(HttpClient, BodiesAreKeptWithinTheirLimits) {
  HttpServer server;
  // 1 << 20 is 1048576 bytes, the default limit for a successful answer. A body of exactly that
  // size passes and one byte more fails, which pins the bound as inclusive.
  const std::string mib(1 << 20, 'a');
  server.on("GET", "/exact", HttpAnswer{200, {}, mib});
  server.on("GET", "/over", HttpAnswer{200, {}, mib + "b"});
  // The last flag makes the body endless; the flag before it, set in the tests of the time bounds,
  // keeps the server silent.
  server.on("GET", "/endless-ok", HttpAnswer{200, {}, "", {}, false, true});
  server.on("GET", "/long-error", HttpAnswer{500, {}, std::string(100000, 'e')});
  server.on("GET", "/endless-error", HttpAnswer{503, {}, "", {}, false, true});
  server.on("GET", "/short-error", HttpAnswer{404, {}, "gone"});
  Client client;
  auto get = [&](const std::string& path) { return Request{Method::Get, server.url() + path, {}, {}, {}}; };

  EXPECT_EQ(send(client, get("/exact")).body.size(), mib.size());
  for (const char* path : {"/over", "/endless-ok"}) {
    auto f = failure_of(client, get(path));
    EXPECT_EQ(f.kind, ErrorKind::Body) << path;
    EXPECT_EQ(f.text, "the answer's body is larger than 1048576 bytes") << path;
  }
  // A failure's text: its first 64 KiB, the rest left unread, however long it is.
  EXPECT_EQ(send(client, get("/long-error")).body, std::string(65536, 'e'));
  // An error status is returned as an answer and does not throw. Its body is cut at 64 KiB, where
  // a successful answer that is too long fails instead.
  auto endless = send(client, get("/endless-error"));
  EXPECT_EQ(endless.status, 503);
  EXPECT_EQ(endless.body.size(), 65536u);
  EXPECT_EQ(send(client, get("/short-error")).body, "gone");
  // Discarded: the status alone, even of an endless body.
  auto head_only = send(client, get("/endless-ok"), BodyLimits::none());
  EXPECT_EQ(head_only.status, 200);
  EXPECT_EQ(head_only.body, "");
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpokenAlsoAfterARedirect) {
  tavmir_test_support::TempDir dir;
  const auto target = dir / "written";
  HttpServer server;
  // 307 keeps the method and the body, so a client that followed this redirect would upload to the
  // file. A 302 could turn the PUT into another method and prove less.
  server.on("PUT", "/to-file", HttpAnswer{307, {{"Location", "file://" + target.string()}}, ""});
  server.on("GET", "/to-ftp", HttpAnswer{302, {{"Location", "ftp://127.0.0.1/x"}}, ""});
  tavmir_test_support::write_file(dir / "body", "secret archive");
  Client client;

  // The file address is tried twice: given directly, and reached through the server's redirect.
  for (const std::string& url : {"file://" + target.string(), server.url() + "/to-file"}) {
    auto f = failure_of(client, Request{Method::Put, url, {}, {}, dir / "body"});
    EXPECT_EQ(f.kind, ErrorKind::Transport) << url;
    // Needed beside the kind, because Failure starts out as Transport even when nothing failed.
    EXPECT_NE(f.text, "no error") << url;
    EXPECT_FALSE(std::filesystem::exists(target)) << url;
  }
  auto f = failure_of(client, Request{Method::Get, server.url() + "/to-ftp", {}, {}, {}});
  EXPECT_NE(f.text, "no error");
}

TEST(HttpClient, ACookieHeaderIsNotCarriedToAnotherHost) {
  HttpServer elsewhere;
  elsewhere.on("GET", "/landing", HttpAnswer{200, {}, "ok"});
  HttpServer api;
  // "localhost" names the same machine but another host, and the port differs too.
  const std::string other = "http://localhost:" + std::to_string(elsewhere.port()) + "/landing";
  api.on("GET", "/away", HttpAnswer{302, {{"Location", other}}, ""});
  api.on("GET", "/here", HttpAnswer{302, {{"Location", "/landing"}}, ""});
  api.on("GET", "/landing", HttpAnswer{200, {}, "ok"});
  Client client;
  const std::vector<tavmir_http::Header> cookie = {{"Cookie", "session=s3cret"}};

  EXPECT_EQ(send(client, Request{Method::Get, api.url() + "/away", cookie, {}, {}}).body, "ok");
  // Stops the test when the count is wrong, since the next line indexes the list.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("Cookie"), nullptr);

  EXPECT_EQ(send(client, Request{Method::Get, api.url() + "/here", cookie, {}, {}}).body, "ok");
  auto on_api = api.requests();
  // /away, /here and the followed /landing, in that order, so index 2 is the request after the
  // redirect within one host, which must still carry the cookie.
  ASSERT_EQ(on_api.size(), 3u);
  ASSERT_NE(on_api[2].header("Cookie"), nullptr);
  EXPECT_EQ(*on_api[2].header("Cookie"), "session=s3cret");
}

TEST(HttpClient, ASelfSignedCertificateFailsTheTransfer) {
  HttpServer server(HttpServer::Config{.tls = true});
  server.on("GET", "/", HttpAnswer{200, {}, "hello"});
  auto f = failure_of(Client{}, Request{Method::Get, server.url() + "/", {}, {}, {}});
  EXPECT_EQ(f.kind, ErrorKind::Tls) << f.text;
  EXPECT_NE(f.text.find("certificate"), std::string::npos) << f.text;
  // The handshake fails before any HTTP is spoken, so the server has no request to record.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, BadRequestsFailBeforeAnythingIsSent) {
  HttpServer server;
  tavmir_test_support::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  Client client;
  struct Case {
    Request request;
    std::string text;
  };
  // A header value with a line break inside, which would otherwise begin a second header line; a
  // directory and a missing path as the body file; and a GET with a body.
  const std::vector<Case> cases = {
      {Request{Method::Get, server.url() + "/", {{"X-Evil", "a\r\nInjected: 1"}}, {}, {}}, "invalid request header"},
      {Request{Method::Put, server.url() + "/", {}, {}, dir / "folder"}, (dir / "folder").string() + ": not a regular file"},
      {Request{Method::Put, server.url() + "/", {}, {}, dir / "missing"},
       (dir / "missing").string() + ": No such file or directory"},
      {Request{Method::Get, server.url() + "/", {}, "body", {}}, "a GET request has no body"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(client, c.request).text, c.text);
  // Counts connections and not requests: a client that connected first and checked afterwards
  // would be caught too.
  EXPECT_EQ(server.connections(), 0u);
}

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so that the function in the options keeps the offset alive and sees later moves even
  // after being copied. Atomic, because the client may read it on a worker thread while the test
  // advances it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  tavmir_http::Options options() const {
    tavmir_http::Options o;
    // The offset is added to the real clock, which keeps running, so time seen by the client is
    // never less than what the test has advanced.
    o.now = [offset = offset_ms] { return tavmir_http::Clock::now() + std::chrono::milliseconds(offset->load()); };
    return o;
  }
  void advance(std::chrono::milliseconds d) const { *offset_ms += d.count(); }
};

TEST(HttpClient, ATransferThatMovesNothingForTheStallBoundFails) {
  HttpServer server;
  server.on("GET", "/silent", HttpAnswer{200, {}, "", {}, true, false});
  ManualClock clock;
  Client client(clock.options());
  // Spawned and not awaited, which leaves this thread free to move the clock while the transfer is
  // waiting.
  auto started = rt().spawn(client.send(Request{Method::Get, server.url() + "/silent", {}, {}, {}}));
  // The clock may only move once the request has reached the server. A jump made earlier could
  // fall before the transfer starts to count, and the bound would then run in real time.
  ASSERT_TRUE(server.wait_for_requests(1));
  // The two steps add up to 61 s, just past the stall bound of 60 s; neither crosses it alone.
  clock.advance(59s);
  clock.advance(2s);
  try {
    started.blocking_join();
    FAIL() << "a silent server was waited for";
  } catch (const tavmir_http::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut);
    EXPECT_EQ(std::string(e.what()), "no data moved for 60 s");
  }
}

TEST(HttpClient, AnAnswerWhoseHeadDoesNotArriveWithinTheHeadBoundFails) {
  HttpServer server;
  server.on("POST", "/silent", HttpAnswer{200, {}, "", {}, true, false});
  ManualClock clock;
  auto options = clock.options();
  options.head_timeout = 10s;  // well inside the stall bound of 60 s
  Client client(options);
  // Bytes were sent, so the stall bound alone would wait 60 s.
  auto started = rt().spawn(client.send(Request{Method::Post, server.url() + "/silent", {}, "{}", {}}));
  ASSERT_TRUE(server.wait_for_requests(1));
  // 11 s is past the head bound of 10 s and far from the stall bound of 60 s, so only the former
  // can end the transfer; the text below confirms which one did.
  clock.advance(11s);
  try {
    started.blocking_join();
    FAIL() << "a silent server was waited for";
  } catch (const tavmir_http::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut);
    EXPECT_EQ(std::string(e.what()), "no answer within 10 s");
  }
}

TEST(HttpClient, AConnectionThatDoesNotOpenInTimeFails) {
  // A listening socket whose backlog is full: the kernel leaves further connections
  // unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then reads it
  // back for the fillers and the request address.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  // Nothing accepts on the listener, so these connections fill its queue. They are non-blocking
  // because a blocking connect would itself hang once the queue is full.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  tavmir_http::Options options;
  options.connect_timeout = 300ms;
  Client client(options);
  const auto begin = std::chrono::steady_clock::now();
  auto f = failure_of(client, Request{Method::Get, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/",
                                      {}, {}, {}});
  EXPECT_EQ(f.kind, ErrorKind::TimedOut) << f.text;
  // This test runs on the real clock. 10 s leaves ample room for a slow machine above the 300 ms
  // bound, yet stays below the 30 s of `run`.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

class CountingSink final : public tavmir_http::BodySink {
 public:
  // One entry for each call of on_head, so comparing the whole list also checks that it was called
  // exactly once.
  std::vector<std::pair<std::uint16_t, std::optional<std::uint64_t>>> heads;
  std::uint64_t bytes = 0;
  // The default can never be exceeded, so a sink stops only when a test lowers it.
  std::uint64_t stop_after = UINT64_MAX;
  void on_head(std::uint16_t status, std::optional<std::uint64_t> length) override { heads.emplace_back(status, length); }
  void on_data(std::span<const char> chunk) override {
    bytes += chunk.size();
    // The chunk that crosses the bound is counted before the throw.
    if (bytes > stop_after) throw std::runtime_error("enough");
  }
};

TEST(HttpClient, ASinkTakesTheBodyAndCanStopIt) {
  HttpServer server;
  server.on("GET", "/file", HttpAnswer{200, {}, std::string(5000000, 'm')});
  server.on("GET", "/empty", HttpAnswer{404, {}, ""});
  server.on("GET", "/endless", HttpAnswer{200, {}, "", {}, false, true});
  Client client;
  auto sink = std::make_shared<CountingSink>();
  auto answer = run(client.send(Request{Method::Get, server.url() + "/file", {}, {}, {}}, sink));
  EXPECT_EQ(answer.status, 200);
  // The bytes went to the sink, so the answer keeps none. At 5000000 bytes the body is also well
  // beyond the 1 MiB that is kept without a sink.
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(sink->bytes, 5000000u);
  EXPECT_EQ(sink->heads, (decltype(sink->heads){{200, 5000000}}));

  auto empty = std::make_shared<CountingSink>();
  run(client.send(Request{Method::Get, server.url() + "/empty", {}, {}, {}}, empty));
  // An error status reaches the sink as well, and an empty body is reported with the length 0, not
  // as unknown.
  EXPECT_EQ(empty->heads, (decltype(empty->heads){{404, 0}}));

  auto stopping = std::make_shared<CountingSink>();
  stopping->stop_after = 1 << 20;
  try {
    run(client.send(Request{Method::Get, server.url() + "/endless", {}, {}, {}}, stopping));
    FAIL() << "an endless body ended";
  } catch (const std::runtime_error& e) {
    // The sink's own exception comes out of `run` with its text intact.
    EXPECT_EQ(std::string(e.what()), "enough");
  }
  // The head was delivered before the stop, without a length, as an endless body has none to
  // announce.
  EXPECT_EQ(stopping->heads, (decltype(stopping->heads){{200, std::nullopt}}));
}

TEST(HttpClient, AddressesWithoutTheirQuery) {
  EXPECT_EQ(tavmir_http::without_query("https://h/p/a?sig=1#f"), "https://h/p/a");
  // The cut falls at whichever of '?' and '#' comes first; here the '?' is already part of the
  // fragment.
  EXPECT_EQ(tavmir_http::without_query("https://h/p#f?x"), "https://h/p");
  EXPECT_EQ(tavmir_http::scheme_of("HTTPS://h"), "https");
  // A colon after a slash belongs to the path, so a relative address has no scheme.
  EXPECT_EQ(tavmir_http::scheme_of("/relative:x"), "");
}

TEST(HttpClient, OnlyHttpsOrLoopbackAddressesArePrivate) {
  const std::pair<const char*, bool> cases[] = {
      {"https://collector.example/batch/", true},
      {"HTTPS://collector.example/", true},
      {"http://127.0.0.1:8080/batch/", true},
      {"http://127.1.2.3/", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://key@127.0.0.1:9/1", true},
      {"http://collector.example/batch/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://evil.example@127.0.0.1x/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& [url, private_] : cases) EXPECT_EQ(tavmir_http::is_https_or_loopback(url), private_) << url;
}

}  // namespace client_test
