// The test services: this build's service host with a table of services that misbehave on
// purpose, started by the service tests and the benchmark as `spawn` starts `tavmir`:
//   test_services service --service <name> --ipc <address>
// and, as a main process of its own that starts one service and then only waits:
//   test_services owner <program> <socket path>      (prints "pid <service pid>")
// Logs go to standard error.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include <variant>

#include <fmt/format.h>

#include "cli.hpp"
#include "ipc/frame.hpp"
#include "ipc/local_socket.hpp"
#include "ipc/manager.hpp"
#include "process/service/dispatch.hpp"
#include "process/service/start.hpp"
#include "service/kinds.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_sample/sample.hpp"
#include "service/test_kind.hpp"
#include "service/types.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_sample/video.hpp"
#include <fmt/ranges.h>
#include <csignal>

namespace {

using namespace tavmir::service::test;
using tavmir::service::types::ServiceSender;
using tavmir_async::Task;
using HandOver = tavmir::service::types::HandOver<TestArgs, TestMainMessage>;

class StderrSink final : public tavmir_log::Sink {
 public:
  bool enabled(const tavmir_log::Metadata&) const override { return true; }
  void log(const tavmir_log::Record& r) override {
    std::string line = fmt::format("{} {}: {}\n", tavmir_log::level_name(r.metadata.level), r.metadata.target, r.message);
    std::fputs(line.c_str(), stderr);
  }
  void flush() override { std::fflush(stderr); }
};

// Echoes bare frames on a connection of its own until the other end closes it.
Task<void> bare_echo(std::string path) {
  auto stream = co_await tavmir::ipc::LocalStream::connect(tavmir::ipc::LocalSocketName(path));
  auto [reader, writer] = std::move(stream).into_split();
  while (true) {
    std::string payload;
    try {
      payload = co_await tavmir::ipc::read_frame_payload(reader, tavmir::ipc::FrameSide::Client);
    } catch (const tavmir::ipc::EndOfStream&) {
      co_return;
    }
    co_await tavmir::ipc::write_frame_payload(writer, payload);
  }
}

// Answers one message.
Task<void> answer(const ServiceSender& sender, TestMainMessage message) {
  if (auto* echo = std::get_if<TestMainMessage::Echo>(&message.value)) {
    TestServiceMessage echoed = TestServiceMessage::Echoed{std::move(echo->value)};
    co_await sender.send(std::move(echoed));
  } else {
    // Beside the typed messages, which go on being answered.
    tavmir_async::spawn(bare_echo(std::get<TestMainMessage::Bare>(message.value).value)).detach();
  }
}

Task<void> hello(const ServiceSender& sender, const HandOver& h) {
  TestServiceMessage greeting = TestServiceMessage::Hello{h.args.text};
  co_await sender.send(std::move(greeting));
}

// Echoes until Exit or the end of the main process's messages.
Task<void> echo(HandOver h) {
  ServiceSender sender(h.client);
  co_await hello(sender, h);
  while (true) {
    auto event = co_await tavmir_async::select(tavmir_async::branch<"cancel">(h.token.cancelled_op()),
                                               tavmir_async::branch<"message">(h.incoming.recv_op()));
    if (event.is<"cancel">()) co_return;
    auto& message = event.get<"message">();
    if (!message) co_return;
    co_await answer(sender, std::move(*message));
  }
}

// Echoes, and stays when told to exit.
Task<void> ignore_exit(HandOver h) {
  ServiceSender sender(h.client);
  co_await hello(sender, h);
  while (auto message = co_await h.incoming.recv()) co_await answer(sender, std::move(*message));
  co_await tavmir_async::sleep(std::chrono::hours(24));
}

// Exits 120 ms after it is told to.
Task<void> slow_exit(HandOver h) {
  ServiceSender sender(h.client);
  co_await hello(sender, h);
  co_await h.token.cancelled();
  co_await tavmir_async::sleep(std::chrono::milliseconds(120));
  std::_Exit(0);
}

// Greets, sends 170 echoes of its own, and ends half a second later, once they are all
// written: more than the main process holds for an owner that does not read (the owner's
// 128 places and the channel's 32), fewer than that and the socket's buffer together.
Task<void> last_words(HandOver h) {
  ServiceSender sender(h.client);
  co_await hello(sender, h);
  for (int i = 0; i < 170; ++i) {
    TestServiceMessage m = TestServiceMessage::Echoed{tavmir_serde::JsonValue(std::to_string(i))};
    co_await sender.send(std::move(m));
  }
  co_await tavmir_async::sleep(std::chrono::milliseconds(500));
  std::_Exit(0);
}

// Greets; when told to exit, queues two hundred 64-KiB messages and returns at once, leaving
// their delivery to the end of the service.
Task<void> farewell(HandOver h) {
  ServiceSender sender(h.client);
  co_await hello(sender, h);
  co_await h.token.cancelled();
  const tavmir_serde::JsonValue block(std::string(std::size_t{64} << 10, 'b'));
  for (int i = 0; i < 200; ++i) {
    TestServiceMessage m = TestServiceMessage::Echoed{block};
    co_await sender.send(std::move(m));
  }
}

// Greets, then dies with exit code 3.
Task<void> crash(HandOver h) {
  ServiceSender sender(h.client);
  co_await hello(sender, h);
  co_await h.client->flush(std::chrono::seconds(5));
  std::_Exit(3);
}

// A payload that is no message of ours, a second Register, then a greeting and echoes.
Task<void> bad_payloads(HandOver h) {
  tavmir::ipc::IpcServiceMessage nonsense =
      tavmir::ipc::IpcServiceMessage::Payload{tavmir_serde::RawJson::parse(R"({"Nonsense":1})")};
  co_await h.client->send(std::move(nonsense));
  tavmir::ipc::IpcServiceMessage again = tavmir::ipc::IpcServiceMessage::Register{5};
  co_await h.client->send(std::move(again));
  co_await echo(std::move(h));
}

// A frame twice the test kind's bound, then stays, whatever becomes of its connection: only
// a kill ends it.
Task<void> oversized(HandOver h) {
  ServiceSender sender(h.client);
  TestServiceMessage big = TestServiceMessage::Echoed{tavmir_serde::JsonValue(std::string(std::size_t{2} << 20, 'x'))};
  co_await sender.send(std::move(big));
  co_await tavmir_async::sleep(std::chrono::hours(24));
}

// Sends 256-KiB messages as fast as the main process takes them, until told to exit.
Task<void> flood(HandOver h) {
  ServiceSender sender(h.client);
  const tavmir_serde::JsonValue block(std::string(std::size_t{256} << 10, 'f'));
  while (!h.token.is_cancelled()) {
    TestServiceMessage m = TestServiceMessage::Echoed{block};
    co_await sender.send(std::move(m));
    // Never more than a frame ahead of what the main process has read.
    try {
      co_await h.client->flush(std::chrono::milliseconds(200));
    } catch (const tavmir_async::Elapsed&) {
    }
  }
}

// ---------------------------------------------------------------- scripted peers
// Stand-ins for "playback" and "player" that write what they receive, one line each, to
// the file named by TAVMIR_TEST_SCRIPT_LOG, and answer as the actor tests need.

bool g_enable_gpu = false;

void script_line(const std::string& line) {
  const char* path = std::getenv("TAVMIR_TEST_SCRIPT_LOG");
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string whole = line + "\n";
  (void)!::write(fd, whole.data(), whole.size());
  ::close(fd);
}

std::string seconds(double t) { return fmt::format("{}", t); }

// Milliseconds on the monotonic clock, which every process of the machine shares.
long long monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

tavmir_sample::VideoSamplePacket script_frame(bool bad) {
  if (bad) {
    tavmir_sample::VideoSamplePacket packet;
    packet.width = 4;
    packet.height = 2;
    tavmir_shared_pool::SharedBufferRef ref;
    ref.scope = "nosuchpool";
    ref.size = 4096;
    packet.data.value = tavmir_sample::VideoSamplePacketData::Shared{tavmir_sample::VideoSampleFormat::BGRA, ref, {}};
    return packet;
  }
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(4 * 2 * 4, 0x7f);
  std::vector<tavmir_sample::VideoSamplePlane> planes{{std::span<const std::uint8_t>(*pixels), 16}};
  tavmir_time::Time time{};
  time.timescale = 1000;
  auto sample = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 4, 2, time,
                                                        std::move(planes), pixels);
  return tavmir_sample::VideoSamplePacket::from_sample(*sample);
}

