// The service handles against real processes: the test services (tests/test_services.cpp)
// started through a real IPC manager on a socket of the test's own.

#include <signal.h>

#include <malloc.h>

#include "tavmir_base/sanitizers.hpp"
#include "tavmir_test_paths/paths.hpp"

#if defined(TAVMIR_ADDRESS_SANITIZER)
// The sanitizer's own count of the bytes the program has allocated (its allocator keeps
// freed memory aside, so the process's own figures would not tell).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "ipc/local_socket.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include "service/service_support.hpp"
#include "service/test_kind.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/child.hpp"

namespace handle_test {

using namespace service_test;
using namespace std::chrono_literals;
using tavmir::ipc::manager::IpcManagerHandle;
using tavmir::service::handle::ServiceReceiver;
using tavmir::service::handle::ServiceStatus;
using tavmir::service::test::TestHandle;
using tavmir::service::test::TestKind;
using tavmir::service::test::TestMainMessage;
using tavmir::service::test::TestServiceMessage;
using tavmir_async::Task;

using Receiver = ServiceReceiver<TestServiceMessage>;

// Starts the test service `name` ("echo", ...) with the arguments {"text": "hi"}.
Task<TestHandle> start(const IpcManagerHandle& manager, std::string_view name, bool enable_gpu = false) {
  TestKind::kName = name;
  tavmir::service::handle::SpawnOptions options{TEST_SERVICES};
  co_return co_await TestHandle::spawn(manager, json(R"({"text":"hi"})"), enable_gpu, options);
}

std::string describe(const TestServiceMessage& m) {
  if (auto* hello = std::get_if<TestServiceMessage::Hello>(&m.value)) return "Hello " + hello->value;
  return "Echoed " + std::get<TestServiceMessage::Echoed>(m.value).value.get().dump();
}

// The next message, or "end" once the queue has ended.
Task<std::string> next(Receiver& receiver) {
  auto m = co_await receiver.recv();
  co_return m ? describe(m->message) : "end";
}

Task<void> echo(TestHandle& handle, int n) {
  TestMainMessage m = TestMainMessage::Echo{json(std::to_string(n))};
  co_await handle.send(std::move(m));
}

// The status once it is Exited (looked at every 10 ms, at most 10 s).
Task<ServiceStatus> exited(TestHandle& handle) {
  for (int i = 0; i < 1000; ++i) {
    auto status = co_await handle.lock_state();
    if (status.is_exited()) co_return status;
    co_await tavmir_async::sleep(10ms);
  }
  co_return co_await handle.lock_state();
}

bool logged(tavmir_test_log::Capture& log, tavmir_log::Level level, const std::string& text) {
  for (const auto& line : log.records()) {
    if (line.level == level && line.target == "tavmir::service::handle" && line.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A process's arguments, once it has them (empty while an exec is under way).
std::string command_line(std::uint32_t pid) {
  std::string text;
  for (int i = 0; i < 100 && text.empty(); ++i) {
    text = tavmir_test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  return text;
}

class HandleTest : public ServiceTest {
 protected:
  template <class F>
  void run(F body) {
    block_on([](F body, tavmir::ipc::IpcName address) -> Task<void> {
      auto manager = co_await IpcManagerHandle::create(std::move(address));
      co_await body(manager);
    }(std::move(body), main_socket()));
  }
};

TEST_F(HandleTest, EchoesInOrderAndEndsWhenAsked) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "echo", true);
    // The command line as the process has it.
    std::string cmdline = command_line(handle.pid());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_TRUE(cmdline.ends_with(fmt::format(" service --service echo --ipc F:::{}:::{} --enable-gpu ",
                                              (tmp_ / "main.sock").string(), handle.channel_id())))
        << cmdline;
    // Only when asked for.
    auto plain = co_await start(manager, "echo");
    std::string plain_cmdline = command_line(plain.pid());
    std::replace(plain_cmdline.begin(), plain_cmdline.end(), '\0', ' ');
    EXPECT_TRUE(plain_cmdline.ends_with(fmt::format(":::{} ", plain.channel_id()))) << plain_cmdline;

    auto receiver = co_await handle.take_receiver();
    EXPECT_EQ(co_await error_of(handle.take_receiver()),
              fmt::format("service_handle: [name=echo, pid={}] service receiver is not available", handle.pid()));
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus{ServiceStatus::State::Ready});
    for (int i = 0; i < 5; ++i) co_await echo(handle, i);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(co_await next(receiver), fmt::format("Echoed {}", i));

    co_await handle.terminate(3s);
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus::exited(true, true));
    EXPECT_EQ(co_await next(receiver), "end");
    const std::string prefix = fmt::format("service_handle: [name=echo, pid={}]", handle.pid());
    EXPECT_EQ(co_await error_of(echo(handle, 9)), prefix + " service is already terminated");
    EXPECT_EQ(co_await error_of(handle.take_receiver()), prefix + " service is already terminated");
  });
  EXPECT_TRUE(logged(log, tavmir_log::Level::Info, "Spawning service 'echo' with IPC channel 1"));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Debug, "] service is ready"));
  EXPECT_FALSE(logged(log, tavmir_log::Level::Error, "service exited with status")) << "exit code 0";
  EXPECT_FALSE(logged(log, tavmir_log::Level::Error, "killing it forcefully"));
}

