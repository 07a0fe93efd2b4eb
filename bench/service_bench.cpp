// Round trips to a service process: typed messages through the service handle, the IPC
// manager, the service's IPC client and its forwarder (the test services' "echo"), against
// the same envelopes as bare frames over a socket between the same two processes.
//
//   ./build/bench/tavmir-service-bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"
#include "ipc/local_socket.hpp"
#include "ipc/manager.hpp"
#include "service/test_kind.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_serde/json.hpp"

namespace {

using tavmir::service::test::TestHandle;
using tavmir::service::test::TestKind;
using tavmir::service::test::TestMainMessage;
using tavmir::service::test::TestServiceMessage;
using tavmir_async::Task;
namespace fs = std::filesystem;

// A value of about `bytes` bytes of JSON: an object with a string in it.
tavmir_serde::JsonValue payload_of(std::size_t bytes) {
  return tavmir_serde::JsonValue(nlohmann::json{{"id", 42}, {"text", std::string(bytes, 'x')}});
}

struct Setup {
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  fs::path dir;
  std::optional<tavmir::ipc::manager::IpcManagerHandle> manager;
  std::optional<TestHandle> handle;
  std::optional<tavmir::service::handle::ServiceReceiver<TestServiceMessage>> receiver;
  // The bare connection to the same service process.
  std::optional<tavmir::ipc::ReadHalf> bare_reader;
  std::optional<tavmir::ipc::WriteHalf> bare_writer;

  Setup() {
    char pattern[] = "/tmp/tavmir-service-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    runtime.block_on(start());
  }
  ~Setup() {
    bare_reader.reset();
    bare_writer.reset();
    runtime.block_on(stop());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Task<void> start() {
    auto address = tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{dir / "main.sock"});
    manager.emplace(co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address)));
    TestKind::kName = "echo";
    tavmir::service::handle::SpawnOptions options{TEST_SERVICES};
    handle.emplace(co_await TestHandle::spawn(*manager, tavmir_serde::json_reader::parse_value(R"({"text":"bench"})"),
                                              false, options));
    receiver.emplace(co_await handle->take_receiver());
    co_await receiver->recv();  // Hello
    // The service connects back for the bare frames and echoes them.
    auto executor = co_await boost::asio::this_coro::executor;
    auto listener = tavmir::ipc::LocalListener::bind(tavmir::ipc::LocalSocketName(dir / "bare.sock"), executor);
    TestMainMessage bare = TestMainMessage::Bare{(dir / "bare.sock").string()};
    co_await handle->send(std::move(bare));
    auto stream = co_await listener.accept();
    auto [reader, writer] = std::move(stream).into_split();
    bare_reader.emplace(std::move(reader));
    bare_writer.emplace(std::move(writer));
  }

  Task<void> stop() {
    co_await handle->terminate(std::chrono::seconds(3));
    handle.reset();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

Task<void> typed_round_trips(benchmark::State& state, std::size_t bytes) {
  auto& s = setup();
  const tavmir_serde::JsonValue value = payload_of(bytes);
  for (auto _ : state) {
    TestMainMessage echo = TestMainMessage::Echo{value};
    co_await s.handle->send(std::move(echo));
    auto answer = co_await s.receiver->recv();
    benchmark::DoNotOptimize(answer);
  }
}

Task<void> bare_round_trips(benchmark::State& state, std::size_t bytes) {
  auto& s = setup();
  // The very envelope the typed path writes: {"Payload":{"Echo":value}}.
  TestMainMessage echo = TestMainMessage::Echo{payload_of(bytes)};
  tavmir::ipc::IpcMainMessage envelope = tavmir::ipc::IpcMainMessage::Payload{tavmir_serde::RawJson::of(echo)};
  std::string text;
  tavmir::ipc::serialize(envelope, text);
  for (auto _ : state) {
    co_await tavmir::ipc::write_frame_payload(*s.bare_writer, text);
    auto answer = co_await tavmir::ipc::read_frame_payload(*s.bare_reader, tavmir::ipc::FrameSide::Manager);
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ServiceTypedRoundTrip(benchmark::State& state) {
  setup().runtime.block_on(typed_round_trips(state, static_cast<std::size_t>(state.range(0))));
  state.SetItemsProcessed(state.iterations());
}

void BM_ServiceBareFrameRoundTrip(benchmark::State& state) {
  setup().runtime.block_on(bare_round_trips(state, static_cast<std::size_t>(state.range(0))));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ServiceTypedRoundTrip)->Arg(64)->Arg(16 << 10)->UseRealTime();
BENCHMARK(BM_ServiceBareFrameRoundTrip)->Arg(64)->Arg(16 << 10)->UseRealTime();

}  // namespace
