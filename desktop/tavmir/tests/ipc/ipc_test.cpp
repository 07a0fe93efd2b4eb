// The IPC layer over real Unix sockets: addresses, frames and envelopes, the peer check,
// the client and the listener side of the main socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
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

namespace fs = std::filesystem;
using namespace tavmir::ipc;
using tavmir_async::Task;
using tavmir_test_support::TempDir;

namespace ipc_test {

IpcName N(std::string name) { return IpcName(IpcName::Namespaced{std::move(name)}); }
IpcName F(fs::path path) { return IpcName(IpcName::FilePath{std::move(path)}); }

tavmir_serde::RawJson json(std::string_view text) { return tavmir_serde::RawJson::parse(text); }

// The text of whatever `f` throws, or "" when it returns.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return tavmir::Error::from_current().alternate_form();
  }
  return "";
}

// ---- addresses --------------------------------------------------------------------

TEST(IpcPort, ParsesTheAddressOfAChannel) {
  struct Case {
    std::string text;
    std::optional<IpcPort> port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"N:::prod-tavmir_main.sock:::2", IpcPort{N("prod-tavmir_main.sock"), 2}, ""},
      {"F:::/run/user/1000/x.sock:::7", IpcPort{F("/run/user/1000/x.sock"), 7}, ""},
      // Any kind but "F" is a namespaced name; the name may be empty.
      {"X:::name:::1", IpcPort{N("name"), 1}, ""},
      {":::name:::1", IpcPort{N("name"), 1}, ""},
      {"N::::::0", IpcPort{N(""), 0}, ""},
      {"N:::a:::+42", IpcPort{N("a"), 42}, ""},
      {"N:::a:::007", IpcPort{N("a"), 7}, ""},
      {"N:::a:::4294967295", IpcPort{N("a"), 4294967295u}, ""},
      {"N:::a:b:::3", IpcPort{N("a:b"), 3}, ""},
      {"N::::a:::3", IpcPort{N(":a"), 3}, ""},
      {"N:::a:::-1", std::nullopt, "invalid digit found in string"},
      {"N:::a:::+", std::nullopt, "invalid digit found in string"},
      {"N:::a:::1a", std::nullopt, "invalid digit found in string"},
      {"N:::a:::", std::nullopt, "cannot parse integer from empty string"},
      {"N:::a:::4294967296", std::nullopt, "number too large to fit in target type"},
      // A name that ends with a colon joins the next separator: the id begins with it.
      {"N:::a::::1", std::nullopt, "invalid digit found in string"},
      {"N:::a", std::nullopt, "Invalid IPC port format"},
      {"N:::a:::1:::", std::nullopt, "Invalid IPC port format"},
      {"N:::a:::b:::1", std::nullopt, "Invalid IPC port format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.port) {
      EXPECT_EQ(IpcPort::parse(c.text), *c.port);
    } else {
      EXPECT_EQ(error_of([&] { IpcPort::parse(c.text); }), c.error);
    }
  }
}

TEST(IpcPort, WritesWhatItParses) {
  for (const IpcPort& port : {IpcPort{N("prod-tavmir_main.sock"), 2}, IpcPort{N(":odd:name"), 0},
                              IpcPort{F("/tmp/a b/c.sock"), 7}}) {
    EXPECT_EQ(IpcPort::parse(port.to_string()), port) << port.to_string();
  }
  EXPECT_EQ(IpcPort(N("prod-tavmir_main.sock"), 2).to_string(), "N:::prod-tavmir_main.sock:::2");
  EXPECT_EQ(IpcPort(F("/tmp/\xff.sock"), 7).to_string(), "F:::/tmp/\xEF\xBF\xBD.sock:::7");
  EXPECT_EQ(fmt::format("{}", N("dev-tavmir_main.sock")), "dev-tavmir_main.sock");
}

TEST(IpcPort, NamesBecomeSocketFiles) {
  PrivateRuntimeDir dir;
  EXPECT_EQ(to_local_socket_name(N("prod-tavmir_main.sock")).path(),
            dir.run() / "tavmir" / "ipc" / "prod-tavmir_main.sock");
  EXPECT_EQ(to_local_socket_name(F("/somewhere/x.sock")).path(), "/somewhere/x.sock");
  // A namespaced name never leads out of the socket folder.
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_NE(error_of([&] { to_local_socket_name(N(bad)); }).find("Unsupported local socket name"),
              std::string::npos)
        << bad;
  }
  EXPECT_EQ(main_socket_name(dir.run()), N("prod-tavmir_main.sock"));
}

// ---- envelopes --------------------------------------------------------------------

