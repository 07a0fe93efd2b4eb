// The capturing process of the stalled-microphone test: `tavmir-capture-microphone-stamps
// <source> <channels> <rate> [spare]` captures the sound server's source in that format and
// prints one line per block, "<stamp> <frames> <received>" (nanoseconds of the monotonic
// clock), until it is killed. The test stops and continues it. With `spare`, from the first
// block on the process's descriptor limit leaves room for only that many more, and the pool
// hands a buffer out again no sooner than 3 s later (each block is shared as the service's
// are), so that it needs more buffers than the limit lets it make.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_time/time.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  using namespace tavmir_capture;
  const auto channels = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto rate = static_cast<std::uint32_t>(std::atoi(argv[3]));
  auto mic = std::make_shared<const microphone::NativeMicrophoneSource>(
      argv[1], "Stamps", std::vector<microphone::SupportedConfig>{{channels, rate}});
  capture::CaptureOptions options;
  options.microphones.push_back({mic, false});
  options.high_priority_capacity = 1000;
  if (argc == 5) options.pool_delay_ms = 3000;
  try {
    capture::CaptureSession session(std::move(options));
    auto lane = session.subscribe_high_priority();
    auto errors = session.subscribe_errors();
    session.start();
    bool limited = argc != 5;
    for (;;) {
      try {
        if (auto error = errors.try_recv()) {
          std::cerr << (error->error ? error->error->what() : "capture error") << std::endl;
          return 1;
        }
      } catch (const tavmir_async::Lagged&) {
      }
      std::optional<capture::CapturePacket> packet;
      try {
        packet = lane.try_recv();
      } catch (const tavmir_async::Lagged&) {
        std::cerr << "lagged" << std::endl;
        continue;
      }
      if (!packet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const auto& block = std::get<capture::CapturePacket::Audio>(packet->value).sample;
      std::cout << block->time().value << ' ' << block->samples() << ' ' << tavmir_time::Time::now().value << std::endl;
      // Sent on, as the service sends it to the main process: its buffer then waits out the
      // pool's delay, however fast this loop reads.
      if (argc == 5) (void)block->data()->shared_ref();

      if (!limited) {  // once the sound flows: the thread has all it needs but its buffers
        limited = true;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        std::size_t open = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
        limit.rlim_cur = open + static_cast<rlim_t>(std::atoi(argv[4]));
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        std::cout << "limited" << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