// A service's last messages reach its owner: those it wrote before the process ended,
// though the owner reads only after the end, and those it queued as it ended, though the
// owner reads slowly.
TEST_F(HandleTest, WhatAServiceSentBeforeItEndedReachesTheOwner) {
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "last_words");
    auto receiver = co_await handle.take_receiver();
    // Ended (a zombie until the pump waits for it, then gone), and a moment for the pump to
    // see it.
    const auto running = [path = fmt::format("/proc/{}/stat", handle.pid())] {
      std::ifstream in(path);
      std::string line;
      return std::getline(in, line) && line.find(") Z ") == std::string::npos;
    };
    for (int i = 0; i < 1000 && running(); ++i) co_await tavmir_async::sleep(10ms);
    co_await tavmir_async::sleep(200ms);
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    for (int i = 0; i < 170; ++i) EXPECT_EQ(co_await next(receiver), fmt::format("Echoed \"{}\"", i));
    EXPECT_EQ(co_await next(receiver), "end");
    EXPECT_EQ(co_await exited(handle), ServiceStatus::exited(true, false));
  });
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "farewell");
    auto receiver = co_await handle.take_receiver();
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    auto ending = tavmir_async::spawn(handle.terminate(20s));
    co_await tavmir_async::sleep(1s);  // the service waits for the main process meanwhile
    int farewells = 0;
    while (auto m = co_await receiver.recv()) ++farewells;
    co_await ending.join();
    EXPECT_EQ(farewells, 200);
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus::exited(true, true));
  });
}

TEST_F(HandleTest, WhatTheServiceSendsThatIsNoMessageIsDroppedAndTheRestGoesOn) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "bad_payloads");
    auto receiver = co_await handle.take_receiver();
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    co_await echo(handle, 1);
    EXPECT_EQ(co_await next(receiver), "Echoed 1");
  });
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "] failed to deserialize incoming ipc message: unknown variant `Nonsense`"));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Warn, "] unexpected message: Register"));
}

TEST_F(HandleTest, ACrashIsAnUnrequestedEndAndANewHandleStartsAnew) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto first = co_await start(manager, "echo");
    auto receiver = co_await first.take_receiver();
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    ::kill(static_cast<pid_t>(first.pid()), SIGKILL);
    EXPECT_EQ(co_await next(receiver), "end");
    EXPECT_EQ(co_await first.lock_state(), ServiceStatus::exited(false, false, SIGKILL));
    EXPECT_EQ(co_await error_of(echo(first, 1)),
              fmt::format("service_handle: [name=echo, pid={}] service is already terminated", first.pid()));
    // Asked to end after its end was seen: it stays a crash.
    co_await first.terminate(1s);
    EXPECT_EQ(co_await first.lock_state(), ServiceStatus::exited(false, false, SIGKILL));

    auto second = co_await start(manager, "crash");
    auto second_receiver = co_await second.take_receiver();
    EXPECT_EQ(co_await next(second_receiver), "Hello hi");
    EXPECT_EQ(co_await next(second_receiver), "end");
    EXPECT_EQ(co_await second.lock_state(), ServiceStatus::exited(false, false));

    auto third = co_await start(manager, "echo");
    auto third_receiver = co_await third.take_receiver();
    EXPECT_EQ(co_await next(third_receiver), "Hello hi");
    co_await echo(third, 3);
    EXPECT_EQ(co_await next(third_receiver), "Echoed 3");
  });
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "] service exited with status: signal: 9 (SIGKILL)"));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "] service exited with status: exit code: 3"));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Info, "] failed to send Exit message to service: channel closed"));
}