TEST(IpcEnvelope, ReadsEnvelopesByTheExternallyTaggedRules) {
  using M = IpcServiceMessage;
  struct Case {
    std::string text;
    std::optional<M> message;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {R"("Ready")", M(M::Ready{}), ""},
      {R"({"Ready":null})", M(M::Ready{}), ""},
      {R"( {"Re\u0061dy" : null}
)", M(M::Ready{}), ""},
      {R"({"Register":0})", M(M::Register{0}), ""},
      {R"({"Register":4294967295})", M(M::Register{4294967295u}), ""},
      {R"({"Payload":null})", M(M::Payload{json("null")}), ""},
      {R"({"Payload":"x"})", M(M::Payload{json(R"("x")")}), ""},
      {R"({"Payload":{"b":1,"a":[true]}})", M(M::Payload{json(R"({"b":1,"a":[true]})")}), ""},
      {R"({"Payload": [ 1 , {"a" :2} ] })", M(M::Payload{json(R"([ 1 , {"a" :2} ])")}), ""},
      {R"({"Payload":{"a":1,}})", std::nullopt, "trailing comma"},
      {R"({"Payload":"\ud800"})", std::nullopt, "lone leading surrogate"},
      {R"({"Ready":0})", std::nullopt, "expected unit"},
      {R"("Register")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {R"({"Register":4294967296})", std::nullopt, "expected u32"},
      {R"({"Register":-1})", std::nullopt, "expected u32"},
      {R"({"Register":7.0})", std::nullopt, "invalid type: floating point"},
      {R"({"Register":7,"Ready":null})", std::nullopt, "expected value"},
      {R"({"Args":1})", std::nullopt, "unknown variant `Args`, expected one of `Register`, `Ready`, `Payload`"},
      {R"({"Payload":{}} x)", std::nullopt, "trailing characters"},
      {"", std::nullopt, "EOF while parsing a value"},
      // 127 levels of nesting in all, the envelope's own included, and no more.
      {R"({"Payload":)" + std::string(126, '[') + std::string(126, ']') + "}",
       M(M::Payload{json(std::string(126, '[') + std::string(126, ']'))}), ""},
      {R"({"Payload":)" + std::string(127, '[') + std::string(127, ']') + "}", std::nullopt,
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.message) {
      EXPECT_EQ(deserialize_service_message(c.text), *c.message);
    } else {
      EXPECT_NE(error_of([&] { deserialize_service_message(c.text); }).find(c.error), std::string::npos)
          << error_of([&] { deserialize_service_message(c.text); });
    }
  }
  EXPECT_EQ(deserialize_main_message(R"("Exit")"), IpcMainMessage(IpcMainMessage::Exit{}));
  EXPECT_EQ(deserialize_main_message(R"({"Exit":null})"), IpcMainMessage(IpcMainMessage::Exit{}));
  EXPECT_EQ(deserialize_main_message(R"({"Args":null})"), IpcMainMessage(IpcMainMessage::Args{json("null")}));
  EXPECT_EQ(variant_name(deserialize_main_message(R"({"Payload":[1]})")), "Payload");
}

TEST(IpcEnvelope, SecondInstanceRequestsAsJsonValues) {
  using X = IpcExternalMessage;
  EXPECT_EQ(into_value(X(X::RequestOpenProject{"C:\\a b\\Ünï.tvproj"})).text(),
            R"({"RequestOpenProject":{"project_path":"C:\\a b\\Ünï.tvproj"}})");
  EXPECT_EQ(serialize(X(X::RequestOpenDeepLink{""})).text(), R"({"RequestOpenDeepLink":{"deep_link":""}})");

  EXPECT_EQ(external_message_from_value(json(R"({"RequestOpenProject":{"other":1,"project_path":"p"}})")),
            X(X::RequestOpenProject{"p"}));
  // Read from its text like any message: a struct variant's fields may come as an array.
  EXPECT_EQ(external_message_from_value(json(R"({"RequestOpenDeepLink":["d"]})")), X(X::RequestOpenDeepLink{"d"}));
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> failures = {
      {R"({"RequestOpenProject":{}})", "missing field `project_path`"},
      {R"({"RequestOpenDeepLink":{"deep_link":1}})", "expected a string"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"RequestOpenProject":{"project_path":"p"},"RequestOpenDeepLink":{"deep_link":"d"}})",
       "expected value at line 1 column 42"},
      {R"("RequestOpenDeepLink")", "expected struct variant"},
      {R"(3)", "expected value"},
  };
  for (const auto& c : failures) {
    EXPECT_NE(error_of([&] { external_message_from_value(json(c.json)); }).find(c.error), std::string::npos)
        << c.json << " -> " << error_of([&] { external_message_from_value(json(c.json)); });
  }
}

// ---- frames -----------------------------------------------------------------------

// Everything that arrives on `reader` until the other end closes.
Task<std::string> read_to_end(ReadHalf& reader) {
  std::string out;
  std::byte buffer[4096];
  while (std::size_t n = co_await reader.read_some(buffer)) out.append(reinterpret_cast<const char*>(buffer), n);
  co_return out;
}

Task<std::string> written_frames() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [a, b] = LocalStream::pair(executor);
  auto [a_read, a_write] = std::move(a).into_split();
  auto [b_read, b_write] = std::move(b).into_split();
  IpcServiceMessage ready = IpcServiceMessage::Ready{};
  IpcMainMessage exit = IpcMainMessage::Exit{};
  IpcServiceMessage register5 = IpcServiceMessage::Register{5};
  IpcServiceMessage register0 = IpcServiceMessage::Register{0};
  IpcServiceMessage payload = IpcServiceMessage::Payload{json(R"({"b":2,"a":1})")};
  co_await client::write_frame(a_write, std::move(ready));
  co_await client::write_frame(a_write, std::move(exit));
  co_await client::write_frame(a_write, std::move(register5));
  co_await client::write_frame(a_write, std::move(register0));
  co_await client::write_frame(a_write, std::move(payload));
  { auto done = std::move(a_write); }
  co_return co_await read_to_end(b_read);
}

