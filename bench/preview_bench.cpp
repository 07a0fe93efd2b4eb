// Screen previews at 1080p, one run (starts its own Xvfb at 1920 × 1080, repainted as fast
// as the X server takes it by another X client): for the same length of time, the frames per
// second that reach a subscriber of the local capture actor from the real executable's
// "local_capture" service (each opened through the actor's `ConsumerPool`), against
// the same service's preview packets read straight off its service handle and opened
// through a bare `ConsumerPool`. Frames a slow subscriber lost count apart. The service
// previews a screen at most once every 66 ms: both sides reach that rate unless they fall
// behind it.
//
// tavmir-preview-bench [seconds]

#include <sys/resource.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/local_capture/actor.hpp"
#include "service/kinds.hpp"
#include "tavmir_async/errors.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"

using namespace std::chrono_literals;
namespace actors = tavmir::process::main::runtime::actors;
namespace lc = actors::local_capture;
namespace svc = tavmir::service;

namespace {

// Repaints the root in turns of two colours until `stop`, each repaint waited for.
void paint(const std::atomic<bool>& stop) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  for (uint32_t i = 0; !stop; ++i) {
    uint32_t colour = (i & 1) ? 0x336699 : 0x996633;
    xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::this_thread::sleep_for(5ms);
  }
  xcb_disconnect(c);
}

// This process's processor time so far (the painter thread's share is the same in both runs).
double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

struct Count {
  int frames = 0;       // opened 1080p frames that reached the reader
  std::uint64_t lost = 0;  // frames the broadcast dropped for a slow subscriber
  int unopened = 0;     // packets that could not be opened
  double seconds = 0;
  double cpu = 0;       // this process's processor time over the whole run
};

// Built outside the coroutines: GCC 12 cannot keep a braced list's array in a coroutine frame.
std::vector<tavmir_store::SourceSpec> screen_spec() {
  std::vector<tavmir_store::SourceSpec> specs;
  specs.push_back(tavmir_store::SourceSpec{"screen", std::nullopt});
  return specs;
}

// Through the actor: its subscriber counts the frames of `length` after the first one.
tavmir_async::Task<void> through_actor(Count& count, tavmir::ipc::IpcName address, std::chrono::seconds length) {
  auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
  tavmir_store::manager::StoreManager store;
  auto channel = actors::command::command_channel(256);
  lc::LocalCaptureOptions options;
  options.spawn.program = std::filesystem::path(std::string(TAVMIR_EXE));
  auto actor = lc::spawn(manager, tavmir_shared_pool::ConsumerPool(), channel.first, store, options);
  auto events = actor.subscribe();
  // What the actor sends the command actor (status and diagnostics) is read and dropped.
  tavmir_async::spawn([](actors::command::CommandReceiver commands) -> tavmir_async::Task<void> {
    while (co_await commands.recv()) {
    }
  }(std::move(channel.second))).detach();
  lc::LocalCaptureRequest preview{lc::LocalCaptureRequest::StartPreview{screen_spec()}};
  co_await actor.send(std::move(preview));
  std::optional<std::chrono::steady_clock::time_point> start;
  for (;;) {
    try {
      auto e = co_await events.recv();
      const auto* video = std::get_if<lc::LocalCaptureEvent::PreviewVideoSample>(&e.value);
      if (video == nullptr) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!start) {
        start = now;
        continue;
      }
      if (now - *start >= length) {
        count.seconds = std::chrono::duration<double>(now - *start).count();
        break;
      }
      if (video->sample && video->sample->width() == 1920) {
        ++count.frames;
      } else {
        ++count.unopened;
      }
    } catch (const tavmir_async::Lagged& lagged) {
      if (start) count.lost += lagged.missed();
    }
  }
  co_await actor.shutdown();
}

// Bare: the same service's packets off its handle, each opened through the pool and dropped.
tavmir_async::Task<void> through_pool(Count& count, tavmir::ipc::IpcName address, std::chrono::seconds length) {
  auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
  svc::handle::SpawnOptions options{TAVMIR_EXE};
  auto service = co_await svc::LocalCaptureHandle::spawn(manager, lc::capture_args(screen_spec(), false, false), false,
                                                         options);
  auto rx = co_await service.take_receiver();
  tavmir_shared_pool::ConsumerPool pool;
  std::optional<std::chrono::steady_clock::time_point> start;
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) break;
    auto* preview = std::get_if<svc::LocalCaptureServiceMessage::PreviewVideoPacket>(&m->message.value);
    if (preview == nullptr) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!start) {
      start = now;
      continue;
    }
    if (now - *start >= length) {
      count.seconds = std::chrono::duration<double>(now - *start).count();
      break;
    }
    try {
      auto sample = std::move(preview->packet).into_sample(pool);
      if (sample && sample->width() == 1920) {
        ++count.frames;
      } else {
        ++count.unopened;
      }
    } catch (const std::exception&) {
      ++count.unopened;
    }
  }
  co_await service.terminate(10s);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  tavmir_test_support::Xvfb xvfb("1920x1080x24");
  if (!xvfb.display()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.reason().c_str());
    return 1;
  }
  xvfb.use();
  tavmir_test_support::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  std::atomic<bool> stop{false};
  std::thread painter(paint, std::cref(stop));

  Count actor;
  Count bare;
  double before = own_cpu();
  {
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(through_actor(actor, tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{dir / "actor.sock"}),
                                   std::chrono::seconds(seconds)));
  }
  actor.cpu = own_cpu() - before;
  before = own_cpu();
  {
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(through_pool(bare, tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{dir / "bare.sock"}),
                                  std::chrono::seconds(seconds)));
  }
  bare.cpu = own_cpu() - before;
  stop = true;
  painter.join();

  std::printf("%d s of a 1920x1080 display repainted as fast as the server takes it\n", seconds);
  std::printf("through the actor to a subscriber: %.1f frames per second (%d frames in %.2f s, %llu lost to lag, "
              "%d not opened), %.2f s CPU of this process\n",
              actor.frames / actor.seconds, actor.frames, actor.seconds,
              static_cast<unsigned long long>(actor.lost), actor.unopened, actor.cpu);
  std::printf("bare ConsumerPool on the handle:   %.1f frames per second (%d frames in %.2f s, %d not opened), "
              "%.2f s CPU of this process\n",
              bare.frames / bare.seconds, bare.frames, bare.seconds, bare.unopened, bare.cpu);
  std::printf("ratio actor/bare: %.3f\n", (actor.frames / actor.seconds) / (bare.frames / bare.seconds));
  return 0;
}