TEST_F(HandleTest, AServiceThatEndsBeforeItConnects) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "no_connect");
    auto receiver = co_await handle.take_receiver();
    EXPECT_EQ(co_await next(receiver), "end");
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus::exited(false, false));
  });
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "] service exited with status: exit code: 7"));
}

// The Exit limit: a service that ends 120 ms after Exit is seen at a poll and not killed;
// one that ignores Exit is killed once the limit has passed, and terminate returns before
// it has ended.
TEST_F(HandleTest, TerminateKillsOnlyWhatOutlivesTheLimit) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto slow = co_await start(manager, "slow_exit");
    auto slow_receiver = co_await slow.take_receiver();
    EXPECT_EQ(co_await next(slow_receiver), "Hello hi");
    auto began = tavmir_async::Clock::now();
    co_await slow.terminate(3s);
    auto took = tavmir_async::Clock::now() - began;
    EXPECT_GE(took, 120ms);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(co_await slow.lock_state(), ServiceStatus::exited(true, true));

    auto stubborn = co_await start(manager, "ignore_exit");
    auto receiver = co_await stubborn.take_receiver();
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    began = tavmir_async::Clock::now();
    co_await stubborn.terminate(400ms);
    took = tavmir_async::Clock::now() - began;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(co_await next(receiver), "end");
    EXPECT_EQ(co_await stubborn.lock_state(), ServiceStatus::exited(false, true, SIGKILL));

    // A limit of 0 kills without looking.
    auto at_once = co_await start(manager, "echo");
    co_await at_once.terminate(0s);
    EXPECT_EQ(co_await exited(at_once), ServiceStatus::exited(false, true, SIGKILL));
  });
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "name=ignore_exit"));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "] service didn't terminate in time, killing it forcefully"));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Warn, "] termination timed out"));
  for (const auto& line : log.records()) {
    EXPECT_FALSE(line.message.find("name=slow_exit") != std::string::npos &&
                 line.message.find("killing it forcefully") != std::string::npos);
  }
}

TEST_F(HandleTest, ADroppedHandleEndsItsServiceFromAnyThread) {
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "ignore_exit");
    auto receiver = co_await handle.take_receiver();
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    auto pid = static_cast<pid_t>(handle.pid());
    auto began = tavmir_async::Clock::now();
    std::thread([h = std::move(handle)]() mutable { auto gone = std::move(h); }).join();
    EXPECT_LT(tavmir_async::Clock::now() - began, 100ms) << "the drop does not wait";
    EXPECT_FALSE(ended(pid));
    EXPECT_EQ(co_await next(receiver), "end") << "killed 3 s after Exit";
    EXPECT_GE(tavmir_async::Clock::now() - began, 3s);
    EXPECT_TRUE(ended(pid));
  });
  EXPECT_TRUE(wait_for_output("Received exit message, sending termination signal to handler..."));
}

// More sends than both queues hold while the service has not connected yet: they wait, the
// status stays readable meanwhile, and everything arrives in order once it has.
TEST_F(HandleTest, SendsWaitForAServiceThatConnectsLate) {
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "late_connect");
    auto receiver = co_await handle.take_receiver();
    constexpr int kCount = 300;
    std::atomic<int> sent = 0;
    auto sending = tavmir_async::spawn([](TestHandle& h, std::atomic<int>& sent) -> Task<void> {
      for (int i = 0; i < kCount; ++i) {
        co_await echo(h, i);
        ++sent;
      }
    }(handle, sent));
    co_await tavmir_async::sleep(100ms);
    EXPECT_LT(sent.load(), kCount) << "the queues are full";
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus{}) << "a waiting send does not hold the status";
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    for (int i = 0; i < kCount; ++i) {
      auto got = co_await next(receiver);
      if (got != fmt::format("Echoed {}", i)) {
        ADD_FAILURE() << i << ": " << got;
        break;
      }
    }
    co_await sending.join();
  });
}

