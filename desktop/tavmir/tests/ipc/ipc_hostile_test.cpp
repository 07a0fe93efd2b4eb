// The main socket against hostile peers of the same user: floods of idle connections, silent
// and half-sent connect messages, second instances that register and say nothing more,
// giant frames.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"
#include "ipc/local_socket.hpp"
#include "ipc/manager.hpp"
#include "ipc/port.hpp"
#include "ipc_support.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/sanitizers.hpp"
#include "tavmir_test_support/child.hpp"

namespace fs = std::filesystem;
using namespace tavmir::ipc;
using namespace std::chrono_literals;
using tavmir_async::Task;
using tavmir_test_support::TempDir;

namespace ipc_hostile_test {

IpcName F(fs::path path) { return IpcName(IpcName::FilePath{std::move(path)}); }

IpcServiceMessage deep_link(std::string link) {
  return IpcServiceMessage::Payload{into_value(IpcExternalMessage::RequestOpenDeepLink{std::move(link)})};
}

// The next request, or none when nothing comes within `limit`.
Task<std::optional<IpcExternalMessage>> next_request(tavmir_async::broadcast::Receiver<manager::ExternalMessage>& r,
                                                     tavmir_async::Duration limit) {
  auto deadline = tavmir_async::Clock::now() + limit;
  while (tavmir_async::Clock::now() < deadline) {
    if (auto got = r.try_recv()) co_return **got;
    co_await tavmir_async::sleep(2ms);
  }
  co_return std::nullopt;
}

// A plain non-blocking connection to the socket file, or -1 while the listener's queue is full.
int raw_connect(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return errno == EAGAIN ? -1 : -2;
}

bool raise_descriptor_limit(rlim_t wanted) {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur >= wanted) return true;
  if (l.rlim_max < wanted) l.rlim_max = wanted;  // root may raise the hard limit too
  l.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

#if defined(TAVMIR_ADDRESS_SANITIZER) || defined(TAVMIR_THREAD_SANITIZER)
constexpr auto kServedWithin = 3s;  // the sanitizers slow every accept down
#else
constexpr auto kServedWithin = 1s;
#endif

struct FloodOutcome {
  std::optional<IpcExternalMessage> good;
  tavmir_async::Duration good_took{};
  std::optional<std::string> early;  // what the service that had registered before sent
  int idle_closed = 0;  // idle connections the manager had closed by the end
};

Task<FloodOutcome> flood(IpcName name, fs::path path, int idle_count) {
  auto manager = co_await manager::IpcManagerHandle::create(name);
  auto requests = co_await manager.subscribe_external();
  // A service that registered before the flood.
  manager::IpcChannel channel = co_await manager.create_channel();
  auto early_port = IpcPort{name, channel.id()};
  auto [early, early_incoming] = co_await client::IpcClient::connect(std::move(early_port));
  co_await early.flush(std::chrono::seconds(5));

  std::vector<int> idle;
  while (static_cast<int>(idle.size()) < idle_count) {
    int fd = raw_connect(path);
    if (fd == -2) break;
    if (fd == -1) {
      co_await tavmir_async::sleep(1ms);  // the queue is full: let the listener take some
      continue;
    }
    idle.push_back(fd);
  }
  EXPECT_EQ(static_cast<int>(idle.size()), idle_count);

  FloodOutcome outcome;
  auto start = tavmir_async::Clock::now();
  auto good_port = IpcPort{name, 0};
  auto good = co_await client::IpcClient::connect_external(std::move(good_port));
  auto good_request = deep_link("tavmir://good");
  co_await good.send(std::move(good_request));
  outcome.good = co_await next_request(requests, 10s);
  outcome.good_took = tavmir_async::Clock::now() - start;

  IpcServiceMessage early_payload = deserialize_service_message(R"({"Payload":"early"})");
  co_await early.send(std::move(early_payload));
  auto envelope = co_await channel.incoming.recv();
  if (envelope) {
    if (auto* payload = std::get_if<IpcServiceMessage::Payload>(&envelope->message.value)) {
      outcome.early = payload->value.text();
    }
  }

  for (int fd : idle) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++outcome.idle_closed;
    ::close(fd);
  }
  co_return outcome;
}

TEST(IpcHostile, IdleConnectionsDoNotStarveAGoodClient) {
  constexpr int kIdle = 2000;
  if (!raise_descriptor_limit(3 * kIdle)) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to " << 3 * kIdle;
  TempDir dir;
  CapturedLog::get().take();
  auto outcome = block_on(flood(F(dir / "main.sock"), dir / "main.sock", kIdle));
  std::string log = CapturedLog::get().take();
  ASSERT_TRUE(outcome.good.has_value()) << "the good client was never served";
  EXPECT_EQ(*outcome.good, IpcExternalMessage{IpcExternalMessage::RequestOpenDeepLink{"tavmir://good"}});
  EXPECT_LT(outcome.good_took, kServedWithin);
  // The service that had registered before is still served.
  EXPECT_EQ(outcome.early, std::optional<std::string>(R"("early")"));
  // All but the newest few were dropped to make room, and that was said once.
  EXPECT_GE(outcome.idle_closed, kIdle - 64);
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = log.find("WARN tavmir::ipc::manager: More than 64 IPC connections", at)) != std::string::npos;
       ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log.substr(0, 2000);
}