TEST(IpcFrame, WritesTheLengthAndCompactJson) {
  using namespace std::string_literals;
  EXPECT_EQ(block_on(written_frames()),
            "\0\0\0\x07\"Ready\""s
            "\0\0\0\x06\"Exit\""s
            "\0\0\0\x0E{\"Register\":5}"s
            "\0\0\0\x0E{\"Register\":0}"s
            "\0\0\0\x19{\"Payload\":{\"b\":2,\"a\":1}}"s);
}

// Reads one frame from the raw bytes given, on either side.
Task<std::string> read_one(std::string bytes, FrameSide side) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [a, b] = LocalStream::pair(executor);
  auto [a_read, a_write] = std::move(a).into_split();
  auto [b_read, b_write] = std::move(b).into_split();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    sent += co_await a_write.write_some(std::as_bytes(std::span(bytes)).subspan(sent));
  }
  { auto done = std::move(a_write); }
  std::string outcome;
  try {
    if (side == FrameSide::Manager) {
      outcome = "ok " + std::string(variant_name(co_await manager::read_frame(b_read)));
    } else {
      outcome = "ok " + std::string(variant_name(co_await client::read_frame(b_read)));
    }
  } catch (const std::exception&) {
    outcome = tavmir::Error::from_current().alternate_form();
  }
  co_return outcome;
}

TEST(IpcFrame, RefusesLengthsOutOfBoundsAndCutStreams) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string manager;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"\0\0\0\0"s, "Invalid read IPC message size: 0", "Invalid read IPC message size (client): 0"},
      {"\xFF\xFF\xFF\xFF"s, "Invalid read IPC message size: -1", "Invalid read IPC message size (client): -1"},
      {"\x80\0\0\0"s, "Invalid read IPC message size: -2147483648",
       "Invalid read IPC message size (client): -2147483648"},
      {"\x20\0\0\0"s, "Read IPC Message size too large: 536870912",
       "Read IPC Message size too large (client): 536870912"},
      {"\x7F\xFF\xFF\xFF"s, "Read IPC Message size too large: 2147483647",
       "Read IPC Message size too large (client): 2147483647"},
      {"\0\0\x10\0{}"s, "early eof", "early eof"},
      {"\0\0"s, "early eof", "early eof"},
      {"\0\0\0\x07\"Rea"s, "early eof", "early eof"},
      {"\0\0\0\x07\"Ready\""s, "ok Ready", "unknown variant `Ready`"},
      {"\0\0\0\x06\"Exit\""s, "unknown variant `Exit`", "ok Exit"},
      {"\0\0\0\x08\"Ready\"\n"s, "ok Ready", "unknown variant `Ready`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_NE(block_on(read_one(c.bytes, FrameSide::Manager)).find(c.manager), std::string::npos)
        << block_on(read_one(c.bytes, FrameSide::Manager));
    EXPECT_NE(block_on(read_one(c.bytes, FrameSide::Client)).find(c.client), std::string::npos)
        << block_on(read_one(c.bytes, FrameSide::Client));
  }
}

// Heap bytes in use while a frame announces the largest length and sends a few bytes only.
Task<std::size_t> heap_growth_of_a_big_announced_frame() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [a, b] = LocalStream::pair(executor);
  auto [a_read, a_write] = std::move(a).into_split();
  auto [b_read, b_write] = std::move(b).into_split();
  auto before = ::mallinfo2();
  auto reading = tavmir_async::spawn([](ReadHalf& reader) -> Task<std::string> {
    try {
      co_await read_frame_payload(reader, FrameSide::Manager);
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "read";
  }(b_read));
  std::string bytes = std::string("\x1F\xFF\xFF\xFF") + "{\"Payload\":";
  co_await a_write.write_some(std::as_bytes(std::span(bytes)));
  while (a_write.unread_by_peer() > 0) co_await tavmir_async::sleep(std::chrono::milliseconds(5));
  auto during = ::mallinfo2();
  { auto done = std::move(a_write); }
  EXPECT_EQ(co_await reading.join(), "early eof");
  co_return (during.uordblks + during.hblkhd) - (before.uordblks + before.hblkhd);
}

TEST(IpcFrame, ALengthAloneDoesNotReserveItsSize) {
  EXPECT_LT(block_on(heap_growth_of_a_big_announced_frame()), std::size_t{8} << 20);
}

// ---- local sockets ----------------------------------------------------------------

TEST(LocalSocket, PeerCheckRefusesOtherUsers) {
  EXPECT_EQ(error_of([] { check_peer(PeerCredentials{.pid = 42, .uid = 1000, .gid = 1000}, 1000); }), "");
  EXPECT_EQ(error_of([] { check_peer(PeerCredentials{.pid = 42, .uid = 1001, .gid = 1000}, 1000); }),
            "Refused a local connection of another user (uid 1001, pid 42)");
  EXPECT_NE(error_of([] { check_peer(PeerCredentials{.pid = 42, .uid = 0, .gid = 0}, 1000); }), "");
}

