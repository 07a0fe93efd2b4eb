// The listener when the process runs out of descriptors. Every descriptor is taken for a
// while, and UBSan's checks need descriptors of their own (a pipe to probe memory): this
// test runs in the ThreadSanitizer build (label tsan) and skips itself under
// AddressSanitizer and UBSan.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"
#include "ipc/manager.hpp"
#include "ipc/port.hpp"
#include "ipc_support.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/sanitizers.hpp"

namespace ipc_descriptors_test {

using namespace tavmir::ipc;
using tavmir_async::Task;

IpcName N(std::string name) { return IpcName(IpcName::Namespaced{std::move(name)}); }

// Fills this process's descriptor table while a second instance waits to be accepted,
// then frees it: the count of accept errors logged meanwhile, and the request that arrives.
Task<std::pair<std::size_t, IpcExternalMessage>> accept_without_descriptors(IpcName name) {
  auto manager = co_await manager::IpcManagerHandle::create(name);
  auto requests = co_await manager.subscribe_external();
  auto port = IpcPort{name, 0};
  auto client = co_await client::IpcClient::connect_external(std::move(port));
  CapturedLog::get().take();
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  co_await tavmir_async::sleep(std::chrono::milliseconds(350));
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  std::string log = CapturedLog::get().take();
  std::size_t errors = 0;
  for (std::size_t at = 0; (at = log.find("There was an error with an incoming IPC connection: ", at)) != std::string::npos;
       ++at) {
    ++errors;
  }
  EXPECT_NE(log.find("ERROR tavmir::ipc::manager: There was an error with an incoming IPC connection: accept: Too "
                     "many open files"),
            std::string::npos)
      << log.substr(0, 2000);
  IpcServiceMessage request = IpcServiceMessage::Payload{into_value(IpcExternalMessage::RequestOpenDeepLink{"tavmir://x"})};
  co_await client.send(std::move(request));
  co_return std::pair(errors, *co_await requests.recv());
}

TEST(IpcManager, RunningOutOfDescriptorsIsLoggedOnceAndAcceptingResumes) {
#ifdef TAVMIR_ADDRESS_SANITIZER
  GTEST_SKIP() << "UBSan's checks need descriptors of their own: this test runs under ThreadSanitizer";
#endif
  PrivateRuntimeDir dir;
  auto [errors, request] = block_on(accept_without_descriptors(N("prod-tavmir_main.sock")));
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(request, IpcExternalMessage{IpcExternalMessage::RequestOpenDeepLink{"tavmir://x"}});
}

}  // namespace ipc_descriptors_test