// Buffers made by hand under a scope of this process, as a hostile service would make them:
// a version of 0, then the payload, announced as any pool buffer is. Whatever is left of
// them goes when the service ends.
class HandMadeBuffers {
 public:
  explicit HandMadeBuffers(std::string kind) : scope_(kind + "-hostile-" + std::to_string(::getpid())) {}
  ~HandMadeBuffers() {
    for (const auto& name : names_) ::shm_unlink(("/" + name).c_str());
  }

  // A buffer of `size` payload bytes, all zero.
  tavmir_shared_pool::SharedBufferRef make(std::uint64_t size) {
    auto ref = tavmir_shared_pool::SharedBufferRef::create(scope_, size, next_++, 0);
    const std::string name = "tavmir-shared-pool-" + ref.buffer_id();
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) tavmir::fatal("Failed to make a buffer by hand");
    const bool written = ::ftruncate(fd, static_cast<off_t>(size + 4)) == 0;
    ::close(fd);
    if (!written) tavmir::fatal("Failed to size a buffer made by hand");
    names_.push_back(name);
    return ref;
  }
  // Every buffer made so far shrinks to `bytes` (after the main process opened them, their
  // views find less than they were told), and its name goes.
  void shrink_all(off_t bytes) {
    for (const auto& name : names_) {
      (void)!::truncate(("/dev/shm/" + name).c_str(), bytes);
      ::shm_unlink(("/" + name).c_str());
    }
    names_.clear();
  }

 private:
  std::string scope_;
  std::uint64_t next_ = 0;
  std::vector<std::string> names_;
};