// A listener that admits another user than this process's: its own connection is refused
// and closed, and the listener goes on accepting.
Task<std::string> refused_then_admitted(fs::path path) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = LocalListener::bind(LocalSocketName(path), executor);
  listener.set_allowed_uid(::geteuid() + 1);
  auto refused_client = co_await LocalStream::connect(LocalSocketName(path));
  std::string refusal;
  try {
    co_await listener.accept();
  } catch (const std::exception&) {
    refusal = tavmir::Error::from_current().alternate_form();
  }
  auto [refused_read, refused_write] = std::move(refused_client).into_split();
  std::byte buffer[16];
  EXPECT_EQ(co_await refused_read.read_some(buffer), 0u) << "the refused connection is closed";

  listener.set_allowed_uid(::geteuid());
  auto admitted_client = co_await LocalStream::connect(LocalSocketName(path));
  auto admitted = co_await listener.accept();
  EXPECT_EQ(admitted.peer_credentials().pid, ::getpid());
  EXPECT_EQ(admitted.peer_credentials().uid, ::geteuid());
  co_return refusal;
}

TEST(LocalSocket, AcceptRefusesAPeerOfAnotherUser) {
  TempDir dir;
  EXPECT_EQ(block_on(refused_then_admitted(dir / "s.sock")),
            fmt::format("Refused a local connection of another user (uid {}, pid {})", ::geteuid(), ::getpid()));
}

Task<std::string> accept_one(fs::path path) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = LocalListener::bind(LocalSocketName(path), executor);
  ::chmod(path.c_str(), 0777);
  std::string refusal;
  try {
    co_await listener.accept();
  } catch (const std::exception&) {
    refusal = tavmir::Error::from_current().alternate_form();
  }
  co_return refusal;
}