// Once the pump has stopped taking messages for another reason (here its owner dropped the
// receiver), a terminate whose limit passes still kills.
TEST_F(HandleTest, AStoppedPumpStillKillsWhenTheLimitPasses) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "ignore_exit");
    { auto dropped = co_await handle.take_receiver(); }
    co_await echo(handle, 1);  // its answer finds nobody: the pump's loop ends
    for (int i = 0; i < 500 && !logged(log, tavmir_log::Level::Error, "failed to send incoming message"); ++i) {
      co_await tavmir_async::sleep(10ms);
    }
    EXPECT_NE((co_await error_of(echo(handle, 2))).find("] failed to send message to service: channel closed"),
              std::string::npos);
    EXPECT_EQ((co_await handle.lock_state()).state, ServiceStatus::State::Ready);
    co_await handle.terminate(300ms);
    EXPECT_EQ(co_await exited(handle), ServiceStatus::exited(false, true, SIGKILL));
  });
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "] failed to send incoming message to service: channel closed"));
}

// A service that dies before it connects, while the pump waits for room towards it.
TEST_F(HandleTest, AnEndBeforeTheConnectionIsNoticedWhileMessagesWait) {
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "never_connect");
    auto receiver = co_await handle.take_receiver();
    auto sending = tavmir_async::spawn([](TestHandle& h) -> Task<std::string> {
      for (int i = 0; i < 400; ++i) {
        auto failed = co_await error_of(echo(h, i));
        if (!failed.empty()) co_return failed;
      }
      co_return "all sent";
    }(handle));
    co_await tavmir_async::sleep(200ms);
    ::kill(static_cast<pid_t>(handle.pid()), SIGKILL);
    EXPECT_EQ(co_await next(receiver), "end");
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus::exited(false, false, SIGKILL));
    // Refused while the pump stops, or once the end is recorded.
    EXPECT_NE((co_await sending.join()).find("service_handle: [name=never_connect"), std::string::npos);
  });
}

// Exit cannot be queued for a service that never connects and whose queue is full: the
// wait for room ends with the limit, and the kill follows.
TEST_F(HandleTest, TheExitSendWaitsAtMostTheLimit) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "never_connect");
    auto sending = tavmir_async::spawn([](TestHandle& h) -> Task<void> {
      for (int i = 0; i < 100; ++i) co_await error_of(echo(h, i));
    }(handle));
    co_await tavmir_async::sleep(100ms);
    auto began = tavmir_async::Clock::now();
    co_await handle.terminate(300ms);
    EXPECT_LT(tavmir_async::Clock::now() - began, 1s);
    EXPECT_EQ(co_await exited(handle), ServiceStatus::exited(false, true, SIGKILL));
    co_await sending.join();
  });
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "] failed to send Exit message to service: deadline has elapsed"));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Error, "] service didn't terminate in time, killing it forcefully"));
}

bool refused(tavmir_test_log::Capture& log) {
  for (const auto& line : log.records()) {
    if (line.target == "tavmir::ipc::manager" &&
        line.message.starts_with("Failed to read incoming IPC message, service is probably closed. "
                                 "Terminating: Read IPC Message size too large: 2097")) {
      return true;
    }
  }
  return false;
}

TEST_F(HandleTest, AFrameOverTheKindsBoundEndsTheConnection) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "oversized");
    auto receiver = co_await handle.take_receiver();
    for (int i = 0; i < 500 && !refused(log); ++i) co_await tavmir_async::sleep(10ms);
    // The service stays after its connection ended: what ends it is the kill at the limit.
    co_await handle.terminate(300ms);
    EXPECT_EQ(co_await next(receiver), "end") << "nothing of it arrived";
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus::exited(false, true, SIGKILL));
  });
  EXPECT_TRUE(refused(log));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Info, "] failed to send Exit message to service: channel closed"));
}