// A BGRA frame of `width` x `height` in `ref`, with tight rows.
tavmir_sample::VideoSamplePacket hand_made_frame(const tavmir_shared_pool::SharedBufferRef& ref, std::uint32_t width,
                                                 std::uint32_t height) {
  tavmir_sample::VideoSamplePacket packet;
  packet.width = width;
  packet.height = height;
  packet.time.timescale = 1000;
  tavmir_sample::VideoSamplePacketData::Shared shared;
  shared.format = tavmir_sample::VideoSampleFormat::BGRA;
  shared.shared_ref = ref;
  shared.planes.push_back({0, width * height * 4, width * 4});
  packet.data = tavmir_sample::VideoSamplePacketData{std::move(shared)};
  return packet;
}

using PlaybackHandOver = tavmir::service::types::HandOver<tavmir::service::PlaybackArgs,
                                                         tavmir::service::PlaybackMainMessage>;
using PlayerHandOver = tavmir::service::types::HandOver<tavmir_store::PlayerArgs, tavmir::service::PlayerMainMessage>;

tavmir_render::VideoMetadata script_metadata() {
  tavmir_render::VideoMetadata metadata;
  tavmir_render::LayerBoundingBox box;
  box.layer = "screen";
  box.x = -3;
  box.width = 4'000'000'000u;  // beyond what the store's signed sizes hold
  box.height = 20;
  metadata.layers.push_back(box);
  return metadata;
}

// A 1080p BGRA frame copied into this process's pool, as a renderer hands its frames over
// (the benchmarks' frames).
tavmir_sample::VideoSamplePacket pooled_1080p_frame() {
  static tavmir_shared_pool::SharedPool pool(tavmir_shared_pool::SharedPoolConfig{"playback-bench", 200});
  static const auto frame = [] {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{1920} * 1080 * 4, 0x40);
    std::vector<tavmir_sample::VideoSamplePlane> planes{{std::span<const std::uint8_t>(*pixels), 1920 * 4}};
    tavmir_time::Time time{};
    time.timescale = 1000;
    return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 1920, 1080, time,
                                                   std::move(planes), pixels);
  }();
  auto shared = tavmir_sample::SharedVideoSample::from_planes(frame, pool);
  return tavmir_sample::VideoSamplePacket::from_sample(*shared);
}