// With the rights to do so, a real process of another user connects.
TEST(LocalSocket, APeerProcessOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  fs::path path = dir / "s.sock";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char c;
        // The listener closes the connection: end of file.
        ::_exit(::read(fd, &c, 1) == 0 ? 0 : 3);
      }
      ::close(fd);
      ::usleep(10000);
    }
    ::_exit(4);
  }
  std::string refusal = block_on(accept_one(path));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(refusal, fmt::format("Refused a local connection of another user (uid 65534, pid {})", child));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LocalSocket, OneListenerPerNameAndNoFileLeftBehind) {
  TempDir dir;
  fs::path path = dir / "s.sock";
  auto runtime = tavmir_async::Runtime::current_thread();
  {
    auto first = LocalListener::bind(LocalSocketName(path), runtime.executor());
    EXPECT_NE(error_of([&] { LocalListener::bind(LocalSocketName(path), runtime.executor()); })
                  .find("Address already in use"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path)) << "the listener removes its socket file";

  // A socket file whose listener died without removing it is taken over.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(error_of([&] { LocalListener::bind(LocalSocketName(path), runtime.executor()); }), "");
}

// ---- client -----------------------------------------------------------------------

std::string describe_frame(const IpcServiceMessage& m) {
  if (auto* r = std::get_if<IpcServiceMessage::Register>(&m.value)) return fmt::format("Register {}", r->value);
  if (auto* p = std::get_if<IpcServiceMessage::Payload>(&m.value)) return "Payload " + std::string(p->value.text());
  return std::string(variant_name(m));
}

struct ClientRun {
  std::vector<std::string> at_main;
  std::vector<std::string> at_service;
  bool incoming_closed = false;
};

Task<ClientRun> service_client_round_trip(fs::path path) {
  ClientRun run;
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = LocalListener::bind(LocalSocketName(path), executor);
  auto port = IpcPort{F(path), 9};
  auto [client, incoming] = co_await client::IpcClient::connect(std::move(port));
  // Sent at once, before the main side has even accepted: Register still comes first.
  for (int i = 0; i < 100; ++i) {
    IpcServiceMessage message = IpcServiceMessage::Payload{tavmir_serde::RawJson::of(i)};
    co_await client.send(std::move(message));
  }
  IpcServiceMessage ready = IpcServiceMessage::Ready{};
  EXPECT_TRUE(client.try_send(std::move(ready)));
  auto main_side = co_await listener.accept();
  auto [reader, writer] = std::move(main_side).into_split();
  for (int i = 0; i < 102; ++i) run.at_main.push_back(describe_frame(co_await manager::read_frame(reader)));

  IpcMainMessage args = IpcMainMessage::Args{json(R"({"quality":"high"})")};
  IpcMainMessage payload = IpcMainMessage::Payload{json("[1,2]")};
  IpcMainMessage exit = IpcMainMessage::Exit{};
  co_await client::write_frame(writer, std::move(args));
  co_await client::write_frame(writer, std::move(payload));
  co_await client::write_frame(writer, std::move(exit));
  { auto closing = std::move(writer); }
  while (auto m = co_await incoming.recv()) {
    std::string text(variant_name(*m));
    if (auto* a = std::get_if<IpcMainMessage::Args>(&m->value)) text += " " + std::string(a->value.text());
    run.at_service.push_back(text);
  }
  run.incoming_closed = true;
  co_return run;
}

TEST(IpcClient, RegistersFirstAndKeepsTheOrderBothWays) {
  TempDir dir;
  ClientRun run = block_on(service_client_round_trip(dir / "main.sock"));
  ASSERT_EQ(run.at_main.size(), 102u);
  EXPECT_EQ(run.at_main.front(), "Register 9");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(run.at_main[i + 1], fmt::format("Payload {}", i));
  EXPECT_EQ(run.at_main.back(), "Ready");
  EXPECT_EQ(run.at_service, (std::vector<std::string>{R"(Args {"quality":"high"})", "Payload", "Exit"}));
  EXPECT_TRUE(run.incoming_closed) << "the queue ends when the main process closes the connection";
}

struct BackPressure {
  std::size_t queued = 0;
  std::string send_error;
  std::string try_send_error;
};

// The main side accepts and never reads, then closes.
Task<BackPressure> fill_and_break(fs::path path) {
  BackPressure out;
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = LocalListener::bind(LocalSocketName(path), executor);
  auto port = IpcPort{F(path), 0};
  auto client = co_await client::IpcClient::connect_external(std::move(port));
  std::optional<LocalStream> main_side(co_await listener.accept());
  while (true) {
    IpcServiceMessage message = IpcServiceMessage::Payload{json(R"("0123456789")")};
    if (!client.try_send(std::move(message))) break;
    ++out.queued;
    // Let the writer fill the socket before the queue.
    if (out.queued % 64 == 0) co_await tavmir_async::sleep(std::chrono::milliseconds(1));
  }
  main_side.reset();
  // The writer fails on the closed connection and the queue closes behind it.
  for (int i = 0; i < 500 && out.try_send_error.empty(); ++i) {
    co_await tavmir_async::sleep(std::chrono::milliseconds(5));
    IpcServiceMessage ready = IpcServiceMessage::Ready{};
    try {
      client.try_send(std::move(ready));
    } catch (const std::exception&) {
      out.try_send_error = tavmir::Error::from_current().alternate_form();
    }
  }
  try {
    IpcServiceMessage ready = IpcServiceMessage::Ready{};
    co_await client.send(std::move(ready));
  } catch (const std::exception&) {
    out.send_error = tavmir::Error::from_current().alternate_form();
  }
  co_return out;
}

TEST(IpcClient, AFullQueueDropsAndAClosedOneFails) {
  TempDir dir;
  CapturedLog::get().take();
  BackPressure r = block_on(fill_and_break(dir / "main.sock"));
  std::string log = CapturedLog::get().take();
  // The queue's 4096 places come on top of what the socket itself took.
  EXPECT_GT(r.queued, client::IpcClient::kQueueCapacity);
  EXPECT_EQ(r.try_send_error, "Service IPC channel closed");
  EXPECT_EQ(r.send_error, "channel closed");
  EXPECT_NE(log.find("ERROR tavmir::ipc::client: Failed to send IPC message: write: "), std::string::npos) << log;
}

enum class MainSide { Reads, NeverReads, Closes };

Task<std::string> flush_against(fs::path path, MainSide behaviour) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = LocalListener::bind(LocalSocketName(path), executor);
  auto port = IpcPort{F(path), 0};
  auto client = co_await client::IpcClient::connect_external(std::move(port));
  IpcServiceMessage request = IpcServiceMessage::Payload{json(R"({"RequestOpenDeepLink":{"deep_link":"x"}})")};
  co_await client.send(std::move(request));
  std::optional<LocalStream> main_side(co_await listener.accept());
  auto [reader, writer] = std::move(*main_side).into_split();
  if (behaviour == MainSide::Reads) {
    co_await manager::read_frame(reader);
    co_await manager::read_frame(reader);
  }
  if (behaviour == MainSide::Closes) {
    auto gone_reader = std::move(reader);
    auto gone_writer = std::move(writer);
  }
  // Whether the writer wrote before or after the close, the flush must fail.
  const char* closed = behaviour == MainSide::Closes ? "closed" : "";
  std::string outcome = "flushed";
  try {
    co_await client.flush(std::chrono::milliseconds(300));
    if (*closed) outcome = "flushed although the main process had closed the connection";
  } catch (const tavmir_async::Elapsed&) {
    outcome = "elapsed";
  } catch (const std::exception&) {
    outcome = *closed ? "closed" : tavmir::Error::from_current().alternate_form();
  }
  co_return outcome;
}

TEST(IpcClient, FlushWaitsUntilTheMainProcessHasReadEverything) {
  TempDir dir;
  EXPECT_EQ(block_on(flush_against(dir / "a.sock", MainSide::Reads)), "flushed");
  EXPECT_EQ(block_on(flush_against(dir / "b.sock", MainSide::NeverReads)), "elapsed");
  EXPECT_EQ(block_on(flush_against(dir / "c.sock", MainSide::Closes)), "closed");
}

// ---- the listener side of the main socket -----------------------------------------

