// The service host of the real executable: the services it knows, the hand-over, and the
// forwarding of the main process's messages, against service handles and against a main
// side played by the test frame by frame.

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"
#include "ipc/local_socket.hpp"
#include "service/kinds.hpp"
#include "service/service_support.hpp"
#include "service/test_kind.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"

namespace host_test {

using namespace service_test;
using namespace std::chrono_literals;
using tavmir::ipc::IpcMainMessage;
using tavmir::ipc::IpcServiceMessage;
using tavmir::ipc::manager::IpcManagerHandle;
using tavmir::service::handle::ServiceStatus;
using tavmir_async::Task;

tavmir::service::handle::SpawnOptions real() { return {TAVMIR_EXE}; }

class HostTest : public ServiceTest {};

// Names that the executable does not run: the process registers and takes its arguments,
// then fails, never ready, and ends after its 1.5 s wait.
TEST_F(HostTest, ServicesItDoesNotRunFailAfterTheHandshake) {
  tavmir_test_log::Capture log;
  std::vector<ServiceStatus> statuses;
  auto began = std::chrono::steady_clock::now();
  block_on([](tavmir::ipc::IpcName address, std::vector<ServiceStatus>& statuses) -> Task<void> {
    using tavmir::service::test::TestHandle;
    using tavmir::service::test::TestKind;
    auto manager = co_await IpcManagerHandle::create(std::move(address));
    std::vector<TestHandle> handles;
    std::vector<tavmir::service::handle::ServiceReceiver<tavmir::service::test::TestServiceMessage>> receivers;
    for (std::string_view name : {"nope", "local_capture", "playback"}) {
      TestKind::kName = name;
      auto options = real();
      handles.push_back(co_await TestHandle::spawn(manager, json(R"({"text":"x"})"), false, options));
      receivers.push_back(co_await handles.back().take_receiver());
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
      while (co_await receivers[i].recv()) {
      }
      statuses.push_back(co_await handles[i].lock_state());
    }
  }(main_socket(), statuses));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(statuses, std::vector<ServiceStatus>(3, ServiceStatus::exited(false, false)));
  std::string out = service_output();
  for (const char* line : {"Service 'nope' failed with error: Unknown service: nope",
                           // Its arguments do not read: it ends with the reader's error before Ready.
                           "Service 'local_capture' failed with error: missing field `sources`",
                           // A built service that is handed arguments of another kind.
                           "Service 'playback' failed with error: missing field `project_id`",
                           // Services never start analytics: the event is logged and dropped.
                           "Trying to send event before analytics was initialized: service.failed"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(out.find("Running service handler for nope"), std::string::npos);
  for (const auto& line : log.records()) EXPECT_EQ(line.message.find("] service is ready"), std::string::npos);
}

// Arguments that do not fit the service's record: the reader's error names the key, and the
// service never reports ready.
TEST_F(HostTest, ArgumentsWithoutARequiredKeyEndTheService) {
  tavmir_test_log::Capture log;
  std::optional<ServiceStatus> status;
  block_on([](tavmir::ipc::IpcName address, std::optional<ServiceStatus>& status) -> Task<void> {
    using tavmir::service::test::TestHandle;
    tavmir::service::test::TestKind::kName = "echo";
    auto manager = co_await IpcManagerHandle::create(std::move(address));
    tavmir::service::handle::SpawnOptions options{TEST_SERVICES};
    auto handle = co_await TestHandle::spawn(manager, json(R"({"other":1})"), false, options);
    auto receiver = co_await handle.take_receiver();
    while (co_await receiver.recv()) {
    }
    status = co_await handle.lock_state();
  }(main_socket(), status));
  EXPECT_EQ(status, ServiceStatus::exited(false, false));
  EXPECT_NE(service_output().find("Service 'echo' failed with error: missing field `text`"), std::string::npos);
  for (const auto& line : log.records()) EXPECT_EQ(line.message.find("] service is ready"), std::string::npos);
}

// Exit right behind the arguments: the service still sends its whole list, then ends well.
TEST_F(HostTest, SourceDetectionSendsItsListEvenWhenToldToExitAtOnce) {
  std::optional<ServiceStatus> status;
  std::vector<std::string> messages;
  block_on([](tavmir::ipc::IpcName address, std::optional<ServiceStatus>& status,
              std::vector<std::string>& messages) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(std::move(address));
    tavmir::service::SourceDetectArgs args;
    auto options = real();
    auto handle = co_await tavmir::service::SourceDetectHandle::spawn(manager, std::move(args), false, options);
    auto receiver = co_await handle.take_receiver();
    co_await handle.terminate(5s);
    while (auto m = co_await receiver.recv()) messages.push_back(tavmir_serde::to_text(m->message).substr(0, 18));
    status = co_await handle.lock_state();
  }(main_socket(), status, messages));
  EXPECT_EQ(status, ServiceStatus::exited(true, true));
  EXPECT_EQ(messages, std::vector<std::string>{R"({"SourcesUpdated":)"});
  std::string out = service_output();
  for (const char* line : {"Running service handler for source_detect with args: {}", "Initializing source manager...",
                           "Received exit message, sending termination signal to handler...",
                           "Source detect handler cancelled",
                           "-> Waiting a bit to allow service outgoing messages to be delivered..."}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

// A main side played frame by frame: what it sends after the arguments, and whether it
// closes the connection at the end or sends Exit.
struct RawRun {
  std::vector<std::string> from_service;
};

Task<RawRun> play_main(std::filesystem::path socket, std::vector<IpcMainMessage> after_args, bool exit_at_end,
                       std::function<void()> start) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = tavmir::ipc::LocalListener::bind(tavmir::ipc::LocalSocketName(socket), executor);
  start();
  auto stream = co_await listener.accept();
  auto [reader, writer] = std::move(stream).into_split();
  RawRun run;
  auto first = co_await tavmir::ipc::manager::read_frame(reader);
  run.from_service.push_back(tavmir_serde::to_text(first));
  IpcMainMessage args = IpcMainMessage::Args{tavmir_serde::RawJson::parse("{}")};
  co_await tavmir::ipc::client::write_frame(writer, std::move(args));
  for (auto& m : after_args) co_await tavmir::ipc::client::write_frame(writer, std::move(m));
  // Ready, then the first list.
  for (int i = 0; i < 2; ++i) {
    auto m = co_await tavmir::ipc::manager::read_frame(reader);
    run.from_service.push_back(tavmir_serde::to_text(m).substr(0, 29));
  }
  if (exit_at_end) {
    IpcMainMessage exit = IpcMainMessage::Exit{};
    co_await tavmir::ipc::client::write_frame(writer, std::move(exit));
    // Until the service closes its end.
    try {
      while (true) co_await tavmir::ipc::manager::read_frame(reader);
    } catch (const std::exception&) {
    }
  }
  co_return run;
}

TEST_F(HostTest, TheMainProcesssMessagesReachTheServiceInOrderOrAreToldWhyNot) {
  auto socket = tmp_ / "raw.sock";
  std::optional<tavmir_test_support::Child> service;
  auto start = [&] {
    service.emplace(std::vector<std::string>{TAVMIR_EXE, "service", "--service", "source_detect", "--ipc",
                                             "F:::" + socket.string() + ":::5"});
  };
  std::vector<IpcMainMessage> after = {IpcMainMessage::Payload{tavmir_serde::RawJson::parse(R"({"Nonsense":1})")},
                                       IpcMainMessage::Args{tavmir_serde::RawJson::parse(R"({"again":true})")}};
  RawRun run = block_on(tavmir_async::timeout(30s, play_main(socket, std::move(after), true, start)));
  auto result = service->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(run.from_service,
            (std::vector<std::string>{R"({"Register":5})", R"("Ready")", R"({"Payload":{"SourcesUpdated":)"}));
  for (const char* line : {"Failed to deserialize incoming message: unknown variant `Nonsense`, there are no variants",
                           "Unexpected message: Args", "Received exit message, sending termination signal to handler..."}) {
    EXPECT_NE((result.out + result.err).find(line), std::string::npos) << line;
  }
  EXPECT_EQ((result.out + result.err).find("again"), std::string::npos) << "an envelope's value is never shown";
}

// The main process closes the connection without Exit: the service is told its messages
// have ended and goes on watching (until a change cannot be sent, or its main process ends).
TEST_F(HostTest, AConnectionClosedWithoutExitEndsOnlyTheMessages) {
  auto socket = tmp_ / "raw.sock";
  std::optional<tavmir_test_support::Child> service;
  auto start = [&] {
    service.emplace(std::vector<std::string>{TAVMIR_EXE, "service", "--service", "source_detect", "--ipc",
                                             "F:::" + socket.string() + ":::6"});
  };
  block_on(tavmir_async::timeout(30s, play_main(socket, {}, false, start)));
  EXPECT_TRUE(service->wait_until(
      [](const std::string& out, const std::string& err) {
        return (out + err).find("Incoming IPC channel closed") != std::string::npos;
      },
      10s))
      << service->err();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended(service->pid())) << "still watching";
  EXPECT_EQ(service->out().find("Source detect handler cancelled"), std::string::npos);
}

}  // namespace host_test