// "playback": project "fail_at_start" exits 1 at once; Seek answers with the time (End at
// 99 or later), SetParameter "frame"/"bad_frame" sends a frame, "frame_1080p" a 1080p frame
// of its pool, "exit" ends with its code. Buffers made by hand: "shrinking_frames" N shrinks
// every buffer it sent before to a page, then sends N 640 x 360 frames in new ones;
// "burst" N sends N 16 x 16 frames, each in a buffer of its own, and then a playback update.
Task<void> script_playback(PlaybackHandOver h) {
  using M = tavmir::service::PlaybackMainMessage;
  using S = tavmir::service::PlaybackServiceMessage;
  ServiceSender sender(h.client);
  HandMadeBuffers hand_made("playback");
  const auto& a = h.args;
  script_line(fmt::format("start {} t={} {} {}x{} {} gpu={}", ::getpid(), monotonic_ms(), a.project_id,
                          a.resolution.first, a.resolution.second, static_cast<int>(a.quality), g_enable_gpu));
  bool first = true;
  while (auto message = co_await h.incoming.recv()) {
    // Fails as soon as it has its first message (the snapshot).
    if (std::exchange(first, false) && a.project_id == "fail_at_start") {
      script_line("StoreSnapshot");
      std::_Exit(1);
    }
    if (std::holds_alternative<M::Play>(message->value)) {
      script_line("Play");
      S update = S::UpdatePlayback{tavmir_store::PlaybackStatus::Playing, 0, 10, std::nullopt};
      co_await sender.send(std::move(update));
    } else if (std::holds_alternative<M::Pause>(message->value)) {
      script_line("Pause");
    } else if (auto* seek = std::get_if<M::Seek>(&message->value)) {
      script_line("Seek " + seconds(seek->time));
      auto status = seek->time >= 99 ? tavmir_store::PlaybackStatus::End : tavmir_store::PlaybackStatus::Paused;
      S update = S::UpdatePlayback{status, seek->time, 10, script_metadata()};
      co_await sender.send(std::move(update));
    } else if (auto* set = std::get_if<M::SetParameter>(&message->value)) {
      if (set->key == "frame_1080p") {
        S frame = S::VideoPacket{pooled_1080p_frame()};
        co_await sender.send(std::move(frame));
        continue;
      }
      if (set->key == "shrinking_frames" || set->key == "burst") {
        const bool shrinking = set->key == "shrinking_frames";
        if (shrinking) hand_made.shrink_all(4096);
        const std::uint32_t side_w = shrinking ? 640 : 16;
        const std::uint32_t side_h = shrinking ? 360 : 16;
        for (int i = 0, n = std::atoi(set->value.c_str()); i < n; ++i) {
          S frame = S::VideoPacket{hand_made_frame(hand_made.make(side_w * side_h * 4), side_w, side_h)};
          co_await sender.send(std::move(frame));
        }
        if (!shrinking) {
          S update = S::UpdatePlayback{tavmir_store::PlaybackStatus::Paused, 0, 10, std::nullopt};
          co_await sender.send(std::move(update));
        }
        continue;
      }
      script_line("SetParameter " + set->key + " " + set->value);
      if (set->key == "frame" || set->key == "bad_frame") {
        S frame = S::VideoPacket{script_frame(set->key == "bad_frame")};
        co_await sender.send(std::move(frame));
      } else if (set->key == "exit") {
        co_await h.client->flush(std::chrono::seconds(5));
        std::_Exit(std::atoi(set->value.c_str()));
      }
    } else if (auto* snapshot = std::get_if<M::StoreSnapshot>(&message->value)) {
      script_line(fmt::format("StoreSnapshot {}", snapshot->snapshot.patch_sequence));
    } else if (auto* patch = std::get_if<M::StorePatch>(&message->value)) {
      script_line(fmt::format("StorePatch {}", patch->records.size()));
    }
  }
}