Task<std::vector<IpcExternalMessage>> external_requests(IpcName name) {
  auto manager = co_await manager::IpcManagerHandle::create(name);
  auto requests = co_await manager.subscribe_external();
  auto port = IpcPort{name, 0};
  auto client = co_await client::IpcClient::connect_external(std::move(port));
  std::vector<IpcServiceMessage> sent = {
      IpcServiceMessage::Payload{json(R"({"OpenSomething":{}})")},
      IpcServiceMessage::Ready{},
      IpcServiceMessage::Payload{into_value(IpcExternalMessage::RequestOpenProject{"/p/a b.tvproj"})},
      IpcServiceMessage::Register{0},
      IpcServiceMessage::Payload{into_value(IpcExternalMessage::RequestOpenDeepLink{"tavmir://x"})},
  };
  for (auto& m : sent) co_await client.send(std::move(m));
  std::vector<IpcExternalMessage> received;
  for (int i = 0; i < 2; ++i) received.push_back(*co_await requests.recv());
  co_return received;
}

TEST(IpcManager, PassesOnTheRequestsOfASecondInstanceInOrder) {
  PrivateRuntimeDir dir;
  CapturedLog::get().take();
  auto received = block_on(external_requests(N("prod-tavmir_main.sock")));
  std::string log = CapturedLog::get().take();
  EXPECT_EQ(received, (std::vector<IpcExternalMessage>{IpcExternalMessage::RequestOpenProject{"/p/a b.tvproj"},
                                                      IpcExternalMessage::RequestOpenDeepLink{"tavmir://x"}}));
  EXPECT_NE(log.find("INFO tavmir::ipc::manager: Starting IPC listener on: prod-tavmir_main.sock"), std::string::npos);
  EXPECT_NE(log.find("INFO tavmir::ipc::manager: Service IPC listener started on: prod-tavmir_main.sock"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR tavmir::ipc::manager: Failed to parse external message: unknown variant `OpenSomething`"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(dir.run() / "tavmir" / "ipc" / "prod-tavmir_main.sock")) << "gone with its runtime";
}

// Sends raw frames as a first peer would and waits until the manager closes the connection.
Task<void> refused_connection(IpcName name, std::vector<std::string> frames, bool subscribe) {
  auto manager = co_await manager::IpcManagerHandle::create(name);
  std::optional<tavmir_async::broadcast::Receiver<manager::ExternalMessage>> requests;
  if (subscribe) requests.emplace(co_await manager.subscribe_external());
  auto stream = co_await LocalStream::connect(to_local_socket_name(name));
  auto [reader, writer] = std::move(stream).into_split();
  for (const auto& f : frames) co_await write_frame_payload(writer, f);
  std::byte buffer[16];
  EXPECT_EQ(co_await reader.read_some(buffer), 0u);
}

TEST(IpcManager, RefusesWhatIsNotAConnectMessage) {
  TempDir dir;
  IpcName name = F(dir / "main.sock");
  struct Case {
    std::vector<std::string> frames;
    bool subscribe;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{R"("Ready")"}, true, "There was an error with an IPC connection: Expected a connect message, got Ready"},
      {{R"({"Payload":1})"}, true, "There was an error with an IPC connection: Expected a connect message, got Payload"},
      {{R"({"Register":7})"}, true, "There was an error with an IPC connection: IPC channel with ID 7 does not exist"},
      {{R"({"Register":)"}, true, "There was an error with an IPC connection: EOF while parsing a value"},
      // Nobody to pass the request on to: it is lost, and the connection ends.
      {{R"({"Register":0})", R"({"Payload":{"RequestOpenDeepLink":{"deep_link":"x"}}})"},
       false,
       "Failed to send IPC message from external client: channel closed"},
  };
  for (const auto& c : cases) {
    CapturedLog::get().take();
    block_on(refused_connection(name, c.frames, c.subscribe));
    std::string log = CapturedLog::get().take();
    EXPECT_NE(log.find("ERROR tavmir::ipc::manager: " + c.log), std::string::npos) << log;
  }
}

// The error of the listeners made on `name`, one after the other.
Task<std::string> listeners(IpcName name, int count) {
  std::vector<manager::IpcManagerHandle> made;
  std::string error;
  try {
    for (int i = 0; i < count; ++i) made.push_back(co_await manager::IpcManagerHandle::create(name));
  } catch (const std::exception&) {
    error = tavmir::Error::from_current().alternate_form();
  }
  co_return error;
}

TEST(IpcManager, OneListenerPerName) {
  TempDir dir;
  EXPECT_NE(block_on(listeners(F(dir / "main.sock"), 2)).find("Failed to create the IPC listener.: bind "),
            std::string::npos);
  EXPECT_EQ(block_on(listeners(N("a/b"), 1)),
            "Failed to obtain the IPC server address name.: Unsupported local socket name: a/b");
}

// A tracked envelope is read once the peer has taken its whole frame off the connection, and
// not before: part of it read is not enough.
Task<void> deliveries_follow_the_reader(fs::path path) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = LocalListener::bind(LocalSocketName(path), executor);
  // Named before the co_await: g++ destroys an aggregate made inside the awaited call twice.
  IpcPort port{IpcName(IpcName::FilePath{path}), 1};
  auto connected = co_await client::IpcClient::connect(std::move(port));
  auto stream = co_await listener.accept();
  auto [reader, writer] = std::move(stream).into_split();
  (void)co_await manager::read_frame(reader);  // Register
  auto& sender = connected.first;
  auto first = sender.try_send_tracked(IpcServiceMessage::Payload{tavmir_serde::RawJson::of(std::string(1000, 'a'))});
  auto second = sender.try_send_tracked(IpcServiceMessage::Payload{tavmir_serde::RawJson::of(std::string("b"))});
  EXPECT_TRUE(first && second);
  if (!first || !second) co_return;
  std::byte head[4];
  std::size_t got = 0;
  while (got < sizeof head) got += co_await reader.read_some(std::span(head).subspan(got));
  const std::size_t length = (std::size_t{std::to_integer<unsigned char>(head[0])} << 24) |
                             (std::size_t{std::to_integer<unsigned char>(head[1])} << 16) |
                             (std::size_t{std::to_integer<unsigned char>(head[2])} << 8) |
                             std::to_integer<unsigned char>(head[3]);
  std::vector<std::byte> payload(length);
  got = 0;
  while (got + 1 < length) got += co_await reader.read_some(std::span(payload).subspan(got, length - 1 - got));
  // All of it but its last byte: the writer looks every few milliseconds, and still says unread.
  for (int i = 0; i < 4; ++i) co_await tavmir_async::sleep(std::chrono::milliseconds(10));
  EXPECT_FALSE(first->read());
  while (got < length) got += co_await reader.read_some(std::span(payload).subspan(got));
  (void)co_await manager::read_frame(reader);
  while (!first->read() || !second->read()) co_await tavmir_async::sleep(std::chrono::milliseconds(1));
}

