// The forwarder of a service process: the main process's envelopes into the service's typed
// channel, in-process over queues of the test's own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipc_support.hpp"
#include "process/service/dispatch.hpp"
#include "service/test_kind.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_test_log/capture.hpp"

namespace forwarder_test {

using tavmir::ipc::IpcMainMessage;
using tavmir::service::test::TestMainMessage;
using tavmir_async::Task;
namespace mpsc = tavmir_async::mpsc;

// Serde's externally tagged form, written as raw text: echo(2) carries {"Echo":2}, which the
// forwarder has to parse into TestMainMessage::Echo itself.
IpcMainMessage echo(int n) { return IpcMainMessage::Payload{tavmir_serde::RawJson::parse(nlohmann::json{{"Echo", n}}.dump())}; }

// The test's ends of both queues. Each end is the only one of its kind, so letting go of envelopes
// or messages closes that queue for the forwarder.
struct Forwarding {
  mpsc::Sender<IpcMainMessage> envelopes;
  mpsc::Receiver<TestMainMessage> messages;
  tavmir_async::CancellationToken token;
  tavmir_async::JoinHandle<void> forwarder;
};

// A forwarder between fresh queues: 4096 places for the envelopes, 32 for the messages.
Forwarding start() {
  auto [env_tx, env_rx] = mpsc::channel<IpcMainMessage>(4096);
  auto [msg_tx, msg_rx] = mpsc::channel<TestMainMessage>(32);
  tavmir_async::CancellationToken token;
  // The forwarder owns its two queue ends by move. When it finishes, its sender goes too, which is
  // why recv() gives nullopt after the last queued message.
  auto forwarder = tavmir_async::spawn(
      tavmir::process::service::forward_incoming_messages<TestMainMessage>(std::move(env_rx), std::move(msg_tx), token));
  return Forwarding{std::move(env_tx), std::move(msg_rx), token, std::move(forwarder)};
}

// Keeps the forwarder's own log target only, so that lines from other targets cannot upset the
// exact comparisons below.
std::vector<std::string> messages(const std::vector<tavmir_test_log::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.target == "tavmir::process::service") out.push_back(l.message);
  }
  return out;
}

TEST(Forwarder, ExitCancelsAtOnceAndLeavesWhatIsQueuedReadable) {
  tavmir_test_log::Capture log;
  block_on([]() -> Task<void> {
    auto f = start();
    for (int i = 0; i < 3; ++i) f.envelopes.try_send(echo(i));
    // Valid JSON but no known variant: it is logged and skipped. With its quotes the text has 9
    // characters, hence "column 9" in the expected line.
    f.envelopes.try_send(IpcMainMessage::Payload{tavmir_serde::RawJson::parse(R"("Unknown")")});
    // The expected log line names the kind, Args, and nothing of its contents.
    f.envelopes.try_send(IpcMainMessage::Args{tavmir_serde::RawJson::parse(R"({"secret":1})")});
    f.envelopes.try_send(IpcMainMessage::Exit{});
    f.envelopes.try_send(echo(9));  // after Exit: never read
    // Joining before reading works because three messages fit in the 32 places; more than 32 would
    // leave the forwarder waiting for a reader.
    co_await f.forwarder.join();
    EXPECT_TRUE(f.token.is_cancelled());
    for (int i = 0; i < 3; ++i) {
      auto m = co_await f.messages.recv();
      EXPECT_EQ(m, TestMainMessage(TestMainMessage::Echo{tavmir_serde::JsonValue(nlohmann::json(i))}));
    }
    EXPECT_EQ(co_await f.messages.recv(), std::nullopt) << "the channel ends after the queued messages";
  }());
  EXPECT_EQ(messages(log.records()),
            (std::vector<std::string>{"Failed to deserialize incoming message: unknown variant `Unknown`, expected `Echo` or `Bare` at line 1 column 9",
                                      "Unexpected message: Args",
                                      "Received exit message, sending termination signal to handler..."}));
}

TEST(Forwarder, TheEndOfTheEnvelopesEndsTheChannelWithoutCancelling) {
  tavmir_test_log::Capture log;
  block_on([]() -> Task<void> {
    auto f = start();
    f.envelopes.try_send(echo(1));
    { auto gone = std::move(f.envelopes); }
    // The block above destroyed the only sender; without that the forwarder would wait for more
    // envelopes and this join would not return.
    co_await f.forwarder.join();
    EXPECT_FALSE(f.token.is_cancelled());
    EXPECT_TRUE(co_await f.messages.recv());
    EXPECT_EQ(co_await f.messages.recv(), std::nullopt);
  }());
  EXPECT_EQ(messages(log.records()), std::vector<std::string>{"Incoming IPC channel closed"});
}

// A handler that stops reading holds the forwarder back (nothing is dropped); one that lets
// go of its channel stops it, and a later Exit is never seen.
TEST(Forwarder, AHandlerThatDoesNotReadHoldsItBack) {
  tavmir_test_log::Capture log;
  block_on([]() -> Task<void> {
    auto f = start();
    for (int i = 0; i < 40; ++i) f.envelopes.try_send(echo(i));
    // Time for the forwarder to fill the message queue: 32 of the 40 fit, and the other 8 wait
    // behind them.
    co_await tavmir_async::sleep(std::chrono::milliseconds(50));
    EXPECT_EQ(f.messages.len(), 32u);
    EXPECT_FALSE(f.forwarder.is_finished());
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(co_await f.messages.recv());
    { auto gone = std::move(f.messages); }
    // With the receiver gone, this message is the one that fails and ends the forwarder. It must
    // come before Exit, which would otherwise cancel the token.
    f.envelopes.try_send(echo(40));
    f.envelopes.try_send(IpcMainMessage::Exit{});
    co_await f.forwarder.join();
    EXPECT_FALSE(f.token.is_cancelled());
  }());
  EXPECT_EQ(messages(log.records()), std::vector<std::string>{"Failed to forward incoming message: channel closed"});
}

}  // namespace forwarder_test