// "player": writes each message; Play answers Playing and one frame per delivered media,
// Seek answers the time (End at 99 or later).
Task<void> script_player(PlayerHandOver h) {
  using M = tavmir::service::PlayerMainMessage;
  using S = tavmir::service::PlayerServiceMessage;
  ServiceSender sender(h.client);
  std::string ids;
  for (const auto& m : h.args.medias) ids += " " + m.id;
  script_line(fmt::format("start {} t={} gpu={}{}", ::getpid(), monotonic_ms(), g_enable_gpu, ids));
  std::vector<std::string> delivered;
  while (auto message = co_await h.incoming.recv()) {
    if (std::holds_alternative<M::Play>(message->value)) {
      script_line("Play");
      S update = S::UpdatePlayer{tavmir_store::PlayerStatus::Playing, 0, 1};
      co_await sender.send(std::move(update));
      for (const auto& id : delivered) {
        S frame = S::VideoPacket{id, script_frame(false)};
        co_await sender.send(std::move(frame));
      }
    } else if (std::holds_alternative<M::Pause>(message->value)) {
      script_line("Pause");
    } else if (auto* seek = std::get_if<M::Seek>(&message->value)) {
      script_line("Seek " + seconds(seek->time));
      auto status = seek->time >= 99 ? tavmir_store::PlayerStatus::End : tavmir_store::PlayerStatus::Paused;
      S update = S::UpdatePlayer{status, seek->time, 1};
      co_await sender.send(std::move(update));
    } else if (auto* media = std::get_if<M::MediaUpdate>(&message->value)) {
      script_line(fmt::format("MediaUpdate {} {} {} {}", media->id, media->location, seconds(media->start_offset),
                              seconds(media->duration)));
      delivered.push_back(media->id);
    }
  }
}

// A stand-in for the recording service, scripted by its first source's id:
//   "ready..."      reports Ready, then Recording, Paused and Ready as asked, and logs every
//                   message ("local_capture got <Name> <source ids>");
//   "late_status"   as "ready", and reports Ready once more when told to exit;
//   "errors"        reports an error without a source, one with, a preview in a buffer
//                   that does not exist, the same error 20 times more, an error of its
//                   second source with a text, then Ready;
//   "exit0", "exit1", "sigkill"   reports Ready, then ends that way after 100 ms;
//   "sigkill_holding"  holds 300 MiB of memory, reports Ready, and when told to record
//                   reports Recording and ends with a SIGKILL at once (that status is read
//                   after its end);
//   "short_of_memory"  reports an error of its source that tells of memory twice, another
//                   one once, then Ready;
//   "fail_setup"    exits with status 1 before any report (a camera that cannot open);
//   "fail_told"     reports an error of its own with a text, then exits with status 1;
//   "ignore_exit"   reports Ready and stays when told to exit;
//   "ignore_stop"   as "ready", but never answers a stop;
//   "exit0_recording"  as "ready", and exits with status 0 100 ms after it reports Recording;
//   "cut_off"       as "ready", and once it reports Recording sends a frame over the kind's
//                   bound, so that the main process drops its connection;
//   "superseded_previews"  announces itself 70 times, sends 8 previews of 2x2 (at 1..8 s)
//                   in buffers made by hand, waits until the main process has read them
//                   off the connection, takes the first 4 away (as a service does once newer
//                   ones followed) and logs "local_capture let go of 4 previews";
//   "shrinking_preview"  sends a preview block of 480 stereo frames of 0.5 in a buffer made
//                   by hand, reports Ready, and shrinks that buffer to nothing when told to
//                   record, before it reports Recording.
//   "ticking"       as "ready", and reports Ready again every 200 ms while it does not
//                   record, as the real service reports its status every second.
using LocalCaptureHandOver = tavmir::service::types::HandOver<tavmir::service::LocalCaptureArgs,
                                                             tavmir::service::LocalCaptureMainMessage>;
