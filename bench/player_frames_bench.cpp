// 1080p frames per second from a service process to the window layer's queue, through the
// playback actor (the service's packet, `into_sample` on the consumer pool, and
// `push_channel_data` to the window actor, whose queue this program reads), against the bare
// consumer round trip of the same frames from the same kind of service (packet and
// `into_sample`, the sample then dropped), in one run. The test services' stand-in for
// "playback" copies a 1080p BGRA frame into its pool for each request; three requests are in
// flight in both cases. Each frame that reaches the window queue is checked to still name the
// service's buffer: the actor adds no copy.
//
//   tavmir-player-frames-bench [seconds per case]

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/playback/actor.hpp"
#include "service/kinds.hpp"
#include "store_support.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/consumer.hpp"

namespace {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;
using Clock = std::chrono::steady_clock;
using tavmir_async::Task;
using namespace std::chrono_literals;

constexpr int kInFlight = 3;

struct Result {
  double fps = 0;
  std::uint64_t frames = 0;
};

// Counts frames for `seconds` after three warm ones.
struct Meter {
  double seconds;
  int warm = 3;
  std::uint64_t frames = 0;
  Clock::time_point start{};
  Clock::time_point end{};
  // Whether to go on after one more frame.
  bool frame() {
    if (warm > 0) {
      if (--warm == 0) start = Clock::now();
      return true;
    }
    ++frames;
    end = Clock::now();
    return frames < 10 || end - start < std::chrono::duration<double>(seconds);
  }
  Result result() const {
    return {static_cast<double>(frames) / std::chrono::duration<double>(end - start).count(), frames};
  }
};

// Whether the frame still names its buffer of the service's pool: nothing was copied on the way.
bool still_shared(const tavmir_sample::VideoSample& sample) { return sample.data()->shared_planes().has_value(); }

Task<Result> bare(tavmir::ipc::manager::IpcManagerHandle manager, tavmir_shared_pool::ConsumerPool pool, double seconds) {
  tavmir::service::handle::SpawnOptions options{TEST_SERVICES};
  tavmir::service::PlaybackArgs args{"p", {1920, 1080}, tavmir_store::PlaybackQuality::Best};
  auto handle = co_await tavmir::service::PlaybackHandle::spawn(manager, std::move(args), false, options);
  auto receiver = co_await handle.take_receiver();
  auto ask = [&handle]() -> Task<void> {
    tavmir::service::PlaybackMainMessage request{tavmir::service::PlaybackMainMessage::SetParameter{"frame_1080p", ""}};
    co_await handle.send(std::move(request));
  };
  for (int i = 0; i < kInFlight; ++i) co_await ask();
  Meter meter{seconds};
  int outstanding = kInFlight;
  bool going = true;
  while (outstanding > 0) {
    auto message = co_await receiver.recv();
    if (!message) break;
    auto* video = std::get_if<tavmir::service::PlaybackServiceMessage::VideoPacket>(&message->message.value);
    if (video == nullptr) continue;
    --outstanding;
    auto sample = std::move(video->packet).into_sample(pool);
    sample.reset();
    if (going) going = meter.frame();
    if (going) {
      co_await ask();
      ++outstanding;
    }
  }
  co_await handle.terminate(3s);
  co_return meter.result();
}

// Made outside the coroutine: g++ 12 at -O2 takes a string assigned inside its frame for an
// overrun (-Wstringop-overflow).
tavmir_store::Project full_hd_project(std::string id) {
  tavmir_store::Project project;
  project.id = std::move(id);
  project.render_target.width = 1920;
  project.render_target.height = 1080;
  return project;
}

Task<Result> through_actor(tavmir::ipc::manager::IpcManagerHandle manager, tavmir_shared_pool::ConsumerPool pool,
                           double seconds, bool& copied) {
  using namespace store_test;
  auto store = test_manager();
  {
    RootPatch root;
    root.projects_minsert.emplace("p", full_hd_project("p"));
    std::vector<GenericPatch> patches{GenericPatch{PatchKind::Root{root}, Scope::Root{}}};
    auto command = patches_command(patches, std::nullopt);
    co_await store.apply_command(std::move(command));
  }
  auto [commands, commands_rx] = actors::command::command_channel();
  auto [window_tx, window_rx] =
      tavmir_async::mpsc::channel<actors::window::WindowActorRequest>(actors::window::kRequestCapacity);
  actors::window::WindowActorHandle window{
      window_tx, tavmir_async::broadcast::Sender<actors::window::WindowActorEvent>(actors::window::kEventCapacity),
      actors::window::StopPair{}};
  actors::playback::PlaybackActorOptions options;
  options.service.program = TEST_SERVICES;
  std::optional<actors::playback::PlaybackActorHandle> actor =
      actors::playback::spawn(manager, pool, store, commands, window, options);
  actor->register_project("p");
  auto ask = [&actor]() -> Task<void> {
    actors::playback::PlaybackRequest request{actors::playback::PlaybackRequest::SetParameter{"frame_1080p", ""}};
    co_await actor->send(std::move(request));
  };
  for (int i = 0; i < kInFlight; ++i) co_await ask();
  Meter meter{seconds};
  int outstanding = kInFlight;
  bool going = true;
  while (outstanding > 0) {
    auto request = co_await window_rx.recv();
    if (!request) break;
    auto* push = std::get_if<actors::window::WindowActorRequest::PushChannelData>(&request->value);
    if (push == nullptr) continue;
    for (auto& frame : push->frames) {
      --outstanding;
      if (frame.width != 1920 || frame.height != 1080 || !still_shared(*frame.sample)) copied = true;
      frame.sample.reset();
      if (going) going = meter.frame();
      if (going) {
        co_await ask();
        ++outstanding;
      }
    }
  }
  const Result result = meter.result();
  // The actor ends with its last handle and tells its service to exit.
  actor.reset();
  window_rx.close();
  co_await tavmir_async::sleep(500ms);
  co_return result;
}

Task<void> run(fs::path dir, double seconds) {
  auto address = tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{dir / "main.sock"});
  auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
  tavmir_shared_pool::ConsumerPool pool;
  const Result plain = co_await bare(manager, pool, seconds);
  bool copied = false;
  const Result actor = co_await through_actor(manager, pool, seconds, copied);
  std::printf("%-28s %12s %10s\n", "1080p BGRA frames", "frames/s", "frames");
  std::printf("%-28s %12.1f %10llu\n", "bare consumer round trip", plain.fps,
              static_cast<unsigned long long>(plain.frames));
  std::printf("%-28s %12.1f %10llu\n", "through the playback actor", actor.fps,
              static_cast<unsigned long long>(actor.frames));
  std::printf("actor / bare: %.3f; frames in the service's shared memory at the window queue: %s\n",
              actor.fps / plain.fps, copied ? "NO (a copy was made)" : "yes (no copy)");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  char pattern[] = "/tmp/tavmir-player-frames-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  // The services and their pools' locks live in a runtime folder of the run's own.
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  {
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(run(dir, seconds));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