// Waits (at most 10 s) until `text` has been logged: a peer sees its end before the
// manager's task that dropped it has logged why, and that task ends with the test's runtime.
Task<void> until_logged(std::string_view text) {
  for (auto end = tavmir_async::Clock::now() + 10s;
       !CapturedLog::get().holds(text) && tavmir_async::Clock::now() < end;) {
    co_await tavmir_async::sleep(5ms);
  }
}

// Connections that never complete their connect message: each sees the end of its stream.
Task<std::vector<tavmir_async::Duration>> silent_peers(IpcName name) {
  auto manager = co_await manager::IpcManagerHandle::create(name);
  auto silent = co_await LocalStream::connect(to_local_socket_name(name));
  auto half_sent = co_await LocalStream::connect(to_local_socket_name(name));
  auto [silent_read, silent_write] = std::move(silent).into_split();
  auto [half_read, half_write] = std::move(half_sent).into_split();
  const std::byte two[2] = {std::byte{0}, std::byte{0}};
  co_await half_write.write_some(two);
  auto start = tavmir_async::Clock::now();
  std::vector<tavmir_async::Duration> took;
  for (ReadHalf* r : {&silent_read, &half_read}) {
    std::byte buffer[8];
    EXPECT_EQ(co_await r->read_some(buffer), 0u);
    took.push_back(tavmir_async::Clock::now() - start);
  }
  co_await until_logged("There was an error with an IPC connection: no connect message within 5 seconds");
  co_return took;
}

TEST(IpcHostile, APeerThatSendsNoConnectMessageIsDropped) {
  TempDir dir;
  CapturedLog::get().take();
  auto took = block_on(silent_peers(F(dir / "main.sock")));
  std::string log = CapturedLog::get().take();
  for (auto t : took) {
    EXPECT_GE(t, 4s);
    EXPECT_LT(t, 10s);
  }
  const std::string dropped_line =
      "ERROR tavmir::ipc::manager: There was an error with an IPC connection: no connect message within 5 seconds";
  EXPECT_NE(log.find(dropped_line), std::string::npos) << log;
}

// A frame as bytes: its length and `payload`.
std::string frame(const std::string& payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + payload;
}