Task<void> scripted_local_capture(LocalCaptureHandOver h) {
  namespace svc = tavmir::service;
  using M = svc::LocalCaptureServiceMessage;
  const std::string script = h.args.sources.empty() ? "ready" : h.args.sources.front().source;
  std::vector<std::string> ids;
  for (const auto& s : h.args.sources) ids.push_back(s.source);
  tavmir_log::info("test::local_capture", "local_capture started with {} preserve_original_cursor={}",
                   fmt::join(ids, ","), h.args.preserve_original_cursor);
  if (script == "fail_setup") {
    // A camera that does not open takes a moment to say so.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::_Exit(1);
  }
  ServiceSender sender(h.client);
  if (script == "fail_told") {
    M told = M::ErrorPacket{script, svc::LocalCaptureError::Other{"Unsupported X visual depth 8 for screen capture"}};
    co_await sender.send(std::move(told));
    co_await h.client->flush(std::chrono::seconds(5));
    std::_Exit(1);
  }
  auto status = [&](svc::LocalCaptureStatus s) -> Task<void> {
    M message = M::StatusUpdate{std::move(s)};
    co_await sender.send(std::move(message));
  };
  HandMadeBuffers hand_made("capture");
  if (script == "shrinking_preview") {
    std::vector<float> values(960, 0.5f);
    auto ref = hand_made.make(values.size() * sizeof(float));
    const std::string path = "/dev/shm/tavmir-shared-pool-" + ref.buffer_id();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::pwrite(fd, values.data(), values.size() * sizeof(float), 4) ==
                                        static_cast<ssize_t>(values.size() * sizeof(float));
    if (fd >= 0) ::close(fd);
    if (!written) tavmir::fatal("Failed to fill the preview block");
    tavmir_sample::AudioSamplePacket packet{48000, tavmir_sample::AudioSampleChannelLayout::Stereo{},
                                            tavmir_sample::AudioSampleFormat::PackedF32, {0, 48000}, 480,
                                            tavmir_sample::AudioSamplePacketData::Shared{ref}};
    M preview = M::PreviewAudioPacket{script, std::move(packet)};
    co_await sender.send(std::move(preview));
  }
  if (script == "superseded_previews") {
    for (int i = 0; i < 70; ++i) {
      M ready = M::SourceReady{script};
      co_await sender.send(std::move(ready));
    }
    std::vector<std::string> first;
    for (int i = 1; i <= 8; ++i) {
      auto ref = hand_made.make(16);
      if (i <= 4) first.push_back("/tavmir-shared-pool-" + ref.buffer_id());
      auto packet = hand_made_frame(ref, 2, 2);
      packet.time.value = i * 1000;
      M preview = M::PreviewVideoPacket{script, std::move(packet)};
      co_await sender.send(std::move(preview));
    }
    co_await h.client->flush(std::chrono::seconds(5));
    for (const auto& name : first) ::shm_unlink(name.c_str());
    tavmir_log::info("test::local_capture", "local_capture let go of 4 previews");
  }
  if (script == "errors") {
    M none = M::ErrorPacket{std::nullopt, svc::LocalCaptureError::SourceNotFound{}};
    co_await sender.send(std::move(none));
    M named = M::ErrorPacket{std::string("errors"), svc::LocalCaptureError::ReadySourcePacketTimeout{}};
    co_await sender.send(std::move(named));
    tavmir_sample::VideoSamplePacket packet;
    packet.width = 2;
    packet.height = 2;
    tavmir_sample::VideoSamplePacketData::Shared shared;
    shared.format = tavmir_sample::VideoSampleFormat::BGRA;
    shared.shared_ref = tavmir_shared_pool::SharedBufferRef::create("capturemissing", 16, 0, 1);
    shared.planes.push_back(tavmir_sample::VideoSamplePacketSharedDataPlane{0, 16, 8});
    packet.data = tavmir_sample::VideoSamplePacketData{std::move(shared)};
    M preview = M::PreviewVideoPacket{"errors", std::move(packet)};
    co_await sender.send(std::move(preview));
    // A source that stays silent, reported over and over.
    for (int i = 0; i < 20; ++i) {
      M again = M::ErrorPacket{std::string("errors"), svc::LocalCaptureError::ReadySourcePacketTimeout{}};
      co_await sender.send(std::move(again));
    }
    if (ids.size() > 1) {
      M other = M::ErrorPacket{ids[1], svc::LocalCaptureError::Other{"Failed to read the screen image"}};
      co_await sender.send(std::move(other));
    }
  }
  if (script == "short_of_memory") {
    const std::string words = "This program may use 1.5 GiB of memory, the limit of its control group /slice: record "
                              "fewer or smaller screens and cameras, or give the program more memory.";
    for (const std::string& text : {"Leaving out pictures of screen S: none of them has been recorded for 3 s. " + words,
                                    "Leaving out pictures of screen S: none of them has been recorded for 3 s. " + words,
                                    "Leaving out pictures of screen S: its 2 frames of 128 MiB do not fit. " + words}) {
      M told = M::ErrorPacket{script, svc::LocalCaptureError::Other{text}};
      co_await sender.send(std::move(told));
    }
  }
  if (script == "sigkill_holding") {
    constexpr std::size_t kHeld = std::size_t{300} << 20;
    void* held = ::mmap(nullptr, kHeld, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held == MAP_FAILED) tavmir::fatal("Failed to map the memory to hold");
    std::memset(held, 1, kHeld);
  }
  co_await status(svc::LocalCaptureStatus::Ready{});
  co_await h.client->flush(std::chrono::seconds(5));
  if (script == "exit0" || script == "exit1" || script == "sigkill") {
    co_await tavmir_async::sleep(std::chrono::milliseconds(100));
    co_await h.client->flush(std::chrono::seconds(5));
    if (script == "sigkill") ::raise(SIGKILL);
    std::_Exit(script == "exit1" ? 1 : 0);
  }
  double time = 0;
  // Others tick once, at the start, and then not for a day.
  tavmir_async::Interval ticks(script == "ticking" ? std::chrono::milliseconds(200) : std::chrono::hours(24));
  bool recording = false;
  while (true) {
    auto event = co_await tavmir_async::select(tavmir_async::branch<"cancel">(h.token.cancelled_op()),
                                               tavmir_async::branch<"message">(h.incoming.recv_op()),
                                               tavmir_async::branch<"tick">(ticks.tick_op()));
    if (event.is<"tick">()) {
      if (script == "ticking" && !recording) co_await status(svc::LocalCaptureStatus::Ready{});
      continue;
    }
    if (event.is<"cancel">() || !event.get<"message">()) break;
    auto& message = *event.get<"message">();
    if (auto* start = std::get_if<svc::LocalCaptureMainMessage::StartRecording>(&message.value)) {
      tavmir_log::info("test::local_capture", "local_capture got StartRecording {} take {}",
                       fmt::join(start->_0, ","), start->_1.context.take_id);
      hand_made.shrink_all(0);
      recording = true;
      time += 0.5;
      co_await status(svc::LocalCaptureStatus::Recording{time});
      if (script == "sigkill_holding") {
        co_await h.client->flush(std::chrono::seconds(5));
        ::raise(SIGKILL);
      }
      if (script == "exit0_recording") {
        co_await h.client->flush(std::chrono::seconds(5));
        co_await tavmir_async::sleep(std::chrono::milliseconds(100));
        std::_Exit(0);
      }
      if (script == "cut_off") {
        M huge = M::ErrorPacket{std::nullopt, svc::LocalCaptureError::Other{std::string(std::size_t{9} << 20, 'x')}};
        co_await sender.send(std::move(huge));
      }
    } else if (std::holds_alternative<svc::LocalCaptureMainMessage::PauseRecording>(message.value)) {
      tavmir_log::info("test::local_capture", "local_capture got PauseRecording");
      co_await status(svc::LocalCaptureStatus::Paused{time});
    } else if (std::holds_alternative<svc::LocalCaptureMainMessage::ResumeRecording>(message.value)) {
      tavmir_log::info("test::local_capture", "local_capture got ResumeRecording");
      co_await status(svc::LocalCaptureStatus::Recording{time});
    } else if (std::holds_alternative<svc::LocalCaptureMainMessage::StopRecording>(message.value)) {
      tavmir_log::info("test::local_capture", "local_capture got StopRecording");
      recording = false;
      if (script != "ignore_stop") co_await status(svc::LocalCaptureStatus::Ready{});
    }
  }
  if (script == "late_status") {
    co_await status(svc::LocalCaptureStatus::Ready{});
    co_await h.client->flush(std::chrono::seconds(5));
  }
  if (script == "ignore_exit") co_await tavmir_async::sleep(std::chrono::hours(24));
}