TEST(IpcClient, ATrackedEnvelopeIsReadOnceThePeerHasReadItsWholeFrame) {
  TempDir dir;
  block_on(tavmir_async::timeout(std::chrono::seconds(30), deliveries_follow_the_reader(dir / "main.sock")));
}

}  // namespace ipc_test

// ---- service channels ---------------------------------------------------------------

namespace ipc_test::channels {

using manager::IpcChannel;
using manager::IpcManagerHandle;

std::string describe_envelope(const manager::ServiceEnvelope& e) { return describe_frame(e.message); }

Task<IpcMainMessage> payload(int n) { co_return IpcMainMessage::Payload{tavmir_serde::RawJson::of(n)}; }

Task<void> service_send(client::IpcClient& c, IpcServiceMessage m) { co_await c.send(std::move(m)); }

// Waits until the log holds `text` (at most 5 s).
Task<bool> logged(std::string text, std::string& log) {
  for (int i = 0; i < 500; ++i) {
    log += CapturedLog::get().take();
    if (log.find(text) != std::string::npos) co_return true;
    co_await tavmir_async::sleep(std::chrono::milliseconds(10));
  }
  co_return false;
}

Task<void> join_once(IpcName name) {
  auto manager = co_await IpcManagerHandle::create(name);
  IpcChannel first = co_await manager.create_channel();
  IpcChannel second = co_await manager.create_channel();
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);

  // 32 wait for the service; the 33rd waits for room.
  for (int i = 0; i < 32; ++i) {
    IpcMainMessage m = co_await payload(i);
    co_await first.send(std::move(m));
  }
  auto thirty_third = tavmir_async::spawn([](IpcChannel& ch) -> Task<void> {
    IpcMainMessage m = co_await payload(32);
    co_await ch.send(std::move(m));
  }(first));
  co_await tavmir_async::sleep(std::chrono::milliseconds(50));
  EXPECT_FALSE(thirty_third.is_finished());

  auto port = IpcPort{name, 1};
  auto [service, incoming] = co_await client::IpcClient::connect(std::move(port));
  for (int i = 0; i <= 32; ++i) {
    auto m = co_await incoming.recv();
    EXPECT_EQ(m ? m->value.index() : 9u, 1u);
    EXPECT_EQ(std::get<IpcMainMessage::Payload>(m->value).value.read<int>(), i);
  }
  co_await thirty_third.join();

  for (const char* text : {R"("Ready")", R"({"Payload":{"a":1}})", R"({"Register":9})"}) {
    IpcServiceMessage m = deserialize_service_message(text);
    co_await service_send(service, std::move(m));
  }
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(describe_envelope(*co_await first.incoming.recv()));
  EXPECT_EQ(got, (std::vector<std::string>{"Ready", R"(Payload {"a":1})", "Register 9"}));

  // A second connection for the same channel, and one for a channel never made.
  std::string log;
  for (std::uint32_t id : {1u, 7u}) {
    auto other = IpcPort{name, id};
    auto intruder = co_await client::IpcClient::connect(std::move(other));
    EXPECT_TRUE(co_await logged(fmt::format("ERROR tavmir::ipc::manager: There was an error with an IPC connection: "
                                            "IPC channel with ID {} does not exist", id),
                                log));
  }
  IpcServiceMessage two = deserialize_service_message(R"({"Payload":2})");
  co_await service_send(service, std::move(two));
  EXPECT_EQ(describe_envelope(*co_await first.incoming.recv()), "Payload 2") << "the first connection goes on";
}

