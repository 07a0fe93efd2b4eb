// The client and the listener side on a multi-threaded runtime, with traffic both ways and
// several senders at once: run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"
#include "ipc/local_socket.hpp"
#include "ipc/manager.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_test_support/process.hpp"

using namespace tavmir::ipc;
using tavmir_async::Task;

namespace ipc_stress_test {

// Four senders of 500 messages make 2000 towards the main side, as many as kFromMain sends back.
// The readers below stop at these counts, not at the end of a stream.
constexpr int kSenders = 4;
constexpr int kPerSender = 500;
constexpr int kFromMain = 2000;

tavmir_serde::RawJson value(const nlohmann::json& j) { return tavmir_serde::RawJson::parse(j.dump()); }

// Every sender shares the one client through this pointer, so the caller must keep it alive until
// the task is joined. Each send is awaited before the next, which fixes the order within a sender;
// messages of different senders may interleave freely.
Task<void> send_many(client::IpcClient* client, int sender) {
  for (int i = 0; i < kPerSender; ++i) {
    // Two ints in braces become a JSON array, so message 17 of sender 2 travels as [2,17] and the
    // receiving side can sort it by sender.
    IpcServiceMessage m = IpcServiceMessage::Payload{value({sender, i})};
    co_await client->send(std::move(m));
  }
}

// The main side: writes its messages while it reads the service's.
Task<void> write_many(WriteHalf writer) {
  for (int i = 0; i < kFromMain; ++i) {
    IpcMainMessage m = IpcMainMessage::Payload{value(i)};
    co_await client::write_frame(writer, std::move(m));
  }
}

struct Outcome {
  std::map<int, std::vector<int>> at_main;  // per sender, in arrival order
  std::vector<int> at_service;
};

// Plays both ends in one process: a bare listener stands in for the manager, so the frames can be
// read and written directly.
Task<Outcome> traffic(std::filesystem::path socket) {
  Outcome out;
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = LocalListener::bind(LocalSocketName(socket), executor);
  auto port = IpcPort{IpcName(IpcName::FilePath{socket}), 3};
  // The connect is awaited before anything accepts, so the listener must already be bound for the
  // connection to queue there.
  auto [client, incoming] = co_await client::IpcClient::connect(std::move(port));
  auto stream = co_await listener.accept();
  auto [reader, writer] = std::move(stream).into_split();

  std::vector<tavmir_async::JoinHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) senders.push_back(tavmir_async::spawn(send_many(&client, s)));
  auto main_writer = tavmir_async::spawn(write_many(std::move(writer)));
  // The lambda captures nothing: the closure is a temporary gone after this statement, while
  // parameters live on in the coroutine's frame.
  auto service_reader = tavmir_async::spawn([](tavmir_async::mpsc::Receiver<IpcMainMessage> rx,
                                               std::vector<int>* seen) -> Task<void> {
    while (seen->size() < kFromMain) {
      auto m = co_await rx.recv();
      // A channel that closes early ends the loop, and the short list then fails the comparison in
      // the test.
      if (!m) break;
      seen->push_back(std::get<IpcMainMessage::Payload>(m->value).value.read<int>());
    }
  }(std::move(incoming), &out.at_service));

  // The registration with the port's id 3 has to be the first frame, ahead of all payloads.
  auto first = co_await manager::read_frame(reader);
  EXPECT_EQ(std::get<IpcServiceMessage::Register>(first.value).value, 3u);
  for (int n = 0; n < kSenders * kPerSender; ++n) {
    auto m = co_await manager::read_frame(reader);
    auto j = nlohmann::json::parse(std::get<IpcServiceMessage::Payload>(m.value).value.text());
    out.at_main[j[0].get<int>()].push_back(j[1].get<int>());
  }
  // The tasks hold pointers to the client and to out, so all are joined before this frame goes
  // away; the join also makes at_service complete before it is returned.
  for (auto& s : senders) co_await s.join();
  co_await main_writer.join();
  co_await service_reader.join();
  co_return out;
}

TEST(IpcStress, TrafficBothWaysKeepsEverySendersOrder) {
  tavmir_test_support::TempDir dir;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 4, .thread_name = "ipc-stress"});
  Outcome out = runtime.block_on(traffic(dir / "main.sock"));
  std::vector<int> expected(kPerSender);
  for (int i = 0; i < kPerSender; ++i) expected[i] = i;
  ASSERT_EQ(out.at_main.size(), static_cast<std::size_t>(kSenders));
  // Equality with 0 to 499 rules out loss, duplicates and reordering at once.
  for (const auto& [sender, seen] : out.at_main) EXPECT_EQ(seen, expected) << sender;
  std::vector<int> from_main(kFromMain);
  for (int i = 0; i < kFromMain; ++i) from_main[i] = i;
  EXPECT_EQ(out.at_service, from_main);
}

// Second instances at once: no more requests in all than the broadcast holds, so that the
// subscriber never lags however the threads run.
constexpr int kInstances = 8;
// Eight instances with 4 requests each give 32 in all. The test's literal {0, 1, 2, 3} has to
// change along with this number.
constexpr int kRequests = 4;

Task<void> second_instance(IpcName name, int instance) {
  auto port = IpcPort{std::move(name), 0};
  auto client = co_await client::IpcClient::connect_external(std::move(port));
  for (int i = 0; i < kRequests; ++i) {
    IpcExternalMessage request = IpcExternalMessage::RequestOpenProject{fmt::format("{}/{}", instance, i)};
    IpcServiceMessage m = IpcServiceMessage::Payload{into_value(std::move(request))};
    co_await client.send(std::move(m));
  }
  // The client is destroyed on return, so the flush comes last.
  co_await client.flush(std::chrono::seconds(10));
}

Task<std::map<int, std::vector<int>>> many_second_instances(std::filesystem::path socket) {
  auto name = IpcName(IpcName::FilePath{socket});
  auto manager = co_await manager::IpcManagerHandle::create(name);
  // Subscribed before any instance is spawned, so no request can precede the receiver.
  auto requests = co_await manager.subscribe_external();
  std::vector<tavmir_async::JoinHandle<void>> instances;
  for (int k = 0; k < kInstances; ++k) instances.push_back(tavmir_async::spawn(second_instance(name, k)));
  std::map<int, std::vector<int>> seen;
  for (int n = 0; n < kInstances * kRequests; ++n) {
    auto request = co_await requests.recv();
    const auto& path = std::get<IpcExternalMessage::RequestOpenProject>(request->value).project_path;
    // stoi stops at the slash: "5/2" gives instance 5, and the text after the slash gives request
    // 2.
    seen[std::stoi(path)].push_back(std::stoi(path.substr(path.find('/') + 1)));
  }
  for (auto& i : instances) co_await i.join();
  co_return seen;
}

TEST(IpcStress, SecondInstancesAtOnce) {
  tavmir_test_support::TempDir dir;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 4, .thread_name = "ipc-stress"});
  auto seen = runtime.block_on(many_second_instances(dir / "main.sock"));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kInstances));
  for (const auto& [instance, order] : seen) EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3})) << instance;
}

}  // namespace ipc_stress_test