const tavmir::process::service::ServiceTable& test_services() {
  using tavmir::process::service::typed_service;
  static const tavmir::process::service::ServiceTable table = {
      {"echo", typed_service<TestArgs, TestMainMessage>(echo)},
      {"late_connect", typed_service<TestArgs, TestMainMessage>(echo)},
      {"ignore_exit", typed_service<TestArgs, TestMainMessage>(ignore_exit)},
      {"slow_exit", typed_service<TestArgs, TestMainMessage>(slow_exit)},
      {"crash", typed_service<TestArgs, TestMainMessage>(crash)},
      {"last_words", typed_service<TestArgs, TestMainMessage>(last_words)},
      {"farewell", typed_service<TestArgs, TestMainMessage>(farewell)},
      {"bad_payloads", typed_service<TestArgs, TestMainMessage>(bad_payloads)},
      {"oversized", typed_service<TestArgs, TestMainMessage>(oversized)},
      {"flood", typed_service<TestArgs, TestMainMessage>(flood)},
      {"playback", typed_service<tavmir::service::PlaybackArgs, tavmir::service::PlaybackMainMessage>(script_playback)},
      {"player", typed_service<tavmir_store::PlayerArgs, tavmir::service::PlayerMainMessage>(script_player)},

      {"local_capture",
       typed_service<tavmir::service::LocalCaptureArgs, tavmir::service::LocalCaptureMainMessage>(scripted_local_capture)},
  };
  return table;
}