// {"Payload":[0,0,...]} of about `bytes` bytes: many values for its size.
std::string value_bomb(std::size_t bytes) {
  std::string zeros(bytes - bytes % 2, ',');
  for (std::size_t i = 1; i < zeros.size(); i += 2) zeros[i] = '0';
  return "{\"Payload\":[0" + zeros + "]}";
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Nothing but its end ever arrives on standard input. Outside the coroutine: g++ warns
// about a pollfd in a coroutine frame under the sanitizers.
bool stdin_closed() {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Task<void> serve_until_stdin_closes(IpcName name) {
  auto manager = co_await manager::IpcManagerHandle::create(name);
  auto requests = co_await manager.subscribe_external();
  std::printf("ready %ld\n", peak_rss_kib());
  std::fflush(stdout);
  while (true) {
    while (auto got = requests.try_recv()) {
      const auto& request = std::get<IpcExternalMessage::RequestOpenDeepLink>((*got)->value);
      std::printf("got %s\n", request.deep_link.c_str());
      std::fflush(stdout);
    }
    if (stdin_closed()) break;
    co_await tavmir_async::sleep(5ms);
  }
  std::printf("peak %ld\n", peak_rss_kib());
  std::fflush(stdout);
}

// The listener of the next test, in a process of its own so that its peak is its own.
TEST(IpcHostile, ListenerProcess) {
  const char* socket = std::getenv("TAVMIR_TEST_LISTENER_SOCKET");
  if (socket == nullptr) GTEST_SKIP() << "only run as the listener of GiantFramesAreRefusedUnparsed";
  block_on(serve_until_stdin_closes(F(socket)));
}

// Sends `head`, then `filler` bytes of 'x', then `tail` on a new connection until all is
// written or the listener closes it, and waits for the close.
void send_and_wait_for_close(const fs::path& path, const std::string& head, std::size_t filler = 0,
                             const std::string& tail = "", bool refused_by_length = true) {
  int fd = -1;
  for (int i = 0; i < 100 && (fd = raw_connect(path)) < 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(fd, 0);
  const std::string chunk(std::size_t{1} << 16, 'x');
  const std::size_t total = head.size() + filler + tail.size();
  std::size_t sent = 0;
  while (sent < total) {
    std::string_view piece;
    if (sent < head.size()) {
      piece = std::string_view(head).substr(sent);
    } else if (sent < head.size() + filler) {
      piece = std::string_view(chunk).substr(0, std::min(chunk.size(), head.size() + filler - sent));
    } else {
      piece = std::string_view(tail).substr(sent - head.size() - filler);
    }
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    break;  // refused: the listener closed the connection
  }
  if (refused_by_length) {
    EXPECT_LT(sent, total) << "the listener took a giant frame whole";
  }
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 10000);
  char buffer[64];
  EXPECT_LE(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);
  ::close(fd);
}

// The length of a frame of `size` bytes.
std::string length_of(std::size_t size) {
  auto n = static_cast<std::uint32_t>(size);
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(IpcHostile, GiantFramesAreRefusedUnparsed) {
  TempDir dir;
  fs::path path = dir / "main.sock";
  tavmir_test_support::Child listener(
      {"/proc/self/exe", "--gtest_filter=IpcHostile.ListenerProcess"},
      {{"TAVMIR_TEST_LISTENER_SOCKET", path.string()}});
  ASSERT_TRUE(listener.wait_until(
      [](const std::string& out, const std::string&) {
        auto at = out.find("ready ");
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      20s))
      << listener.out() << listener.err();
  long before = std::stol(listener.out().substr(listener.out().find("ready ") + 6));

  constexpr std::size_t kGiant = std::size_t{100} << 20;
  const std::string hello = frame(R"({"Register":0})");
  // A second instance's request of 100 MB, streamed: as the connect message, and after it.
  const std::string open = R"({"Payload":{"RequestOpenDeepLink":{"deep_link":")";
  const std::string close = "\"}}}";
  const std::size_t size = open.size() + kGiant + close.size();
  send_and_wait_for_close(path, length_of(size) + open, kGiant, close);
  send_and_wait_for_close(path, hello + length_of(size) + open, kGiant, close);
  // Within a request's length, but a tree of half a million values.
  send_and_wait_for_close(path, hello + frame(value_bomb((std::size_t{1} << 20) - 16)), 0, "", false);

  // Still serving: a good request comes through.
  {
    int fd = raw_connect(path);
    ASSERT_GE(fd, 0);
    std::string good = hello + frame(R"({"Payload":{"RequestOpenDeepLink":{"deep_link":"tavmir://good"}}})");
    ASSERT_EQ(::send(fd, good.data(), good.size(), MSG_NOSIGNAL), static_cast<ssize_t>(good.size()));
    EXPECT_TRUE(listener.wait_for_out("got tavmir://good\n"));
    ::close(fd);
  }
  listener.close_stdin();
  auto result = listener.wait();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  auto at = result.out.find("peak ");
  ASSERT_NE(at, std::string::npos) << result.out;
  long peak = std::stol(result.out.substr(at + 5));
  // Nothing of the 100 MB was ever held: the peak grew by less than a fifth of one frame.
  EXPECT_LT(peak - before, 20L * 1024) << "peak " << peak << " KiB, at start " << before << " KiB";
}

// Reads one frame of `bytes` with the reader of a service process; the text of its failure.
Task<std::string> read_as_client(std::string bytes) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [a, b] = LocalStream::pair(executor);
  auto [a_read, a_write] = std::move(a).into_split();
  auto [b_read, b_write] = std::move(b).into_split();
  auto writing = tavmir_async::spawn([](WriteHalf& w, std::string data) -> Task<void> {
    std::span<const std::byte> rest = std::as_bytes(std::span(data));
    while (!rest.empty()) rest = rest.subspan(co_await w.write_some(rest));
  }(a_write, std::move(bytes)));
  std::string outcome = "decoded";
  try {
    co_await client::read_frame(b_read);
  } catch (const std::exception&) {
    outcome = tavmir::Error::from_current().alternate_form();
  }
  co_await writing.join();
  co_return outcome;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(IpcHostile, AFrameIsParsedWithinABoundAndARefusedOneGivesItsMemoryBack) {
  struct Case {
    const char* what;
    std::string (*make)();
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"24 MB of zeros: refused before parsing", [] { return frame(value_bomb(std::size_t{24} << 20)); },
       "IPC message refused: more than 2097152 JSON values"},
      {"half a million strings, then garbage: refused after parsing",
       [] {
         std::string text = "{\"Payload\":[";
         for (int i = 0; i < 500000; ++i) text += "\"" + std::string(60, 'a' + i % 26) + "\",";
         text += "0]}x";
         return frame(text);
       },
       "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    long before = rss_kib();
    std::string outcome = block_on(read_as_client(c.make()));
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
    // Neither the frame nor its tree stays with the process. (AddressSanitizer's allocator
    // keeps freed memory in quarantine by design: there this cannot be seen.)
#ifndef TAVMIR_ADDRESS_SANITIZER
    EXPECT_LT(rss_kib() - before, 32L * 1024);
#else
    (void)before;
#endif
  }

  // Counting knows strings: brackets and commas inside them are no values.
  EXPECT_EQ(json_value_bound(R"({"a":"[,{,\"[,"})", 100), 2u);
  EXPECT_EQ(json_value_bound(R"([1,[2,3],{"k":4}])", 100), 7u);
}

// How many of the connections the manager has closed: their end, or a reset when it closed
// one with our frame still unread.
int closed_by_peer(const std::vector<int>& fds) {
  int closed = 0;
  for (int fd : fds) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
  }
  return closed;
}

// Waits until at least `wanted` of the connections are closed; false when `limit` passes first.
Task<bool> until_closed(const std::vector<int>& fds, int wanted, tavmir_async::Duration limit) {
  for (auto end = tavmir_async::Clock::now() + limit; tavmir_async::Clock::now() < end;) {
    if (closed_by_peer(fds) >= wanted) co_return true;
    co_await tavmir_async::sleep(10ms);
  }
  co_return closed_by_peer(fds) >= wanted;
}

struct IdleSecondInstances {
  bool bounded = false;       // all but the newest 32 were dropped
  std::optional<IpcExternalMessage> handed_over;
  std::string lingered;       // how the hand-over's wait after its second ended ("ok" or the error)
  bool all_dropped = false;   // and then the others, once idle long enough
};

Task<IdleSecondInstances> idle_second_instances(IpcName name, fs::path path, int count) {
  auto manager = co_await manager::IpcManagerHandle::create(name);
  auto requests = co_await manager.subscribe_external();
  const std::string hello = frame(R"({"Register":0})");
  std::vector<int> idle;
  while (static_cast<int>(idle.size()) < count) {
    int fd = raw_connect(path);
    if (fd == -2) break;
    if (fd == -1) {
      co_await tavmir_async::sleep(1ms);
      continue;
    }
    EXPECT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    idle.push_back(fd);
  }
  EXPECT_EQ(static_cast<int>(idle.size()), count);
  IdleSecondInstances outcome;
  outcome.bounded = co_await until_closed(idle, count - 32, 30s);

  // A second instance as the program's own: it hands over its request, waits until it was
  // read, stays a second and finds its connection still held.
  auto port = IpcPort{name, 0};
  auto second = co_await client::IpcClient::connect_external(std::move(port));
  auto request = deep_link("tavmir://handed-over");
  co_await second.send(std::move(request));
  outcome.handed_over = co_await next_request(requests, 10s);
  try {
    co_await second.flush(10s);
    co_await tavmir_async::sleep(1s);
    co_await second.flush(10s);
    outcome.lingered = "ok";
  } catch (const std::exception& e) {
    outcome.lingered = e.what();
  }

  outcome.all_dropped = co_await until_closed(idle, count, 30s);
  co_await until_logged("There was an error with an IPC connection: second instance idle for 5 seconds");
  for (int fd : idle) ::close(fd);
  co_return outcome;
}

// Second instances that register and then say nothing: the manager keeps 32 of them at most,
// dropping the oldest (said once), and drops the rest once they have been idle for 5 seconds.
// One that hands its request over meanwhile is served and held past its second.
TEST(IpcHostile, IdleSecondInstancesAreBoundedInNumberAndTime) {
  constexpr int kIdle = 100;  // more than the connections without a connect message kept (64) and 32
  TempDir dir;
  CapturedLog::get().take();
  auto outcome = block_on(idle_second_instances(F(dir / "main.sock"), dir / "main.sock", kIdle));
  std::string log = CapturedLog::get().take();
  EXPECT_TRUE(outcome.bounded) << "more than 32 idle second instances kept";
  EXPECT_EQ(outcome.handed_over, IpcExternalMessage{IpcExternalMessage::RequestOpenDeepLink{"tavmir://handed-over"}});
  EXPECT_EQ(outcome.lingered, "ok");
  EXPECT_TRUE(outcome.all_dropped) << "idle second instances kept";
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = log.find("WARN tavmir::ipc::manager: More than 32 second-instance IPC connections: "
                                          "dropping the oldest", at)) != std::string::npos;
       ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log.substr(0, 2000);
  const std::string idle_line =
      "ERROR tavmir::ipc::manager: There was an error with an IPC connection: second instance idle for 5 seconds";
  EXPECT_NE(log.find(idle_line), std::string::npos) << log.substr(0, 2000);
}

}  // namespace ipc_hostile_test