// Cut off and left alone, the same service is killed once it has outlived its connection by
// the pump's limit: nothing else could end it, nor would its owner ever hear of it.
TEST_F(HandleTest, AServiceThatOutlivesItsConnectionIsKilled) {
  tavmir_test_log::Capture log;
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "oversized");
    auto receiver = co_await handle.take_receiver();
    EXPECT_EQ(co_await tavmir_async::timeout(10s, next(receiver)), "end");
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus::exited(false, false, SIGKILL));
  });
  EXPECT_TRUE(refused(log));
  EXPECT_TRUE(logged(log, tavmir_log::Level::Warn, "] service outlived its connection, killing it"));
}

std::size_t heap_in_use() {
#if defined(TAVMIR_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A service that sends 256-KiB messages as fast as it can to an owner that does not read:
// the main process holds about one frame's worth of its kind's bound (1 MiB) besides the
// frame being read, and once the owner reads, all of it flows.
TEST_F(HandleTest, AnOwnerThatDoesNotReadBoundsWhatTheMainProcessHolds) {
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto handle = co_await start(manager, "flood");
    auto receiver = co_await handle.take_receiver();
    const std::size_t before = heap_in_use();
    std::size_t peak = 0;
    for (int i = 0; i < 50; ++i) {
      co_await tavmir_async::sleep(10ms);
      peak = std::max(peak, heap_in_use());
    }
    std::size_t bytes = 0;
    while (bytes < (std::size_t{32} << 20)) {
      auto m = co_await receiver.recv();
      if (!m) break;
      if (m->message.value.index() == 1) bytes += std::get<1>(m->message.value).value.get().get_ref<const std::string&>().size();
      if (bytes % (std::size_t{4} << 20) == 0) peak = std::max(peak, heap_in_use());
    }
    EXPECT_GE(bytes, std::size_t{32} << 20);
    EXPECT_LT(peak - std::min(peak, before), std::size_t{16} << 20);
    co_await handle.terminate(3s);
  });
}

// Channels whose service has ended and whose handle is gone are forgotten.
TEST_F(HandleTest, EndedChannelsLeaveTheRegistry) {
  run([&](IpcManagerHandle& manager) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto handle = co_await start(manager, "no_connect");
      co_await exited(handle);
    }
    auto channel = co_await manager.create_channel();
    EXPECT_EQ(channel.id(), 4u);
    EXPECT_EQ(co_await manager.registered_channels(), 1u);
  });
}

// A connection that ends as a service starts. Its end is seen by the runtime's poll while
// this task waits behind it, and is still queued when the connection closes; the watch of
// the new service's end is the next descriptor registered, in the closed one's record, and
// gets that readiness. The service's channel stays: it connects, is ready and answers.
TEST_F(HandleTest, AConnectionThatEndsAsAServiceStartsLeavesItsChannelAlone) {
  run([&](IpcManagerHandle& manager) -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [ours, theirs] = tavmir::ipc::LocalStream::pair(executor);
    { auto gone = std::move(theirs); }
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    { auto gone = std::move(ours); }
    auto handle = co_await start(manager, "echo");
    auto receiver = co_await handle.take_receiver();
    EXPECT_EQ(co_await next(receiver), "Hello hi");
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus{ServiceStatus::State::Ready});
    EXPECT_EQ(co_await error_of(echo(handle, 1)), "");
    EXPECT_EQ(co_await next(receiver), "Echoed 1");
    co_await handle.terminate(3s);
    EXPECT_EQ(co_await handle.lock_state(), ServiceStatus::exited(true, true));
  });
}

// The main process killed: its service follows it within a second.
TEST_F(HandleTest, AServiceEndsWithItsMainProcess) {
  tavmir_test_support::Child owner({TEST_SERVICES, "owner", TAVMIR_EXE, (tmp_ / "owner.sock").string()});
  ASSERT_TRUE(owner.wait_for_out("\n")) << owner.err();
  pid_t service = std::stoi(owner.out().substr(4));
  ASSERT_FALSE(ended(service));
  owner.kill(SIGKILL);
  owner.wait();
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 1s; !gone && std::chrono::steady_clock::now() < end;) {
    gone = ended(service);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace handle_test