// A main process that starts the source detection of `program` and waits to be killed.
Task<void> own_source_detect(std::string program, std::string socket) {
  using tavmir::ipc::IpcName;
  auto address = IpcName(IpcName::FilePath{socket});
  auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
  tavmir::service::SourceDetectArgs args;
  tavmir::service::handle::SpawnOptions options{program};
  auto handle = co_await tavmir::service::SourceDetectHandle::spawn(manager, std::move(args), false, options);
  std::printf("pid %u\n", handle.pid());
  std::fflush(stdout);
  co_await tavmir_async::sleep(std::chrono::hours(24));
}

}  // namespace

int main(int argc, char** argv) {
  tavmir_log::set_sink(std::make_unique<StderrSink>());
  tavmir_log::set_max_level(tavmir_log::LevelFilter::Trace);
  return tavmir::run_main([&]() -> int {
    if (argc == 4 && std::string_view(argv[1]) == "owner") {
      auto runtime = tavmir_async::Runtime::current_thread();
      runtime.block_on(own_source_detect(argv[2], argv[3]));
      return 0;
    }
    tavmir::Cli cli = tavmir::parse_command_line(argc, argv);
    const auto* service = std::get_if<tavmir::Service>(&cli.command);
    if (service == nullptr) return 2;
    // Ends before it connects.
    if (service->service == "no_connect") return 7;
    // Never connects, and stays until killed (or until its main process ends).
    if (service->service == "never_connect") {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      while (true) ::pause();
    }
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--enable-gpu") g_enable_gpu = true;
    }
    if (service->service == "late_connect") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tavmir::process::service::service_role_start(*service, test_services());
    return 0;
  });
}