TEST(IpcChannels, EachChannelJoinsItsServiceOnceAndCarriesEnvelopesInOrder) {
  TempDir dir;
  CapturedLog::get().take();
  block_on(join_once(F(dir / "main.sock")));
}

Task<void> letting_go(IpcName name) {
  auto manager = co_await IpcManagerHandle::create(name);
  std::string log;
  // The main side lets go of its sending end: the writer ends quietly, the frames of the
  // service still arrive.
  {
    IpcChannel channel = co_await manager.create_channel();
    auto port = IpcPort{name, channel.id()};
    auto [service, incoming] = co_await client::IpcClient::connect(std::move(port));
    IpcServiceMessage ready = IpcServiceMessage::Ready{};
    co_await service_send(service, std::move(ready));
    EXPECT_EQ(describe_envelope(*co_await channel.incoming.recv()), "Ready");
    { auto gone = std::move(channel.sender); }
    EXPECT_EQ(co_await incoming.recv(), std::nullopt) << "the service reads the end";
    IpcServiceMessage one = deserialize_service_message(R"({"Payload":1})");
    co_await service_send(service, std::move(one));
    EXPECT_EQ(describe_envelope(*co_await channel.incoming.recv()), "Payload 1");
    log += CapturedLog::get().take();
    EXPECT_EQ(log.find("IPC connection closed for channel"), std::string::npos);
  }
  // The service goes: sends fail, the incoming queue stays open and quiet.
  IpcChannel channel = co_await manager.create_channel();
  {
    auto port = IpcPort{name, channel.id()};
    auto [service, incoming] = co_await client::IpcClient::connect(std::move(port));
    IpcServiceMessage ready = IpcServiceMessage::Ready{};
    co_await service_send(service, std::move(ready));
    co_await service.flush(std::chrono::seconds(5));
  }
  EXPECT_TRUE(co_await logged(fmt::format("INFO tavmir::ipc::manager: IPC connection closed for channel {}", channel.id()),
                              log));
  EXPECT_TRUE(log.find("DEBUG tavmir::ipc::manager: Failed to read incoming IPC message, service is probably closed. "
                       "Terminating: early eof") != std::string::npos)
      << log;
  bool failed = false;
  try {
    IpcMainMessage m = co_await payload(1);
    co_await channel.send(std::move(m));
  } catch (const tavmir_async::ChannelClosed&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(describe_envelope(*co_await channel.incoming.recv()), "Ready");
  EXPECT_FALSE(channel.incoming.is_terminated());
}

// A service that shuts its end while the main process still has a message for it (it is
// ending): the connection ends as a closed one, not as an error.
Task<void> shut_while_sent_to(IpcName name) {
  auto manager = co_await IpcManagerHandle::create(name);
  IpcChannel channel = co_await manager.create_channel();
  auto stream = co_await LocalStream::connect(to_local_socket_name(name));
  auto [reader, writer] = std::move(stream).into_split();
  co_await write_frame_payload(writer, fmt::format(R"({{"Register":{}}})", channel.id()));
  co_await write_frame_payload(writer, R"("Ready")");
  EXPECT_EQ(describe_envelope(*co_await channel.incoming.recv()), "Ready");
  // Its reading end shut, its writing end open: only the main side's write can tell.
  EXPECT_EQ(::shutdown(reader.native_handle(), SHUT_RD), 0);
  IpcMainMessage m = co_await payload(1);
  co_await channel.send(std::move(m));
  std::string log;
  EXPECT_TRUE(co_await logged(
      fmt::format("INFO tavmir::ipc::manager: IPC connection closed for channel {}: write: ", channel.id()), log))
      << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST(IpcChannels, AServiceThatShutsItsEndWhileSentToEndsAsClosed) {
  TempDir dir;
  CapturedLog::get().take();
  block_on(shut_while_sent_to(F(dir / "main.sock")));
}

TEST(IpcChannels, EitherSideMayLetGo) {
  TempDir dir;
  CapturedLog::get().take();
  block_on(letting_go(F(dir / "main.sock")));
}

Task<void> over_the_bound(IpcName name) {
  auto manager = co_await IpcManagerHandle::create(name);
  IpcChannel channel = co_await manager.create_channel(FrameLimits{1024, 64});
  auto port = IpcPort{name, channel.id()};
  auto [service, incoming] = co_await client::IpcClient::connect(std::move(port));
  for (std::size_t length : {1000, 2000}) {
    IpcServiceMessage m = IpcServiceMessage::Payload{tavmir_serde::RawJson::of(std::string(length, 'a'))};
    co_await service_send(service, std::move(m));
  }
  EXPECT_EQ(describe_envelope(*co_await channel.incoming.recv()).size(), 8u + 1002u);
  EXPECT_EQ(co_await incoming.recv(), std::nullopt) << "the connection ends";
  std::string log;
  EXPECT_TRUE(co_await logged("Failed to read incoming IPC message, service is probably closed. Terminating: Read IPC "
                              "Message size too large: 2014",
                              log));
}

TEST(IpcChannels, AFrameOverTheChannelsBoundEndsTheConnection) {
  TempDir dir;
  CapturedLog::get().take();
  block_on(over_the_bound(F(dir / "main.sock")));
}

}  // namespace ipc_test::channels
