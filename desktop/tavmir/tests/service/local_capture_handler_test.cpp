// The local capture handler's operations on a clock of the test's own: the capture options
// it asks for, source readiness, preview rates, requests and status, the packet watchdog
// and the start of a recording that waits for its sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

extern "C" {
#include <libavutil/error.h>
}

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"
#include "ipc/local_socket.hpp"
#include "effempeg/error.hpp"
#include "service/recording_errors.hpp"
#include "service/services/local_capture/handler.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_capture/camera.hpp"
#include "tavmir_capture/frame_budget.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_machine/machine.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/shm.hpp"

namespace local_capture_handler_test {

namespace lc = tavmir::service::services::local_capture;
namespace rec = lc::record;
namespace capture = tavmir_capture::capture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace tavmir::service;
using tavmir_time::Time;

struct Sent final : lc::MessageSink {
  std::vector<LocalCaptureServiceMessage> messages;
  std::size_t room = 1'000'000;
  bool try_send(const LocalCaptureServiceMessage& message) override {
    if (messages.size() >= room) return false;
    messages.push_back(message);
    return true;
  }
  tavmir_async::Task<void> send(LocalCaptureServiceMessage message) override {
    messages.push_back(std::move(message));
    co_return;
  }
  // Each message by its variant name ("SourceReady(a)", "Status(Ready)", "Video(a)", ...).
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& m : std::exchange(messages, {})) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::SourceReady>) out.push_back("SourceReady(" + v.source + ")");
            if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::StatusUpdate>)
              out.push_back("Status(" + tavmir_serde::debug_string(v.status) + ")");
            if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::PreviewVideoPacket>) out.push_back("Video(" + v.source + ")");
            if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::PreviewAudioPacket>) out.push_back("Audio(" + v.source + ")");
            if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::ErrorPacket>)
              out.push_back("Error(" + v.source.value_or("") + ", " + tavmir_serde::debug_string(v.error) + ")");
            if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::MediaUpdates>) out.push_back("MediaUpdates");
          },
          m.value);
    }
    return out;
  }
};

tavmir_capture::SharedSource display(std::string id) {
  return std::make_shared<tavmir_capture::screen::NativeScreenSource>(
      tavmir_capture::screen::NativeScreenSource::Window{std::move(id), "W", 7});
}
tavmir_capture::SharedSource camera(std::string id) {
  return std::make_shared<tavmir_capture::camera::NativeCameraSource>(
      std::move(id), "Cam", "/dev/null", std::vector<tavmir_capture::camera::NativeConfiguration>{});
}
tavmir_capture::SharedSource microphone(std::string id) {
  return std::make_shared<tavmir_capture::microphone::NativeMicrophoneSource>(
      std::move(id), "Mic", std::vector<tavmir_capture::microphone::SupportedConfig>{});
}

capture::CapturePacket video(const tavmir_capture::SharedSource& source, double seconds = 1) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(16 * 16 * 4, 0);
  auto sample = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 16, 16,
                                                        Time{static_cast<int64_t>(seconds * 1e9), 1'000'000'000},
                                                        {{*bytes, 64}}, bytes);
  return capture::CapturePacket{capture::CapturePacket::Video{sample, source}};
}
capture::CapturePacket audio(const tavmir_capture::SharedSource& source, double seconds = 1) {
  auto sample = tavmir_sample::make_memory_audio_sample(tavmir_sample::AudioSampleChannelLayout::Mono{}, 48000,
                                                        Time{static_cast<int64_t>(seconds * 1e9), 1'000'000'000},
                                                        std::vector<float>(480));
  return capture::CapturePacket{capture::CapturePacket::Audio{sample, source}};
}

struct Fixture {
  std::shared_ptr<rec::Instant> now = std::make_shared<rec::Instant>(rec::Instant{} + 1000s);
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  lc::LocalCaptureHandler handler;

  explicit Fixture(std::vector<tavmir_capture::SharedSource> sources)
      : handler(args(sources), sent, options(now)) {
    for (auto& s : sources) handler.selected_sources.push_back({s, tavmir_capture::SourceStatus::Connected, true, {}});
  }
  static LocalCaptureArgs args(const std::vector<tavmir_capture::SharedSource>& sources) {
    LocalCaptureArgs a;
    for (const auto& s : sources) a.sources.push_back({s->id(), std::nullopt});
    a.queue_configuration = LocalCaptureQueueConfiguration::HighQuality;
    return a;
  }
  static lc::HandlerOptions options(std::shared_ptr<rec::Instant> now) {
    lc::HandlerOptions o;
    o.clock = [now] { return *now; };
    return o;
  }
  void advance(std::chrono::nanoseconds d) { *now += d; }
};

TEST(LocalCaptureHandler, CaptureOptionsAndLaneCapacities) {
  auto scope = tavmir_execution_scope::ExecutionScope::Dev;
  LocalCaptureArgs args;
  args.queue_configuration = LocalCaptureQueueConfiguration::HighQuality;
  auto none = lc::capture_options({}, args, scope);
  EXPECT_EQ((std::vector<uint64_t>{none.high_priority_capacity, none.normal_priority_capacity, none.low_priority_capacity}),
            (std::vector<uint64_t>{200, 120, 120}));
  EXPECT_EQ(none.pool_delay_ms, 100u);
  EXPECT_EQ(none.video_formats.front(), tavmir_sample::VideoSampleFormat::NV12);

  args.queue_configuration = LocalCaptureQueueConfiguration::LowMemory;
  args.preserve_original_cursor = true;
  std::vector<lc::SelectedCaptureSource> selected = {
      {microphone("m1"), tavmir_capture::SourceStatus::Connected, true, {}},
      {microphone("m2"), tavmir_capture::SourceStatus::Connected, true, {}},
      {camera("c"), tavmir_capture::SourceStatus::Connected, false, {}},  // not authorized: left out
      {display("d"), tavmir_capture::SourceStatus::Connected, true,
       LocalCaptureSourceConfiguration{
           LocalCaptureSourceConfiguration::Screen{capture::ScreenCaptureRegion{1, 2, 30, 40}}}},
  };
  auto options = lc::capture_options(selected, args, scope);
  // A second of each source at least, whatever the configuration, and a sound server's burst
  // of two seconds of each microphone.
  EXPECT_EQ(options.high_priority_capacity, 300u);
  EXPECT_EQ(options.normal_priority_capacity, 60u);
  EXPECT_EQ(options.low_priority_capacity, 60u);
  EXPECT_TRUE(options.cameras.empty());
  ASSERT_EQ(options.screens.size(), 1u);
  EXPECT_EQ(options.screens[0].region, (capture::ScreenCaptureRegion{1, 2, 30, 40}));
  EXPECT_TRUE(options.screens[0].capture_cursor);
  EXPECT_EQ(options.screens[0].max_frame_rate, 60u);
  EXPECT_TRUE(options.screens[0].flag);
  EXPECT_FALSE(options.screens[0].legacy_capture);
  auto legacy = lc::capture_options(selected, args, tavmir_execution_scope::ExecutionScope::Orvandel);
  EXPECT_TRUE(legacy.screens[0].legacy_capture);
  EXPECT_FALSE(legacy.screens[0].flag);

  // What one screen's and one camera's frames may hold, in MiB, or twelve frames of a size
  // past a twelfth of that.
  for (auto [configuration, screen, camera] : {std::tuple{LocalCaptureQueueConfiguration::HighQuality, 384, 96},
                                               std::tuple{LocalCaptureQueueConfiguration::Balanced, 256, 64},
                                               std::tuple{LocalCaptureQueueConfiguration::LowMemory, 128, 32}}) {
    args.queue_configuration = configuration;
    auto budgets = lc::capture_options(selected, args, scope);
    EXPECT_EQ(budgets.screen_budget_bytes, uint64_t(screen) << 20) << screen;
    EXPECT_EQ(budgets.camera_budget_bytes, uint64_t(camera) << 20) << camera;
    EXPECT_EQ(budgets.screen_budget_frames, 12u);
    EXPECT_EQ(budgets.camera_budget_frames, 12u);
  }
  // No bound on the frames of all the session's sources where the memory is not known; the
  // machine's own otherwise (what the bound is: below).
  EXPECT_EQ(lc::capture_options(selected, args, scope, tavmir_machine::Machine{}).session_budget_bytes, std::nullopt);
  EXPECT_TRUE(lc::capture_options(selected, args, scope).session_budget_bytes.has_value());
}



TEST(LocalCaptureHandler, SourcesAnnounceThemselvesThenTheServiceIsReady) {
  auto a = display("a");
  auto b = microphone("b");
  Fixture f({a, b});
  f.handler.handle_capture_packet(video(a));
  f.handler.handle_capture_packet(video(a, 2));
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"SourceReady(a)", "Video(a)"}));
  f.handler.send_status_update();
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"Status(Initializing)"}));
  f.handler.handle_capture_packet(audio(b));
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"SourceReady(b)", "Status(Ready)", "Audio(b)"}));
  EXPECT_TRUE(f.handler.all_sources_ready);

  // A full queue loses the announcement once, with its line, and the source stays ready.
  auto& sink = tavmir_test_log::sink();
  sink.take();
  auto c = camera("c");
  Fixture g({c});
  g.sent->room = 0;
  g.handler.handle_capture_packet(video(c));
  g.sent->room = 100;
  g.handler.handle_capture_packet(video(c, 2));
  EXPECT_EQ(g.sent->names(), (std::vector<std::string>{}));  // the preview waits out its interval
  auto lines = sink.take("tavmir::service::services::local_capture");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.message == "Failed to send source ready message to main thread";
  }));
}

TEST(LocalCaptureHandler, PreviewRatesPerKindOfSource) {
  struct Case {
    tavmir_capture::SharedSource source;
    std::chrono::nanoseconds step;
    int packets;
    std::vector<int> previewed;
  };
  const Case cases[] = {
      {camera("c"), 10ms, 9, {0, 4, 8}},                      // 0, 40, 80 ms
      {display("d"), std::chrono::nanoseconds(16'666'667), 9, {0, 4, 8}},  // every fourth at 60 Hz
      {microphone("m"), 1ms, 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    Fixture f({c.source});
    std::vector<int> previewed;
    for (int i = 0; i < c.packets; ++i) {
      f.handler.handle_capture_packet(c.source->kind().tag == tavmir_capture::SourceKind::Tag::Microphone
                                          ? audio(c.source)
                                          : video(c.source, 1 + i * 0.01));
      for (const auto& name : f.sent->names()) {
        if (name.starts_with("Video") || name.starts_with("Audio")) previewed.push_back(i);
      }
      f.advance(c.step);
    }
    EXPECT_EQ(previewed, c.previewed) << c.source->id();
  }
}

// A sink whose previews the test marks read, as the main process reads them off the
// connection.
struct Unread final : lc::MessageSink {
  std::vector<std::pair<std::string, std::shared_ptr<tavmir::ipc::client::Delivery>>> previews;
  bool try_send(const LocalCaptureServiceMessage&) override { return true; }
  tavmir_async::Task<void> send(LocalCaptureServiceMessage) override { co_return; }
  std::shared_ptr<const tavmir::ipc::client::Delivery> try_send_preview(const LocalCaptureServiceMessage& message) override {
    auto delivery = std::make_shared<tavmir::ipc::client::Delivery>();
    const bool video = std::holds_alternative<LocalCaptureServiceMessage::PreviewVideoPacket>(message.value);
    previews.emplace_back(video ? "video" : "audio", delivery);
    return delivery;
  }
};

// Previews are latest-wins past what a source may hold unread (four pictures; 128 sound
// blocks, as a sound server hands over two seconds at once): while the oldest held preview is
// unread, the source's next one is not sent, since its buffer could not be held; once it is
// read the next frame is previewed, not the next interval's, and what was read is let go of
// down to the last four.
TEST(LocalCaptureHandler, APreviewWaitsWhileTheOldestHeldOneIsUnread) {
  for (const auto& source : {display("d"), microphone("m")}) {
    const bool screen = source->kind().tag == tavmir_capture::SourceKind::Tag::Screen;
    const int limit = static_cast<int>(screen ? lc::LocalCaptureHandler::kHeldPreviews
                                              : lc::LocalCaptureHandler::kHeldSoundPreviews);
    const int every = screen ? 4 : 1;  // a screen's previews at 60 Hz
    auto now = std::make_shared<rec::Instant>(rec::Instant{} + 1000s);
    auto sink = std::make_shared<Unread>();
    lc::LocalCaptureHandler handler(Fixture::args({source}), sink, Fixture::options(now));
    handler.selected_sources.push_back({source, tavmir_capture::SourceStatus::Connected, true, {}});
    const auto& held = handler.held_previews[source->id()];
    int packet = 0;
    std::vector<int> previewed;
    auto feed = [&](int count) {
      previewed.clear();
      for (int i = 0; i < count; ++i, ++packet) {
        const std::size_t before = sink->previews.size();
        handler.handle_capture_packet(screen ? video(source, 1 + packet / 60.0) : audio(source, 1 + packet * 0.02));
        if (sink->previews.size() > before) previewed.push_back(packet);
        *now += screen ? std::chrono::nanoseconds(16'666'667) : std::chrono::nanoseconds(20ms);
        EXPECT_LE(static_cast<int>(held.size()), limit);
      }
    };
    feed(limit * every + 8);
    std::vector<int> expected;
    for (int i = 0; i < limit; ++i) expected.push_back(i * every);
    EXPECT_EQ(previewed, expected) << source->id();
    // The oldest read: one more goes, then the source waits again.
    sink->previews[0].second->mark_read();
    feed(8);
    EXPECT_EQ(previewed, std::vector<int>({limit * every + 8})) << source->id();
    for (auto& [kind, delivery] : sink->previews) delivery->mark_read();
    feed(1);
    EXPECT_EQ(previewed, std::vector<int>({limit * every + 16})) << source->id();
    EXPECT_EQ(held.size(), lc::LocalCaptureHandler::kHeldPreviews) << source->id();
  }
}

// A frame of a large screen or camera whose bytes are nowhere: a reference to a buffer of
// its size class that no pool made (nothing here reads it), and its budget's hold.
class SizedFrame final : public tavmir_sample::VideoSample, public std::enable_shared_from_this<SizedFrame> {
 public:
  SizedFrame(uint32_t width, uint32_t height, tavmir_sample::VideoSampleFormat format, Time time, uint64_t index,
             std::shared_ptr<const void> hold)
      : width_(width), height_(height), format_(format), time_(time), index_(index), hold_(std::move(hold)) {}
  static uint64_t bytes(uint32_t width, uint32_t height, tavmir_sample::VideoSampleFormat format) {
    const uint64_t pixels = uint64_t{width} * height;
    return format == tavmir_sample::VideoSampleFormat::NV12 ? pixels * 3 / 2 : pixels * 4;
  }
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  Time time() const override { return time_; }
  std::unique_ptr<tavmir_sample::VideoSampleData> data() const override {
    struct Data final : tavmir_sample::VideoSampleData {
      std::shared_ptr<const SizedFrame> frame;
      std::unique_ptr<tavmir_sample::VideoSampleView> view() const override { throw tavmir::Error("no bytes"); }
      std::optional<tavmir_sample::VideoSampleSharedPlanes> shared_planes() const override {
        const uint64_t size = bytes(frame->width_, frame->height_, frame->format_);
        return tavmir_sample::VideoSampleSharedPlanes{
            frame->format_,
            tavmir_shared_pool::SharedBufferRef{"sized", tavmir_shared_pool::size_class(size), frame->index_, 1},
            {{0, static_cast<uint32_t>(size), frame->format_ == tavmir_sample::VideoSampleFormat::NV12 ? frame->width_ : frame->width_ * 4}}};
      }
    };
    auto out = std::make_unique<Data>();
    out->frame = shared_from_this();
    return out;
  }

 private:
  uint32_t width_, height_;
  tavmir_sample::VideoSampleFormat format_;
  Time time_;
  uint64_t index_;
  std::shared_ptr<const void> hold_;
};

// The budget of a large screen or camera, made as the capture session makes it from the
// options the handler asks for, and the handler recording it with an encoder that takes no
// time (its queue emptied after each picture) while every preview is read as it is sent:
// for five seconds every tick is kept, none is left out for the budget, and the previews
// come at their rate. A preview held for a main process that reads late must not take the
// room of the frames that the recording and the pool's delay hold.
TEST(LocalCaptureHandler, LargeScreensAndCamerasKeepEveryTickWhileTheEncoderKeepsUp) {
  struct Case {
    uint32_t width, height;
    bool camera;
  };
  const Case cases[] = {{3840, 2160, false}, {3840, 2400, false}, {5120, 2160, false}, {5120, 2880, false},
                        {7680, 2160, false}, {7680, 4320, false}, {3840, 2160, true}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + (c.camera ? " camera" : "");
    const auto source = c.camera ? camera("c") : display("s");
    const auto format = c.camera ? tavmir_sample::VideoSampleFormat::NV12 : tavmir_sample::VideoSampleFormat::BGRA;
    const int rate = c.camera ? 30 : 60;
    auto now = std::make_shared<rec::Instant>(rec::Instant{} + 1000s);
    auto sent = std::make_shared<Sent>();
    LocalCaptureArgs args = Fixture::args({source});
    args.queue_configuration = LocalCaptureQueueConfiguration::Balanced;  // as the main process asks
    lc::LocalCaptureHandler handler(args, sent, Fixture::options(now));
    handler.selected_sources.push_back({source, tavmir_capture::SourceStatus::Connected, true, {}});
    const auto options = lc::capture_options(handler.selected_sources, args, tavmir_execution_scope::ExecutionScope::Dev);
    capture::FrameBudget budget(c.camera ? options.camera_budget_bytes : options.screen_budget_bytes,
                                std::chrono::milliseconds(options.pool_delay_ms), [now] { return *now; },
                                c.camera ? options.camera_budget_frames : options.screen_budget_frames);
    auto [updates_tx, updates_rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(16);
    auto [requests_tx, requests_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
    auto [responses_tx, responses_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerResponse>(1);
    rec::RecordingSession::Parts parts;
    parts.encoders.push_back(rec::EncodeWorkerHandle{{}, source->id(), requests_tx, std::move(responses_rx)});
    parts.encoder_indices[source->id()] = 0;
    parts.media_ids[source->id()] = "m";
    parts.frame_rates[source->id()] = static_cast<uint32_t>(rate);
    handler.recording_session.emplace(std::move(parts), updates_tx, handler.options.clock);

    const int ticks = 5 * rate;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate + 1);
    const uint64_t frame_bytes = tavmir_shared_pool::size_class(SizedFrame::bytes(c.width, c.height, format));
    int left_out = 0, encoded = 0, previews = 0;
    for (int i = 0; i < ticks; ++i) {
      auto hold = budget.take(frame_bytes);
      if (!hold) {
        ++left_out;
      } else {
        const Time at{1'000'000'000 + int64_t{i} * period.count(), 1'000'000'000};
        auto frame = std::make_shared<const SizedFrame>(c.width, c.height, format, at, static_cast<uint64_t>(i), std::move(hold));
        handler.handle_capture_packet(capture::CapturePacket{capture::CapturePacket::Video{std::move(frame), source}});
      }
      while (auto request = requests_rx.try_recv()) {
        if (std::holds_alternative<rec::EncodeWorkerRequest::Video>(request->value)) ++encoded;
      }
      for (const auto& name : sent->names()) previews += name.starts_with("Video(") ? 1 : 0;
      *now += period;
    }
    EXPECT_EQ(left_out, 0) << what;
    EXPECT_EQ(encoded, ticks) << what;
    EXPECT_EQ(previews, c.camera ? ticks : ticks / 4) << what;
  }
}

tavmir_capture::SharedSource display_of(std::string id, uint32_t width, uint32_t height) {
  tavmir_capture::screen::NativeScreenSource::Display d;
  d.id = std::move(id);
  d.name = "Display";
  d.width = width;
  d.height = height;
  return std::make_shared<tavmir_capture::screen::NativeScreenSource>(std::move(d));
}

lc::SelectedCaptureSource camera_at(const tavmir_capture::SharedSource& source, int32_t width, int32_t height) {
  LocalCaptureSourceConfiguration::Camera c;
  c.resolution = {width, height};
  c.framerate = 30;
  return {source, tavmir_capture::SourceStatus::Connected, true, LocalCaptureSourceConfiguration{c}};
}

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A machine of `physical` memory in a group limited to `limit` (none: no group) that holds
// `used` already, with a /dev/shm of `shm`, on two processors.
tavmir_machine::Machine machine_of(uint64_t physical, std::optional<uint64_t> limit, uint64_t used, uint64_t shm) {
  tavmir_machine::Machine m;
  m.memory.physical = physical;
  if (limit) {
    m.memory.group = tavmir_machine::GroupLimit{*limit, "/slice", "memory.max"};
    m.memory.group_used = used;
  }
  m.shm = {shm, shm};
  m.processors = {2, std::nullopt};
  return m;
}
tavmir_machine::Machine on(tavmir_machine::Machine m, tavmir_machine::Processors processors) {
  m.processors = processors;
  return m;
}

// A take of a screen and a camera on the machine it is given, its budgets made as the capture
// session makes them from the options the handler asks for, one bound for both, and the
// handler recording them with encoders that take no time while every preview is read as it
// is sent: what the session's frames and its codecs may hold with what the program holds
// already stays within the limit, beside an eighth of the room for the rest; no minimum of frames goes short; and for five seconds every picture is kept, at up
// to what x264 keeps of such a screen on two processors and the camera's 30 a second. A
// container's 64 MiB /dev/shm bounds nothing of it (the frames are memfd objects), and in
// 1.5 GiB an 8K screen's codec takes sliced threads, also on one processor or under a quota
// of one (its one frame thread holds as much), and the frames keep the screen's fewest though
// they are more than a quarter of the limit. (A case without a camera has a camera size of 0.)
TEST(LocalCaptureHandler, ATakeOnTheMachineItIsGivenStaysWithinItsMemoryAndKeepsItsPictures) {
  struct Case {
    const char* what;
    tavmir_machine::Machine machine;
    uint32_t screen_width, screen_height;
    int32_t camera_width, camera_height;
    bool codecs_bounded;
    int screen_rate;  // what x264 keeps of such a screen on two processors, at most
  };
  const Case cases[] = {
      {"8K and a camera in a group of 1.5 GiB", machine_of(23 * kGiB, 1536 * kMiB, 100 * kMiB, 24 * kGiB), 7680, 4320,
       1280, 720, true, 6},
      {"8K and a camera in a group of 4 GiB", machine_of(23 * kGiB, 4 * kGiB, 300 * kMiB, 24 * kGiB), 7680, 4320, 1280,
       720, false, 10},
      {"4K and a camera in a group of 2 GiB", machine_of(23 * kGiB, 2 * kGiB, 300 * kMiB, 24 * kGiB), 3840, 2160, 1280,
       720, false, 30},
      {"4K and a camera with a 64 MiB /dev/shm", machine_of(23 * kGiB, std::nullopt, 0, 64 * kMiB), 3840, 2160, 1280,
       720, false, 30},
      {"1080p and a camera with a 64 MiB /dev/shm", machine_of(23 * kGiB, std::nullopt, 0, 64 * kMiB), 1920, 1080,
       1280, 720, false, 60},
      {"8K in a group of 1.5 GiB on one processor", on(machine_of(23 * kGiB, 1536 * kMiB, 100 * kMiB, 24 * kGiB), {1, {}}),
       7680, 4320, 0, 0, true, 6},
      {"8K in a group of 1.5 GiB under a quota of one processor",
       on(machine_of(23 * kGiB, 1536 * kMiB, 100 * kMiB, 24 * kGiB), {8, 1.0}), 7680, 4320, 0, 0, true, 6},
      {"8K in a group of 1.5 GiB on eight processors", on(machine_of(23 * kGiB, 1536 * kMiB, 100 * kMiB, 24 * kGiB), {8, {}}),
       7680, 4320, 0, 0, true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto screen = display_of("s", c.screen_width, c.screen_height);
    const auto cam = camera("c");
    const bool with_camera = c.camera_width > 0;
    auto now = std::make_shared<rec::Instant>(rec::Instant{} + 1000s);
    auto sent = std::make_shared<Sent>();
    LocalCaptureArgs args = with_camera ? Fixture::args({screen, cam}) : Fixture::args({screen});
    args.queue_configuration = LocalCaptureQueueConfiguration::Balanced;
    lc::LocalCaptureHandler handler(args, sent, Fixture::options(now));
    handler.selected_sources.push_back({screen, tavmir_capture::SourceStatus::Connected, true, {}});
    if (with_camera) handler.selected_sources.push_back(camera_at(cam, c.camera_width, c.camera_height));
    const auto options = lc::capture_options(handler.selected_sources, args, tavmir_execution_scope::ExecutionScope::Dev,
                                             c.machine);
    const auto plan = lc::memory_plan(handler.selected_sources, args, c.machine);
    handler.memory = plan;

    // Within the memory: what is held already, the codecs (bounded or at their frame threads),
    // the screen's capture, the frames, and an eighth of the room for the rest.
    const uint64_t limit = c.machine.memory.limit();
    const uint32_t threads = tavmir_encode::recording_frame_threads(c.machine.processors.usable());
    const uint64_t screen_codec = plan.codec_memory.at("s") != 0
                                      ? plan.codec_memory.at("s")
                                      : tavmir_encode::recording_codec_bytes(c.screen_width, c.screen_height, threads);
    const uint64_t camera_codec =
        !with_camera ? 0
        : plan.codec_memory.at("c") != 0
            ? plan.codec_memory.at("c")
            : tavmir_encode::recording_codec_bytes(static_cast<uint32_t>(c.camera_width),
                                                   static_cast<uint32_t>(c.camera_height), threads);
    ASSERT_TRUE(options.session_budget_bytes.has_value());
    const uint64_t used = c.machine.memory.group_used.value_or(0);
    EXPECT_LE(used + screen_codec + camera_codec + *options.session_budget_bytes + (limit - used) / 8, limit);
    EXPECT_EQ(plan.codec_memory.at("s") != 0, c.codecs_bounded);
    if (with_camera) { EXPECT_EQ(plan.codec_memory.at("c") != 0, c.codecs_bounded); }

    auto clock = [now] { return *now; };
    std::vector<capture::SessionBudget::Shortfall> short_of;
    capture::SessionBudget session(options.session_budget_bytes, std::chrono::milliseconds(options.pool_delay_ms), clock);
    auto tell = [&short_of](const capture::SessionBudget::Shortfall& s) { short_of.push_back(s); };
    capture::FrameBudget screen_budget =
        session.source(options.screen_budget_bytes, options.screen_budget_frames, options.minimum_budget_frames, tell);
    capture::FrameBudget camera_budget =
        session.source(options.camera_budget_bytes, options.camera_budget_frames, options.minimum_budget_frames, tell);

    auto [updates_tx, updates_rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(16);
    auto [screen_tx, screen_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
    auto [camera_tx, camera_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
    auto [responses_tx, responses_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerResponse>(1);
    auto [camera_responses_tx, camera_responses_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerResponse>(1);
    rec::RecordingSession::Parts parts;
    parts.encoders.push_back(rec::EncodeWorkerHandle{{}, "s", screen_tx, std::move(responses_rx)});
    parts.encoders.push_back(rec::EncodeWorkerHandle{{}, "c", camera_tx, std::move(camera_responses_rx)});
    parts.encoder_indices["s"] = 0;
    parts.encoder_indices["c"] = 1;
    parts.media_ids["s"] = "ms";
    parts.media_ids["c"] = "mc";
    parts.frame_rates["s"] = 60;
    parts.frame_rates["c"] = 30;
    handler.recording_session.emplace(std::move(parts), updates_tx, handler.options.clock);

    const auto period = std::chrono::nanoseconds(1'000'000'000 / 60 + 1);
    const uint64_t screen_bytes = tavmir_shared_pool::size_class(
        SizedFrame::bytes(c.screen_width, c.screen_height, tavmir_sample::VideoSampleFormat::BGRA));
    const uint32_t cw = static_cast<uint32_t>(c.camera_width), ch = static_cast<uint32_t>(c.camera_height);
    const uint64_t camera_bytes =
        with_camera ? tavmir_shared_pool::size_class(SizedFrame::bytes(cw, ch, tavmir_sample::VideoSampleFormat::NV12))
                    : 0;
    // The minimum of frames of each source fits in what the frames may hold.
    EXPECT_GE(*options.session_budget_bytes, options.minimum_budget_frames * (screen_bytes + camera_bytes));
    int left_out = 0, encoded = 0, offered = 0;
    for (int i = 0; i < 300; ++i) {
      const Time at{1'000'000'000 + int64_t{i} * period.count(), 1'000'000'000};
      auto offer = [&](capture::FrameBudget& budget, const tavmir_capture::SharedSource& source, uint64_t bytes,
                       uint32_t width, uint32_t height, tavmir_sample::VideoSampleFormat format) {
        auto hold = budget.take(bytes);
        if (!hold) {
          ++left_out;
          return;
        }
        auto frame = std::make_shared<const SizedFrame>(width, height, format, at, static_cast<uint64_t>(i), std::move(hold));
        handler.handle_capture_packet(capture::CapturePacket{capture::CapturePacket::Video{std::move(frame), source}});
      };
      if (i % (60 / c.screen_rate) == 0) {
        ++offered;
        offer(screen_budget, screen, screen_bytes, c.screen_width, c.screen_height, tavmir_sample::VideoSampleFormat::BGRA);
      }
      if (with_camera && i % 2 == 0) {
        ++offered;
        offer(camera_budget, cam, camera_bytes, cw, ch, tavmir_sample::VideoSampleFormat::NV12);
      }
      for (auto* rx : {&screen_rx, &camera_rx}) {
        while (auto request = rx->try_recv()) {
          if (std::holds_alternative<rec::EncodeWorkerRequest::Video>(request->value)) ++encoded;
        }
      }
      sent->names();
      *now += period;
    }
    EXPECT_EQ(left_out, 0);
    EXPECT_EQ(encoded, offered);
    EXPECT_TRUE(short_of.empty());
  }
}

// More than the memory given can hold: three 8K screens in 1.5 GiB. The fewest frames of
// the first and its encoder fit and are its own; the others are left out of the capture,
// each told why in words that name the memory.
TEST(LocalCaptureHandler, SourcesThatCannotFitTheMemoryGivenAreToldWhy) {
  std::vector<lc::SelectedCaptureSource> selected;
  for (const char* id : {"a", "b", "c"}) {
    selected.push_back({display_of(id, 7680, 4320), tavmir_capture::SourceStatus::Connected, true, {}});
  }
  LocalCaptureArgs args;
  args.queue_configuration = LocalCaptureQueueConfiguration::Balanced;
  const auto machine = machine_of(23 * kGiB, 1536 * kMiB, 100 * kMiB, 64 * kMiB);
  const auto options = lc::capture_options(selected, args, tavmir_execution_scope::ExecutionScope::Dev, machine);
  const auto plan = lc::memory_plan(selected, args, machine);
  EXPECT_TRUE(plan.short_of_memory);
  ASSERT_EQ(plan.left_out.size(), 2u);
  EXPECT_EQ(plan.left_out[0].id, "b");
  EXPECT_EQ(plan.left_out[1].id, "c");
  EXPECT_TRUE(tavmir::service::tells_of_memory(plan.left_out[1].text));
  ASSERT_EQ(options.screens.size(), 1u);
  EXPECT_EQ(options.screens[0].source->id(), "a");
  ASSERT_TRUE(options.session_budget_bytes.has_value());
  const uint64_t frame = lc::Pictures{"a", "", 7680, 4320, true}.frame();
  EXPECT_GE(*options.session_budget_bytes, options.minimum_budget_frames * frame);
  EXPECT_LT(*options.session_budget_bytes, 3 * options.minimum_budget_frames * frame);
  EXPECT_EQ(options.session_budget_note,
            "This program may use 1.5 GiB of memory, the limit of its control group /slice: record fewer or smaller "
            "screens and cameras, or give the program more memory.");
  EXPECT_TRUE(tavmir::service::tells_of_memory(options.session_budget_note));
}

// A handler recording one screen "s" into an encoder whose requests the test takes and
// answers itself, on a clock that the test moves; the screen's frames held by a budget as the
// capture holds them, which the handler's left-out rule holds back.
struct BehindEncoder {
  explicit BehindEncoder(std::vector<std::string> followed) {
    handler.selected_sources.push_back({source, tavmir_capture::SourceStatus::Connected, true, {}});
    handler.hold_back = [this](const std::string& id, std::function<bool()> backlog) {
      EXPECT_EQ(id, "s");
      budget.set_backlog(std::move(backlog));
    };
    rec::RecordingSession::Parts parts;
    parts.encoders.push_back(rec::EncodeWorkerHandle{{}, source->id(), requests.first, std::move(responses.second),
                                                     std::make_shared<rec::PictureBacklog>([now = now] { return *now; })});
    parts.encoder_indices[source->id()] = 0;
    parts.media_ids[source->id()] = "m";
    parts.frame_rates[source->id()] = 60;
    handler.recording_session.emplace(std::move(parts), updates.first, handler.options.clock);
    handler.follow_encoders(followed);
  }
  static LocalCaptureArgs balanced(const tavmir_capture::SharedSource& source) {
    LocalCaptureArgs args = Fixture::args({source});
    args.queue_configuration = LocalCaptureQueueConfiguration::Balanced;
    return args;
  }
  // The budget that the capture's options give this screen.
  capture::FrameBudget budget_of_the_options() const {
    const decltype(handler.selected_sources) selected{{source, tavmir_capture::SourceStatus::Connected, true, {}}};
    const auto options = lc::capture_options(selected, args, tavmir_execution_scope::ExecutionScope::Dev);
    return capture::FrameBudget(options.screen_budget_bytes, std::chrono::milliseconds(options.pool_delay_ms),
                                [now = now] { return *now; }, options.screen_budget_frames);
  }

  tavmir_capture::SharedSource source = display("s");
  std::shared_ptr<rec::Instant> now = std::make_shared<rec::Instant>(rec::Instant{} + 1000s);
  LocalCaptureArgs args = balanced(source);
  lc::LocalCaptureHandler handler{args, std::make_shared<Sent>(), Fixture::options(now)};
  capture::FrameBudget budget = budget_of_the_options();
  std::pair<tavmir_async::mpsc::Sender<rec::MediaUpdate>, tavmir_async::mpsc::Receiver<rec::MediaUpdate>> updates =
      tavmir_async::mpsc::channel<rec::MediaUpdate>(16);
  std::pair<tavmir_async::mpsc::Sender<rec::EncodeWorkerRequest>, tavmir_async::mpsc::Receiver<rec::EncodeWorkerRequest>>
      requests = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
  tavmir_async::mpsc::Receiver<rec::EncodeWorkerRequest>& requests_rx = requests.second;
  std::pair<tavmir_async::mpsc::Sender<rec::EncodeWorkerResponse>, tavmir_async::mpsc::Receiver<rec::EncodeWorkerResponse>>
      responses = tavmir_async::mpsc::channel<rec::EncodeWorkerResponse>(1);
};

// An encoder that takes the pictures queued for it one at a time, on the test's clock.
struct PacedEncoder {
  explicit PacedEncoder(tavmir_async::mpsc::Receiver<rec::EncodeWorkerRequest>& from) : requests(from) {}
  tavmir_async::mpsc::Receiver<rec::EncodeWorkerRequest>& requests;
  std::deque<rec::EncodeWorkerRequest> queued;
  std::optional<rec::EncodeWorkerRequest> encoding;
  rec::Instant done_at{};
  // At `now`: done with its picture once its cost is over, it begins on the next one queued,
  // which costs it `cost`: that one, or none.
  std::shared_ptr<const tavmir_sample::VideoSample> step(rec::Instant now, std::chrono::nanoseconds cost) {
    while (auto request = requests.try_recv()) {
      if (std::holds_alternative<rec::EncodeWorkerRequest::Video>(request->value)) queued.push_back(std::move(*request));
    }
    if (encoding && now >= done_at) {
      std::get<rec::EncodeWorkerRequest::Video>(encoding->value).queued->done();
      encoding.reset();
    }
    if (encoding || queued.empty()) return nullptr;
    encoding = std::move(queued.front());
    queued.pop_front();
    auto& video = std::get<rec::EncodeWorkerRequest::Video>(encoding->value);
    video.queued->take();
    done_at = now + cost;
    return video.sample;
  }
};

// A recorded 5K screen whose encoder begins on a picture only every 150 ms (a busy machine),
// and one whose encoder takes 40 ms a picture of a 60 Hz screen: the screen leaves its next
// pictures out where it captures them while two of its pictures wait, or a picture queued now
// would wait over 0.3 s, so that none waits much longer than two of the encoder's pictures,
// and those it copies are those the encoder takes; the capture is told why (its encoder
// behind, not its budget). Without it its twelve frames of budget would wait for the encoder
// up to 1.7 s, each of them a picture a crash would lose.
TEST(LocalCaptureHandler, ARecordedScreenWhoseEncoderIsBehindLeavesPicturesOutWhereItCapturesThem) {
  struct Case {
    std::chrono::milliseconds pace;
    int taken;          // the encoder's takes in the five seconds
    double longest;     // the longest wait of a picture after the first second, at most
    uint64_t refused;   // pictures left out, at least
  };
  const Case cases[] = {{150ms, 34, 2 * 0.15 + 0.02, 250}, {40ms, 125, 2 * 0.04 + 0.02, 170}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pace.count());
    BehindEncoder rig({"s", "not recorded"});
    auto& now = rig.now;
    auto& handler = rig.handler;
    auto& budget = rig.budget;
    auto& requests_rx = rig.requests_rx;
    const auto& source = rig.source;

    const auto period = std::chrono::nanoseconds(16'666'667);
    const uint64_t frame_bytes =
        tavmir_shared_pool::size_class(SizedFrame::bytes(5120, 2880, tavmir_sample::VideoSampleFormat::BGRA));
    int copied = 0, taken = 0;
    std::size_t most_waiting = 0;
    double longest = 0, longest_later = 0;  // of all, and of those taken after the first second
    std::deque<rec::EncodeWorkerRequest> queued;
    auto next_take = *now;
    for (int i = 0; i < 300; ++i) {
      const Time at{1'000'000'000 + int64_t{i} * period.count(), 1'000'000'000};
      if (auto hold = budget.take(frame_bytes)) {
        ++copied;
        auto frame = std::make_shared<const SizedFrame>(5120, 2880, tavmir_sample::VideoSampleFormat::BGRA, at,
                                                        static_cast<uint64_t>(i), std::move(hold));
        handler.handle_capture_packet(capture::CapturePacket{capture::CapturePacket::Video{std::move(frame), source}});
      }
      while (auto request = requests_rx.try_recv()) {
        if (std::holds_alternative<rec::EncodeWorkerRequest::Video>(request->value)) queued.push_back(std::move(*request));
      }
      most_waiting = std::max(most_waiting, queued.size());
      // The encoder begins on the next picture, and lets go of it at once.
      for (; *now >= next_take; next_take += c.pace) {
        if (queued.empty()) continue;
        auto& video = std::get<rec::EncodeWorkerRequest::Video>(queued.front().value);
        ++taken;
        const double waited = static_cast<double>(at.value - video.sample->time().value) / 1e9;
        longest = std::max(longest, waited);
        if (i >= 60) longest_later = std::max(longest_later, waited);
        video.queued->take();
        queued.pop_front();
      }
      *now += period;
    }
    // A picture let in waits for the one the encoder is on and the one before it; the first
    // ones also for a pace not known yet.
    EXPECT_EQ(most_waiting, 2u);
    EXPECT_LE(longest_later, c.longest);
    EXPECT_LE(longest, 0.3 + 2 * 0.15 + 0.02);
    EXPECT_EQ(taken, c.taken);
    EXPECT_LE(copied, taken + 2);
    EXPECT_GT(budget.refused(), c.refused);
    EXPECT_EQ(budget.last_refusal(), capture::FrameBudget::Refusal::Backlog);
  }
}

// A 4K screen at 60 Hz whose encoder costs more than a tick a picture, its pictures reaching
// the encoder a little after their capture (the lane, the handler): the pictures kept come at
// the encoder's pace, spread evenly (no gap much over a picture's cost), as many as the
// encoder can take; let in whenever fewer wait, they came in runs with holes while the runs
// were encoded. An encoder that keeps up loses nothing after its first second, even one whose
// first picture was slow (its codec opening). One of a few a second whose key pictures cost
// several of the others leaves no hole over half a second.
TEST(LocalCaptureHandler, PicturesKeptWhileTheEncoderIsBehindAreSpreadAtItsPace) {
  struct Case {
    std::chrono::milliseconds cost;     // what a picture costs the encoder
    std::chrono::milliseconds latency;  // from the capture to the encoder's queue
    double gap;                         // the largest gap between pictures kept from `from` on, at most
    std::chrono::milliseconds first{0};  // what the first picture costs, if more
    std::chrono::milliseconds key{0};    // what every ninth costs (a key picture), if more
    double from = 1.0;                   // where the gaps count from, s into the take
  };
  const Case cases[] = {{62ms, 0ms, 0.062 + 0.034},
                        {62ms, 40ms, 0.062 + 0.034},
                        {140ms, 40ms, 0.140 + 0.034},
                        {10ms, 40ms, 0.017},
                        {10ms, 20ms, 0.017, 300ms},
                        // An 8K screen: a few a second, a key picture several times dearer.
                        {220ms, 40ms, 0.5, 0ms, 800ms},
                        // The same whose codec's opening and first key picture cost 800 ms:
                        // from the first picture on.
                        {220ms, 40ms, 0.5, 800ms, 800ms, 0.0},
                        // An encoder slower than the hole bound (an 8K screen while its codec
                        // first touches its memory): one picture each it takes.
                        {450ms, 40ms, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cost.count() << " ms a picture, " << c.latency.count() << " ms on the way");
    BehindEncoder rig({"s"});
    auto& now = rig.now;
    auto& handler = rig.handler;
    auto& budget = rig.budget;
    auto& requests_rx = rig.requests_rx;
    const auto& source = rig.source;

    const uint64_t frame_bytes =
        tavmir_shared_pool::size_class(SizedFrame::bytes(3840, 2160, tavmir_sample::VideoSampleFormat::BGRA));
    const auto start = *now;
    std::deque<std::pair<rec::Instant, capture::CapturePacket>> on_the_way;
    PacedEncoder encoder{requests_rx};
    std::vector<double> kept;  // the stamps the encoder took, s into the take
    double longest_wait = 0;  // of the pictures after the first second
    int tick = 0;
    // A millisecond at a time for 10 s, the screen changing at every 60 Hz tick, then what is
    // on its way.
    for (; *now - start < 10s + c.latency + c.cost; *now += 1ms) {
      const double into = std::chrono::duration<double>(*now - start).count();
      if (tick < 600 && into * 60 >= tick) {
        const Time at{1'000'000'000 + int64_t{tick} * 1'000'000'000 / 60, 1'000'000'000};
        if (auto hold = budget.take(frame_bytes)) {
          auto frame = std::make_shared<const SizedFrame>(3840, 2160, tavmir_sample::VideoSampleFormat::BGRA, at,
                                                          static_cast<uint64_t>(tick), std::move(hold));
          on_the_way.emplace_back(*now + c.latency,
                                  capture::CapturePacket{capture::CapturePacket::Video{std::move(frame), source}});
        }
        ++tick;
      }
      for (; !on_the_way.empty() && on_the_way.front().first <= *now; on_the_way.pop_front()) {
        handler.handle_capture_packet(std::move(on_the_way.front().second));
      }
      const auto cost = kept.empty() ? std::max(c.first, c.cost) : kept.size() % 9 == 0 ? std::max(c.key, c.cost) : c.cost;
      if (const auto sample = encoder.step(*now, cost)) {
        const double stamp = static_cast<double>(sample->time().value - 1'000'000'000) / 1e9;
        kept.push_back(stamp);
        if (stamp >= 1.0) longest_wait = std::max(longest_wait, into - stamp);
      }
    }
    double largest_gap = 0;
    for (std::size_t i = 1; i < kept.size(); ++i) {
      if (kept[i - 1] >= c.from) largest_gap = std::max(largest_gap, kept[i] - kept[i - 1]);
    }
    const auto mean = (8 * c.cost + std::max(c.key, c.cost)) / 9;
    const double capacity = 10.0 / std::chrono::duration<double>(std::max<std::chrono::nanoseconds>(mean, 16'666'667ns)).count();
    EXPECT_LE(largest_gap, c.gap) << testing::PrintToString(kept);
    EXPECT_GE(static_cast<double>(kept.size()), 0.93 * std::min(capacity, 600.0));
    // On its way, then behind the one the encoder is on and one other, at most.
    EXPECT_LE(longest_wait, std::chrono::duration<double>(c.latency + std::max(c.key, c.cost) + c.cost).count() + 0.017);
    if (c.cost > 17ms) { EXPECT_EQ(budget.last_refusal(), capture::FrameBudget::Refusal::Backlog); }
    if (c.cost <= 17ms) {
      EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](double at) { return at >= 1.0; }), 540);
    }
  }
}

// A 1080p screen that its plan keeps at its fewest frames (a 3 GiB group with little more
// than those left), recorded with the recorder's preview read as it comes, an encoder that
// takes 30 ms a picture and every frame's buffer waiting out the pool's delay once it goes:
// its pictures reach the encoder for the whole take, at a lower pace. On two frames the
// previews held and the recording's latest kept them all, and nothing came after the first.
TEST(LocalCaptureHandler, AScreenAtItsFewestFramesWithItsPreviewStillRecords) {
  const auto screen = display_of("s", 1920, 1080);
  auto now = std::make_shared<rec::Instant>(rec::Instant{} + 1000s);
  LocalCaptureArgs args = Fixture::args({screen});
  args.queue_configuration = LocalCaptureQueueConfiguration::Balanced;
  lc::LocalCaptureHandler handler(args, std::make_shared<Sent>(), Fixture::options(now));
  handler.selected_sources.push_back({screen, tavmir_capture::SourceStatus::Connected, true, {}});
  const lc::Pictures pictures{"s", "Display", 1920, 1080, true};
  const uint64_t frame_bytes = pictures.frame();
  const uint64_t room = (4 * frame_bytes + tavmir_encode::recording_codec_bytes(1920, 1080, 0) + kMiB) * 8 / 7;
  const auto machine = machine_of(23 * kGiB, 3 * kGiB, 3 * kGiB - room, 64 * kMiB);
  handler.options.machine = [machine] { return machine; };
  std::optional<uint64_t> bound;
  uint32_t minimum = 0;
  handler.set_frames_budget = [&](std::optional<uint64_t> bytes, uint32_t frames) {
    bound = bytes;
    minimum = frames;
  };
  handler.plan_memory();
  ASSERT_TRUE(handler.memory.left_out.empty());
  ASSERT_TRUE(handler.memory.short_of_memory);
  ASSERT_TRUE(bound.has_value());
  EXPECT_LT(*bound, 5 * frame_bytes);

  auto clock = [now] { return *now; };
  const auto options = lc::capture_options(handler.selected_sources, args, tavmir_execution_scope::ExecutionScope::Dev,
                                           machine);
  capture::SessionBudget session(bound, std::chrono::milliseconds(options.pool_delay_ms), clock);
  capture::FrameBudget budget = session.source(options.screen_budget_bytes, options.screen_budget_frames, minimum);
  handler.hold_back = [&budget](const std::string&, std::function<bool()> backlog) {
    budget.set_backlog(std::move(backlog));
  };
  auto updates = tavmir_async::mpsc::channel<rec::MediaUpdate>(16);
  auto requests = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
  auto responses = tavmir_async::mpsc::channel<rec::EncodeWorkerResponse>(1);
  rec::RecordingSession::Parts parts;
  parts.encoders.push_back(rec::EncodeWorkerHandle{{}, "s", requests.first, std::move(responses.second),
                                                   std::make_shared<rec::PictureBacklog>(clock)});
  parts.encoder_indices["s"] = 0;
  parts.media_ids["s"] = "m";
  parts.frame_rates["s"] = 60;
  handler.recording_session.emplace(std::move(parts), updates.first, handler.options.clock);
  handler.follow_encoders({"s"});

  const auto start = *now;
  PacedEncoder encoder{requests.second};
  int tick = 0, encoded_later = 0;
  for (; *now - start < 5s; *now += 1ms) {
    const double into = std::chrono::duration<double>(*now - start).count();
    if (into * 60 >= tick) {
      const Time at{1'000'000'000 + int64_t{tick} * 1'000'000'000 / 60, 1'000'000'000};
      if (auto hold = budget.take(frame_bytes)) {
        auto frame = std::make_shared<const SizedFrame>(1920, 1080, tavmir_sample::VideoSampleFormat::BGRA, at,
                                                        static_cast<uint64_t>(tick), std::move(hold));
        handler.handle_capture_packet(capture::CapturePacket{capture::CapturePacket::Video{std::move(frame), screen}});
      }
      ++tick;
    }
    if (encoder.step(*now, 30ms) && into >= 1.0) ++encoded_later;
  }
  // Ten a second at least over the last four seconds, where the encoder could take 33.
  EXPECT_GE(encoded_later, 40);
  EXPECT_LE(session.held(), *bound);
}

class LocalCaptureHandlerPreviews : public tavmir_test_support::PoolTest {};

// A main process that stops reading for three seconds of a 60 Hz screen, then reads: every
// preview on the connection opens, and once it has read them the next frame is the one it
// gets. The frames lie in a real pool on the test's clock, which hands a buffer that came
// back out again after its delay: a preview let go unread would find nothing.
TEST_F(LocalCaptureHandlerPreviews, AMainProcessThatReadsLateOpensEveryPreviewItGets) {
  tavmir_test_support::TempDir dir;
  tavmir_test_support::ManualClock pool_clock;
  tavmir_shared_pool::SharedPool pool({"capture-previews", 100, false}, pool_clock.clock());
  std::vector<std::string> opened;
  std::vector<std::string> missing;
  auto body = [](LocalCaptureHandlerPreviews& t, const fs::path& path, tavmir_shared_pool::SharedPool& pool,
                 tavmir_test_support::ManualClock& pool_clock, std::vector<std::string>& opened,
                 std::vector<std::string>& missing) -> tavmir_async::Task<void> {
    namespace ipc = tavmir::ipc;
    auto executor = co_await boost::asio::this_coro::executor;
    auto listener = ipc::LocalListener::bind(ipc::LocalSocketName(path), executor);
    // Named before the co_await: g++ destroys an aggregate made inside the awaited call twice.
    ipc::IpcPort port{ipc::IpcName(ipc::IpcName::FilePath{path}), 1};
    auto connected = co_await ipc::client::IpcClient::connect(std::move(port));
    auto stream = co_await listener.accept();
    auto [reader, writer] = std::move(stream).into_split();
    EXPECT_TRUE(std::holds_alternative<ipc::IpcServiceMessage::Register>((co_await ipc::manager::read_frame(reader)).value));

    const auto screen = display("s");
    auto now = std::make_shared<rec::Instant>(rec::Instant{} + 1000s);
    lc::LocalCaptureHandler handler(Fixture::args({screen}), lc::ipc_sink(std::make_shared<ipc::client::IpcClient>(
                                                                  std::move(connected.first))),
                                    Fixture::options(now));
    handler.selected_sources.push_back({screen, tavmir_capture::SourceStatus::Connected, true, {}});
    int frames = 0;
    auto frame = [&] {
      auto packet = video(screen, 1 + frames++ / 60.0);
      auto& v = std::get<capture::CapturePacket::Video>(packet.value);
      v.sample = tavmir_sample::SharedVideoSample::from_planes(v.sample, pool);
      handler.handle_capture_packet(std::move(packet));
      *now += std::chrono::nanoseconds(16'666'667);
      pool_clock.advance(17ms);
    };
    // The main process reads the connection up to the status that follows the previews (the
    // first one comes before them, with the source's announcement).
    tavmir_shared_pool::ConsumerPool consumer(pool_clock.clock());
    auto read_up_to_status = [&]() -> tavmir_async::Task<void> {
      for (bool previews = false;;) {
        auto envelope = co_await ipc::manager::read_frame(reader);
        auto message = std::get<ipc::IpcServiceMessage::Payload>(envelope.value).value.read<LocalCaptureServiceMessage>();
        if (previews && std::holds_alternative<LocalCaptureServiceMessage::StatusUpdate>(message.value)) co_return;
        auto* preview = std::get_if<LocalCaptureServiceMessage::PreviewVideoPacket>(&message.value);
        if (!preview) continue;
        previews = true;
        const std::string at = std::to_string(preview->packet.time.value / 1'000'000) + " ms";
        try {
          (void)std::move(preview->packet).into_sample(consumer);
          opened.push_back(at);
        } catch (const std::exception& e) {
          missing.push_back(at + ": " + e.what());
        }
      }
    };
    for (int i = 0; i < 180; ++i) frame();
    handler.send_status_update();
    co_await read_up_to_status();
    // Read: the screen's next frame is previewed at once.
    while (!handler.held_previews["s"].front().delivery->read()) co_await tavmir_async::sleep(5ms);
    frame();
    handler.send_status_update();
    co_await read_up_to_status();
    (void)t;
  };
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on(tavmir_async::timeout(30s, body(*this, dir / "main.sock", pool, pool_clock, opened, missing)));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(opened, (std::vector<std::string>{"1000 ms", "1066 ms", "1133 ms", "1200 ms", "4000 ms"}));
  track(pool.scope());
}

TEST(LocalCaptureHandler, WatchdogReportsSilentSources) {
  auto a = display("a");
  auto b = display("b");
  Fixture f({a, b});
  f.handler.handle_capture_packet(video(a));
  f.sent->names();
  // It looks once a second.
  auto look_after = [&f](std::chrono::nanoseconds d) {
    for (; d > 1s; d -= 1s) {
      f.advance(1s);
      f.handler.check_source_packet_timeouts();
    }
    f.advance(d);
    f.handler.check_source_packet_timeouts();
    return f.sent->names();
  };
  EXPECT_TRUE(look_after(3s).empty());
  EXPECT_EQ(look_after(1ns), (std::vector<std::string>{"Error(a, ReadySourcePacketTimeout)"}));
  f.sent->names();
  // 10 s since the start: a is still silent and b never sent anything.
  const auto later = look_after(7s - 1ns);
  EXPECT_EQ(std::count(later.begin(), later.end(), "Error(a, ReadySourcePacketTimeout)"), 7);
  EXPECT_EQ(std::count(later.begin(), later.end(), "Error(b, InitializationSourceTimeout)"), 0);
  EXPECT_EQ(look_after(1ns), (std::vector<std::string>{"Error(a, ReadySourcePacketTimeout)",
                                                       "Error(b, InitializationSourceTimeout)"}));
}

// A screen whose frames hold its budget (a take's files being finished) leaves its pictures
// out and sends none: while it does, it is capturing, not silent. Within a take that records
// it, a picture left out is a picture lost: a screen that keeps none for 3 s of the take is
// told as a silent one is.
TEST(LocalCaptureHandler, WatchdogCountsPicturesLeftOutForTheBudget) {
  auto a = display("a");
  Fixture f({a});
  std::uint64_t left_out = 0;
  f.handler.pictures_left_out = [&](const std::string& id) { return id == "a" ? left_out : 0; };
  f.handler.handle_capture_packet(video(a));
  f.sent->names();
  for (int second = 0; second < 10; ++second) {
    left_out += 30;
    f.advance(1s);
    f.handler.check_source_packet_timeouts();
  }
  EXPECT_TRUE(f.sent->names().empty());
  // Once it leaves nothing out either, it is silent.
  for (int second = 0; second < 3; ++second) {
    f.advance(1s);
    f.handler.check_source_packet_timeouts();
  }
  EXPECT_TRUE(f.sent->names().empty());
  f.advance(1ns);
  f.handler.check_source_packet_timeouts();
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"Error(a, ReadySourcePacketTimeout)"}));

  auto [updates_tx, updates_rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(4);
  auto [requests_tx, requests_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
  auto [responses_tx, responses_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerResponse>(1);
  rec::RecordingSession::Parts parts;
  parts.encoders.push_back(rec::EncodeWorkerHandle{{}, "a", requests_tx, std::move(responses_rx)});
  parts.encoder_indices["a"] = 0;
  parts.media_ids["a"] = "m";
  parts.frame_rates["a"] = 60;
  f.handler.recording_session.emplace(std::move(parts), updates_tx, f.handler.options.clock);
  f.handler.handle_capture_packet(video(a, 20));
  f.sent->names();
  for (int second = 0; second < 3; ++second) {
    left_out += 30;
    f.advance(1s);
    f.handler.check_source_packet_timeouts();
  }
  EXPECT_TRUE(f.sent->names().empty());
  left_out += 1;
  f.advance(1ns);
  f.handler.check_source_packet_timeouts();
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"Error(a, ReadySourcePacketTimeout)"}));
  // Once the take is stopped, its files being finished, it is capturing again.
  f.handler.recording_session->stop(*f.now);
  left_out += 1;
  f.advance(1s);
  f.handler.check_source_packet_timeouts();
  EXPECT_TRUE(f.sent->names().empty());
}

// In a session whose frames are short of the memory the program is given, a recorded screen
// that keeps no picture for 3 s of its take while its pictures are left out is told once a
// take in the words that name the memory, beside the silent source's finding; one that
// sends nothing at all, or in a session with room, is told as silent only.
TEST(LocalCaptureHandler, ARecordedSourceShortOfMemoryIsToldWhyOnceATake) {
  for (const bool short_of_memory : {true, false}) {
    SCOPED_TRACE(short_of_memory);
    auto a = display("a");
    Fixture f({a});
    std::uint64_t left_out = 0;
    f.handler.pictures_left_out = [&](const std::string&) { return left_out; };
    f.handler.memory.short_of_memory = short_of_memory;
    f.handler.machine = machine_of(23 * kGiB, 1536 * kMiB, 300 * kMiB, 64 * kMiB);
    auto [updates_tx, updates_rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(4);
    auto [requests_tx, requests_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
    auto [responses_tx, responses_rx] = tavmir_async::mpsc::channel<rec::EncodeWorkerResponse>(1);
    rec::RecordingSession::Parts parts;
    parts.encoders.push_back(rec::EncodeWorkerHandle{{}, "a", requests_tx, std::move(responses_rx)});
    parts.encoder_indices["a"] = 0;
    parts.media_ids["a"] = "m";
    parts.frame_rates["a"] = 60;
    f.handler.recording_session.emplace(std::move(parts), updates_tx, f.handler.options.clock);
    f.handler.handle_capture_packet(video(a, 20));
    f.sent->names();
    std::vector<std::string> told;
    for (int second = 0; second < 6; ++second) {
      left_out += 30;
      f.advance(1s + 1ns);
      f.handler.check_source_packet_timeouts();
      for (auto& name : f.sent->names()) told.push_back(std::move(name));
    }
    const std::string words = "This program may use 1.5 GiB of memory, the limit of its control group /slice: "
                              "record fewer or smaller screens and cameras, or give the program more memory.";
    const std::string memory = "Error(a, Other(\"Leaving out pictures of screen W: none of them has been recorded "
                               "for 3 s. " + words + "\"))";
    EXPECT_EQ(std::count(told.begin(), told.end(), memory), short_of_memory ? 1 : 0);
    EXPECT_EQ(std::count(told.begin(), told.end(), "Error(a, ReadySourcePacketTimeout)"), 4);
  }
}

// A look long after the one before is the handler's own stall (its process stopped): what
// its sources sent meanwhile is still queued, so each gets back the time it had.
TEST(LocalCaptureHandler, WatchdogDoesNotBlameTheSourcesForItsOwnStall) {
  auto a = display("a");
  auto b = display("b");
  Fixture f({a, b});
  f.handler.handle_capture_packet(video(a));
  f.sent->names();
  f.advance(1s);
  f.handler.check_source_packet_timeouts();
  f.advance(30s);
  f.handler.check_source_packet_timeouts();
  EXPECT_TRUE(f.sent->names().empty());
  // a had 2 s of its 3 left, b 9 of its 10.
  f.advance(2s);
  f.handler.check_source_packet_timeouts();
  EXPECT_TRUE(f.sent->names().empty());
  f.advance(1s);
  f.handler.check_source_packet_timeouts();
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"Error(a, ReadySourcePacketTimeout)"}));
  f.handler.handle_capture_packet(video(a));
  f.sent->names();
  // b's 10 s run out 11 s after the stall.
  for (int i = 0; i < 7; ++i) {
    f.advance(1s);
    f.handler.handle_capture_packet(video(a, 2 + i));
    f.handler.check_source_packet_timeouts();
  }
  std::vector<std::string> errors;
  for (const auto& name : f.sent->names()) {
    if (name.starts_with("Error")) errors.push_back(name);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"Error(b, InitializationSourceTimeout)"}));
}

TEST(LocalCaptureHandler, StatusPauseResumeAndTheLagLine) {
  auto& sink = tavmir_test_log::sink();
  sink.take();
  Fixture f({});
  f.handler.send_status_update();
  f.advance(3s);
  f.handler.send_status_update();  // within 3 s of the last lag line
  f.advance(1ns);
  f.handler.lagged_packets = 1;
  f.handler.total_packets = 3;
  f.handler.send_status_update();
  auto lines = sink.take("tavmir::service::services::local_capture");
  std::vector<std::string> lag;
  for (const auto& l : lines) {
    if (l.message.starts_with("Local capture status")) lag.push_back(l.message);
  }
  EXPECT_EQ(lag, (std::vector<std::string>{
                     "Local capture status: Initializing, lagged packets: 0.00% (lagged: 0, total: 0)",
                     "Local capture status: Initializing, lagged packets: 33.33% (lagged: 1, total: 3)"}));

  // Pause and resume: without a recording only the warning and the status.
  f.sent->names();
  f.handler.handle_request(LocalCaptureMainMessage::PauseRecording{});
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"Status(Initializing)"}));

  auto [tx, rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(4);
  f.handler.recording_session.emplace(rec::RecordingSession::Parts{}, tx, f.handler.options.clock);
  f.advance(1500ms);
  f.handler.handle_request(LocalCaptureMainMessage::PauseRecording{});
  f.advance(2s);
  f.handler.handle_request(LocalCaptureMainMessage::PauseRecording{});
  f.handler.handle_request(LocalCaptureMainMessage::ResumeRecording{});
  f.advance(500ms);
  f.handler.send_status_update();
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"Status(Paused { time: 1.5 })", "Status(Paused { time: 1.5 })",
                                                       "Status(Recording { time: 1.5 })",
                                                       "Status(Recording { time: 2.0 })"}));
}

// A lane that lost packets is said once per source, by its next packet, with the hole left.
TEST(LocalCaptureHandler, ALaggedLaneIsLoggedOnceWithTheHoleItLeft) {
  auto& sink = tavmir_test_log::sink();
  sink.take();
  auto mic = microphone("m");
  auto screen = display("d");
  Fixture f({mic, screen});
  f.handler.handle_capture_packet(audio(mic, 1.0));  // 10 ms: ends at 1.01
  f.handler.handle_capture_packet(video(screen, 1.0));
  f.handler.note_lag("high-priority", 47);
  f.handler.handle_capture_packet(video(screen, 1.02));  // another lane's source: nothing to say
  f.handler.handle_capture_packet(audio(mic, 1.95));
  f.handler.handle_capture_packet(audio(mic, 1.96));
  f.handler.note_lag("low-priority", 57);
  f.handler.handle_capture_packet(video(screen, 2.0));
  std::vector<std::string> lagged;
  for (const auto& l : sink.take("tavmir::service::services::local_capture")) {
    if (l.message.starts_with("Lagged")) lagged.push_back(l.message);
  }
  EXPECT_EQ(lagged, (std::vector<std::string>{"Lagged 47 packets from high-priority capture: a hole of 0.940 s in m",
                                              "Lagged 57 packets from low-priority capture: a hole of 0.980 s in d"}));
}

TEST(LocalCaptureHandler, AStartWaitsForItsSourcesThenGivesUp) {
  auto& sink = tavmir_test_log::sink();
  auto a = display("a");
  Fixture f({a});
  auto runtime = tavmir_async::Runtime::current_thread();
  auto start = [&](rec::Instant requested_at) {
    sink.take();
    LocalCaptureRecordingOptions options;
    runtime.block_on(f.handler.handle_local_request(
        lc::LocalCaptureRequest{lc::LocalCaptureRequest::StartRecording{{"a"}, options, requested_at}}));
    std::vector<std::string> out;
    for (const auto& l : sink.take("tavmir::service::services::local_capture")) out.push_back(l.message);
    return out;
  };
  EXPECT_EQ(start(*f.now - 4990ms),
            (std::vector<std::string>{"Cannot start recording session, status is not ready. Trying to delay it..."}));
  EXPECT_TRUE(f.handler.request_rx.try_recv()) << "put back into the queue";
  EXPECT_TRUE(f.sent->names().empty()) << "a delayed start is not refused";
  EXPECT_EQ(start(*f.now - 5000ms),
            (std::vector<std::string>{"Cannot start recording session, status is not ready. Timeout reached"}));
  EXPECT_FALSE(f.handler.request_rx.try_recv());
  // Every start that records nothing is said to the main process, as an error of no source.
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{
                                 "Error(, Other(\"Cannot start recording session, status is not ready. Timeout "
                                 "reached\"))"}));

  // A second start while one records is refused; the running one goes on.
  f.handler.all_sources_ready = true;
  auto [tx, rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(4);
  f.handler.recording_session.emplace(rec::RecordingSession::Parts{}, tx, f.handler.options.clock);
  EXPECT_EQ(start(*f.now), (std::vector<std::string>{
                               "Requested to start recording, but a recording session is already active"}));
  EXPECT_TRUE(f.handler.recording_session);
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{
                                 "Error(, Other(\"Requested to start recording, but a recording session is already "
                                 "active\"))"}));

  // A source the service does not capture; options without destinations.
  f.handler.recording_session.reset();
  f.handler.selected_sources.clear();
  EXPECT_EQ(start(*f.now).back(),
            "Failed to start recording session, unable to find recording sources: Source not found: a");
  f.handler.selected_sources.push_back({a, tavmir_capture::SourceStatus::Connected, true, {}});
  EXPECT_EQ(start(*f.now).back(), "Failed to start recording session: No destination ID for source a");
  EXPECT_FALSE(f.handler.recording_session);
}

// A stop that comes while a start waits, for its sources to get ready or behind the stop
// before it, ends that start: the main process has stopped its take, and nothing records it
// once the sources are ready or the take before it is finished. The start is told as refused,
// an error of no source (the main process then fails its media and lets the take go), and
// the next start records.
TEST(LocalCaptureHandler, AStopWhileAStartWaitsEndsThatStart) {
  tavmir_test_support::TempDir dir;
  auto mic = microphone("m");
  Fixture f({mic});
  static auto* runtime = new tavmir_async::Runtime(tavmir_async::Runtime::current_thread());
  auto start = [&](const std::string& take) {
    LocalCaptureRecordingOptions options;
    options.context = {"p", "s", take};
    options.destination_ids = {{"m", take}};
    options.destination_paths = {{take, dir / (take + ".wav")}};
    f.handler.handle_request(LocalCaptureMainMessage::StartRecording{{"m"}, options});
  };
  auto stop = [&] { f.handler.handle_request(LocalCaptureMainMessage::StopRecording{}); };
  // The next queued request, as the loop takes it.
  auto take_request = [&] {
    auto request = f.handler.request_rx.try_recv();
    ASSERT_TRUE(request);
    runtime->block_on(f.handler.handle_local_request(std::move(*request)));
  };
  const std::string refused = "Error(, Other(\"The recording was stopped before it started\"))";

  start("one");
  take_request();  // not ready: queued again
  stop();
  take_request();  // still not ready: queued again, behind the stop
  take_request();  // the stop
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{refused, "Status(Initializing)"}));
  f.handler.handle_capture_packet(audio(mic));
  f.sent->names();
  take_request();  // its turn, with the sources ready
  EXPECT_FALSE(f.handler.request_rx.try_recv());
  EXPECT_FALSE(f.handler.recording_session);
  EXPECT_FALSE(fs::exists(dir / "one.wav"));
  EXPECT_TRUE(f.sent->names().empty());

  start("two");
  take_request();
  ASSERT_TRUE(f.handler.recording_session);
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"Status(Recording { time: 0.0 })"}));
  // No sound has come up to the stop: it waits for it, and a start meanwhile goes after it.
  stop();
  take_request();
  ASSERT_TRUE(f.handler.stopping_since);
  start("three");
  take_request();
  stop();
  take_request();
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{refused}));
  f.advance(f.handler.options.stop_catch_up);
  ASSERT_TRUE(f.handler.stop_due());
  runtime->block_on(f.handler.finish_stop());
  EXPECT_FALSE(f.handler.recording_session);
  EXPECT_FALSE(fs::exists(dir / "three.wav"));
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"MediaUpdates", "Status(Ready)"}));
}

// A source whose capture has ended (a screen that cannot be captured) tells why, in its own
// words, and is then neither waited for nor watched: the others get ready and record, and a
// take leaves it out, its medium over at the take's end without a file. A notice of a source
// that goes on ends nothing.
TEST(LocalCaptureHandler, ASourceThatEndedIsNeitherWaitedForNorWatchedNorRecorded) {
  tavmir_test_support::TempDir dir;
  auto screen = display("d");
  auto mic = microphone("m");
  Fixture f({screen, mic});
  auto told = [](tavmir::Error error, const tavmir_capture::SharedSource& source, bool ended) {
    return capture::CaptureErrorPacket{std::make_shared<const capture::CaptureError>(std::move(error)), source, ended};
  };
  f.handler.send_error_packet(told(tavmir::Error("Leaving out pictures of screen W: ..."), mic, false));
  f.handler.send_error_packet(told(tavmir::Error("Window 7 is gone").context("CreateForWindow failed"), screen, true));
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"Error(m, Other(\"Leaving out pictures of screen W: ...\"))",
                                                       "Error(d, Other(\"CreateForWindow failed: Window 7 is gone\"))"}));
  f.handler.handle_capture_packet(audio(mic));
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{"SourceReady(m)", "Status(Ready)", "Audio(m)"}));
  for (int i = 0; i < 11; ++i) {
    f.advance(1s);
    f.handler.handle_capture_packet(audio(mic, 2 + i));
    f.handler.check_source_packet_timeouts();
  }
  for (const auto& name : f.sent->names()) EXPECT_FALSE(name.starts_with("Error(")) << name;

  static auto* runtime = new tavmir_async::Runtime(tavmir_async::Runtime::current_thread());
  auto start = [&](std::vector<std::string> ids) {
    LocalCaptureRecordingOptions options;
    options.context = {"p", "s", "t"};
    options.destination_ids = {{"d", "video"}, {"m", "sound"}};
    options.destination_paths = {{"video", dir / "d.mp4"}, {"sound", dir / "m.wav"}};
    runtime->block_on(f.handler.handle_local_request(
        lc::LocalCaptureRequest{lc::LocalCaptureRequest::StartRecording{std::move(ids), options, *f.now}}));
  };
  start({"d"});
  EXPECT_FALSE(f.handler.recording_session);
  EXPECT_EQ(f.sent->names(), (std::vector<std::string>{
                                 "Error(, Other(\"Failed to start recording session: none of its sources can be "
                                 "captured\"))"}));
  start({"d", "m"});
  ASSERT_TRUE(f.handler.recording_session);
  EXPECT_FALSE(f.handler.recording_session->records("d"));
  for (int i = 0; i < 10; ++i) {
    f.advance(20ms);
    f.handler.handle_capture_packet(audio(mic, std::chrono::duration<double>(f.now->time_since_epoch()).count()));
  }
  f.sent->messages.clear();
  runtime->block_on(f.handler.finish_recording_at_end());
  std::optional<LocalCaptureServiceMessage::MediaUpdates> finished;
  for (const auto& m : f.sent->messages) {
    if (const auto* u = std::get_if<LocalCaptureServiceMessage::MediaUpdates>(&m.value); u && !u->updates.empty()) {
      if (!u->updates[0].offset) finished = *u;
    }
  }
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->updates.size(), 2u);
  EXPECT_EQ(finished->updates[0].source_id, "m");
  EXPECT_TRUE(finished->updates[0].duration);
  EXPECT_EQ(finished->updates[1], (MediaUpdate{"d", "video", std::nullopt, std::nullopt,
                                               "its source could not be captured"}));
  EXPECT_FALSE(fs::exists(dir / "d.mp4"));
}

// The handler plans the memory as the machine is at the session's start and again at each
// take's. In a group nearly full a 4K screen's fewest frames do not fit: it is told why, in
// the words of the memory, and is over for the session, while a camera keeps its two frames
// and the microphone records. Once the group has room again, a take bounds the session's
// frames as a fresh session would.
TEST(LocalCaptureHandler, TheMemoryIsPlannedAtTheSessionsStartAndAgainAtEachTakes) {
  tavmir_test_support::TempDir dir;
  auto screen = display_of("d", 3840, 2160);
  auto cam = camera("c");
  auto mic = microphone("m");
  Fixture f({screen, cam, mic});
  f.handler.selected_sources[1] = camera_at(cam, 1280, 720);
  const lc::Pictures camera_pictures{"c", "Cam", 1280, 720, false};
  const uint64_t camera_fewest = 4 * camera_pictures.frame() + tavmir_encode::recording_codec_bytes(1280, 720, 0);
  auto machine = std::make_shared<tavmir_machine::Machine>(
      machine_of(23 * kGiB, 3 * kGiB, 3 * kGiB - (camera_fewest + kMiB) * 8 / 7, 64 * kMiB));
  f.handler.options.machine = [machine] { return *machine; };
  std::vector<std::pair<std::optional<uint64_t>, uint32_t>> bounds;
  f.handler.set_frames_budget = [&bounds](std::optional<uint64_t> bytes, uint32_t minimum) {
    bounds.emplace_back(bytes, minimum);
  };
  f.handler.frames_held = [] { return uint64_t{0}; };
  f.handler.plan_memory();
  ASSERT_EQ(f.sent->messages.size(), 1u);
  const auto& told = std::get<LocalCaptureServiceMessage::ErrorPacket>(f.sent->messages[0].value);
  EXPECT_EQ(told.source, "d");
  const std::string text = std::get<LocalCaptureError::Other>(told.error.value).value;
  EXPECT_TRUE(text.starts_with("Screen Display is left out of the recording: its 4 frames of 32 MiB")) << text;
  EXPECT_TRUE(tavmir::service::tells_of_memory(text)) << text;
  EXPECT_TRUE(f.handler.ended_sources.contains("d"));
  ASSERT_EQ(bounds.size(), 1u);
  const uint64_t room = (camera_fewest + kMiB) * 8 / 7;
  EXPECT_EQ(bounds[0], std::make_pair(std::optional<uint64_t>(room - room / 8 - tavmir_encode::recording_codec_bytes(
                                                                                     1280, 720, 0)),
                                      uint32_t{4}));
  f.sent->messages.clear();

  f.handler.handle_capture_packet(video(cam));
  f.handler.handle_capture_packet(audio(mic));
  ASSERT_TRUE(f.handler.all_sources_ready);
  machine->memory.group_used = kGiB;
  static auto* runtime = new tavmir_async::Runtime(tavmir_async::Runtime::current_thread());
  LocalCaptureRecordingOptions options;
  options.context = {"p", "s", "t"};
  options.destination_ids = {{"d", "video"}, {"m", "sound"}};
  options.destination_paths = {{"video", dir / "d.mp4"}, {"sound", dir / "m.wav"}};
  runtime->block_on(f.handler.handle_local_request(
      lc::LocalCaptureRequest{lc::LocalCaptureRequest::StartRecording{{"d", "m"}, options, *f.now}}));
  ASSERT_TRUE(f.handler.recording_session);
  EXPECT_TRUE(f.handler.recording_session->records("m"));
  EXPECT_FALSE(f.handler.recording_session->records("d"));
  ASSERT_EQ(bounds.size(), 2u);
  EXPECT_EQ(bounds[1], std::make_pair(std::optional<uint64_t>(3 * kGiB / 4), uint32_t{6}));
  EXPECT_EQ(f.handler.memory.codec_memory, (std::map<std::string, uint64_t>{{"c", 0}}));
  runtime->block_on(f.handler.finish_recording_at_end());
}

// A take that starts short of memory (a holder keeps all but a little of the group), whose
// holder ends during it: at the next status tick the room has grown and the frames are
// bounded anew, their previews no longer kept to one; while the room stays as it was, or
// outside a take, nothing is planned again.
TEST(LocalCaptureHandler, TheFramesAreBoundedAnewWhenTheRoomGrowsDuringATake) {
  const auto screen = display_of("s", 1920, 1080);
  Fixture f({screen});
  const lc::Pictures pictures{"s", "Display", 1920, 1080, true};
  const uint64_t room = (4 * pictures.frame() + tavmir_encode::recording_codec_bytes(1920, 1080, 0) + kMiB) * 8 / 7;
  auto machine = std::make_shared<tavmir_machine::Machine>(machine_of(23 * kGiB, 3 * kGiB, 3 * kGiB - room, 64 * kMiB));
  f.handler.options.machine = [machine] { return *machine; };
  std::vector<std::optional<uint64_t>> bounds;
  f.handler.set_frames_budget = [&bounds](std::optional<uint64_t> bytes, uint32_t) { bounds.push_back(bytes); };
  f.handler.frames_held = [&pictures] { return 4 * pictures.frame(); };
  f.handler.plan_memory();
  ASSERT_EQ(bounds.size(), 1u);
  ASSERT_TRUE(f.handler.memory.short_of_memory);
  f.handler.plan_again_while_short();  // no take
  machine->memory.group_used = kGiB;
  f.handler.plan_again_while_short();
  EXPECT_EQ(bounds.size(), 1u);

  machine->memory.group_used = 3 * kGiB - room;
  auto updates = tavmir_async::mpsc::channel<rec::MediaUpdate>(16);
  auto requests = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
  auto responses = tavmir_async::mpsc::channel<rec::EncodeWorkerResponse>(1);
  rec::RecordingSession::Parts parts;
  parts.encoders.push_back(rec::EncodeWorkerHandle{{}, "s", requests.first, std::move(responses.second)});
  parts.encoder_indices["s"] = 0;
  parts.media_ids["s"] = "m";
  parts.frame_rates["s"] = 60;
  f.handler.recording_session.emplace(std::move(parts), updates.first, f.handler.options.clock);
  f.handler.plan_again_while_short();
  EXPECT_EQ(bounds.size(), 1u);
  machine->memory.group_used = kGiB;
  f.handler.plan_again_while_short();
  ASSERT_EQ(bounds.size(), 2u);
  EXPECT_EQ(bounds[1], std::optional<uint64_t>(3 * kGiB / 4));
  EXPECT_FALSE(f.handler.memory.short_of_memory);
  f.handler.plan_again_while_short();  // no longer short: not read again
  EXPECT_EQ(bounds.size(), 2u);
}

// A camera left out of a session whose group was full, and listed again as a take starts, is
// planned with the take: where it fits now it is captured and recorded, as in a fresh
// session.
TEST(LocalCaptureHandler, ACameraLeftOutForMemoryIsPlannedAgainWhenATakeAsksForIt) {
  tavmir_test_support::TempDir dir;
  auto cam = camera("c");
  auto mic = microphone("m");
  Fixture f({cam, mic});
  f.handler.selected_sources[0] = camera_at(cam, 1280, 720);
  auto machine = std::make_shared<tavmir_machine::Machine>(machine_of(23 * kGiB, 3 * kGiB, 3 * kGiB, 64 * kMiB));
  f.handler.options.machine = [machine] { return *machine; };
  f.handler.plan_memory();
  EXPECT_TRUE(f.handler.ended_sources.contains("c"));
  EXPECT_EQ(f.handler.memory.left_out.size(), 1u);
  f.handler.handle_capture_packet(audio(mic));
  ASSERT_TRUE(f.handler.all_sources_ready);
  f.sent->messages.clear();

  machine->memory.group_used = kGiB;
  std::vector<std::string> captured_again;
  f.handler.listed_now = [cam] {
    return std::vector<tavmir_capture::SourceEntry>{{cam, tavmir_capture::SourceStatus::Connected, true}};
  };
  f.handler.capture_again = [&](const lc::SelectedCaptureSource& again) { captured_again.push_back(again.source->id()); };
  static auto* runtime = new tavmir_async::Runtime(tavmir_async::Runtime::current_thread());
  LocalCaptureRecordingOptions options;
  options.context = {"p", "s", "t"};
  options.destination_ids = {{"c", "video"}, {"m", "sound"}};
  options.destination_paths = {{"video", dir / "c.mp4"}, {"sound", dir / "m.wav"}};
  runtime->block_on(f.handler.handle_local_request(
      lc::LocalCaptureRequest{lc::LocalCaptureRequest::StartRecording{{"c", "m"}, options, *f.now}}));
  EXPECT_EQ(captured_again, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(f.handler.memory.left_out.empty());
  EXPECT_TRUE(f.handler.memory.codec_memory.contains("c"));
  ASSERT_TRUE(f.handler.recording_session);
  EXPECT_TRUE(f.handler.recording_session->records("c"));
  runtime->block_on(f.handler.finish_recording_at_end());
}

// A screen captured at the session's start and left out for memory at a take's start (50 MiB
// left): told once, its capture ended and its previews let go, the take records without it;
// the user frees memory, and the next take captures it again and records it.
TEST(LocalCaptureHandler, AScreenLeftOutForMemoryIsCapturedAgainAtTheNextTakeWithRoom) {
  tavmir_test_support::TempDir dir;
  auto screen = display_of("s", 1920, 1080);
  auto mic = microphone("m");
  Fixture f({screen, mic});
  auto machine = std::make_shared<tavmir_machine::Machine>(machine_of(23 * kGiB, 3 * kGiB, kGiB, 64 * kMiB));
  f.handler.options.machine = [machine] { return *machine; };
  std::vector<std::string> captured_again, left_out;
  f.handler.capture_again = [&](const lc::SelectedCaptureSource& again) { captured_again.push_back(again.source->id()); };
  f.handler.leave_out = [&](const std::string& id) { left_out.push_back(id); };
  f.handler.plan_memory();
  EXPECT_TRUE(f.handler.memory.left_out.empty());
  f.handler.handle_capture_packet(video(screen));
  f.handler.handle_capture_packet(audio(mic));
  ASSERT_TRUE(f.handler.all_sources_ready);
  ASSERT_TRUE(f.handler.held_previews.contains("s"));
  f.sent->messages.clear();

  static auto* runtime = new tavmir_async::Runtime(tavmir_async::Runtime::current_thread());
  auto take = [&](const std::string& n) {
    LocalCaptureRecordingOptions options;
    options.context = {"p", "s", "t" + n};
    options.destination_ids = {{"s", "video" + n}, {"m", "sound" + n}};
    options.destination_paths = {{"video" + n, dir / ("s" + n + ".mp4")}, {"sound" + n, dir / ("m" + n + ".wav")}};
    runtime->block_on(f.handler.handle_local_request(
        lc::LocalCaptureRequest{lc::LocalCaptureRequest::StartRecording{{"s", "m"}, options, *f.now}}));
    ASSERT_TRUE(f.handler.recording_session);
  };
  machine->memory.group_used = 3 * kGiB - 50 * kMiB;
  take("1");
  EXPECT_FALSE(f.handler.recording_session->records("s"));
  EXPECT_EQ(left_out, (std::vector<std::string>{"s"}));
  EXPECT_FALSE(f.handler.held_previews.contains("s"));
  ASSERT_FALSE(f.sent->messages.empty());
  const auto& told = std::get<LocalCaptureServiceMessage::ErrorPacket>(f.sent->messages[0].value);
  EXPECT_EQ(told.source, "s");
  EXPECT_TRUE(std::get<LocalCaptureError::Other>(told.error.value).value.starts_with(
      "Screen Display is left out of the recording: "));
  runtime->block_on(f.handler.finish_recording_at_end());
  EXPECT_TRUE(captured_again.empty());

  machine->memory.group_used = kGiB;
  take("2");
  EXPECT_EQ(captured_again, (std::vector<std::string>{"s"}));
  EXPECT_TRUE(f.handler.recording_session->records("s"));
  EXPECT_FALSE(f.handler.ended_sources.contains("s"));
  EXPECT_EQ(left_out, (std::vector<std::string>{"s"}));
  runtime->block_on(f.handler.finish_recording_at_end());

  // Left out at a session's start and again at its first take's: told once.
  Fixture g({screen});
  g.handler.options.machine = [] { return machine_of(23 * kGiB, 3 * kGiB, 3 * kGiB, 64 * kMiB); };
  g.handler.capture_again = [](const lc::SelectedCaptureSource&) {};
  g.handler.plan_memory();
  g.handler.plan_memory();
  EXPECT_EQ(g.sent->messages.size(), 1u);
}

// An ended camera is captured again when the machine lists it again as itself: under its id
// (its device identity) and, where the session knew it, its device's name, perhaps on another
// node; not a camera of another name on its node, another kind of source under its id, nor
// one listed disconnected or without access. A camera that cannot be opened stays ended and
// is tried again when its listing changes; one not there when the session began is taken by its id.
TEST(LocalCaptureHandler, AnEndedCameraListedAgainAsItselfIsCapturedAgain) {
  auto camera_at = [](std::string id, std::string name, std::string node) -> tavmir_capture::SharedSource {
    return std::make_shared<tavmir_capture::camera::NativeCameraSource>(
        std::move(id), std::move(name), std::move(node), std::vector<tavmir_capture::camera::NativeConfiguration>{});
  };
  using tavmir_capture::SourceStatus;
  struct Case {
    const char* name;
    bool known;  // selected when the session began
    tavmir_capture::SourceEntry listed;
    bool again;
  };
  const Case cases[] = {
      {"itself on another node", true, {camera_at("cam", "Cam", "/dev/video4"), SourceStatus::Connected, true}, true},
      {"another camera on its node", true, {camera_at("cam", "Other", "/dev/video0"), SourceStatus::Connected, true},
       false},
      {"a microphone under its id", true, {microphone("cam"), SourceStatus::Connected, true}, false},
      {"listed disconnected", true, {camera_at("cam", "Cam", "/dev/video0"), SourceStatus::Disconnected, true}, false},
      {"without access", true, {camera_at("cam", "Cam", "/dev/video0"), SourceStatus::Connected, false}, false},
      {"not there at the start", false, {camera_at("cam", "Any", "/dev/video2"), SourceStatus::Connected, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mic = microphone("m");
    // Made whole, not grown by a push_back: g++ 14 takes that growth for a write out of bounds.
    const auto selected = c.known ? std::vector<tavmir_capture::SharedSource>{mic, camera_at("cam", "Cam", "/dev/video0")}
                                  : std::vector<tavmir_capture::SharedSource>{mic};
    Fixture f(selected);
    if (!c.known) f.handler.args.sources.push_back({"cam", std::nullopt});
    std::uint64_t passes = 0;
    std::vector<std::string> captured;  // "<id> <node>"
    f.handler.listed_sources = [&] { return std::vector<tavmir_capture::SourceEntry>{c.listed}; };
    f.handler.listing_passes = [&] { return passes; };
    f.handler.capture_again = [&](const lc::SelectedCaptureSource& again) {
      const auto* native = dynamic_cast<const tavmir_capture::camera::NativeCameraSource*>(again.source.get());
      captured.push_back(again.source->id() + " " + (native ? native->node().string() : "?"));
    };
    f.handler.note_ended("cam");
    passes = 1;  // a list begun before the end may still show it
    f.handler.capture_returned_sources();
    EXPECT_TRUE(captured.empty());
    passes = 2;
    f.handler.capture_returned_sources();
    EXPECT_EQ(f.handler.ended_sources.contains("cam"), !c.again);
    if (c.again) {
      const auto* native = dynamic_cast<const tavmir_capture::camera::NativeCameraSource*>(c.listed.source.get());
      EXPECT_EQ(captured, std::vector<std::string>{"cam " + native->node().string()});
      const auto held = std::find_if(f.handler.selected_sources.begin(), f.handler.selected_sources.end(),
                                     [](const auto& s) { return s.source->id() == "cam"; });
      ASSERT_NE(held, f.handler.selected_sources.end());
      EXPECT_EQ(held->source, c.listed.source);
    } else {
      EXPECT_TRUE(captured.empty());
    }
  }

  // One that cannot be opened is tried again once its listing changes (plugged again), not
  // at every pass while the same listing stands.
  Fixture f({camera_at("cam", "Cam", "/dev/video0")});
  std::uint64_t passes = 0;
  int tries = 0;
  tavmir_capture::SourceEntry listing{camera_at("cam", "Cam", "/dev/video0"), SourceStatus::Connected, true};
  f.handler.listed_sources = [&] { return std::vector<tavmir_capture::SourceEntry>{listing}; };
  f.handler.listing_passes = [&] { return passes; };
  f.handler.capture_again = [&](const lc::SelectedCaptureSource&) {
    if (++tries == 1) throw tavmir::Error("Failed to open /dev/video0: Device or resource busy");
  };
  f.handler.note_ended("cam");
  for (passes = 2; passes < 200; ++passes) f.handler.capture_returned_sources();
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(f.handler.ended_sources.contains("cam"));
  listing = {camera_at("cam", "Cam", "/dev/video0"), SourceStatus::Connected, true};
  f.handler.capture_returned_sources();
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(f.handler.ended_sources.contains("cam"));
  EXPECT_TRUE(f.handler.failed_listing.empty());
}

// A recorded source whose file cannot be written (its worker ended on a full drive) is told
// once to the main process as an error of that source, saying why; the handler and the other
// source go on with the take.
TEST(LocalCaptureHandler, ASourceWhoseFileCannotBeWrittenIsToldOnceAndTheTakeGoesOn) {
  auto screen = display("d");
  auto mic = microphone("m");
  Fixture f({screen, mic});
  rec::RecordingSession::Parts parts;
  // "d"'s worker has ended after its answer; "m"'s takes what it is sent.
  auto [d_requests, d_taken] = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kWorkerQueueCapacity);
  auto [d_answers, d_answered] = tavmir_async::mpsc::channel<rec::WorkerResponse>(rec::kWorkerQueueCapacity);
  const tavmir::Error full =
      tavmir::Error::from(effempeg::EffempegError(AVERROR(ENOSPC))).context("Failed to encode video sample");
  ASSERT_TRUE(d_answers.try_send(rec::WorkerResponse{rec::WorkerResponse::Kind::WriteFailed, full}).ok());
  { auto ended = std::move(d_taken); }
  auto [m_requests, m_taken] = tavmir_async::mpsc::channel<rec::EncodeWorkerRequest>(rec::kSoundWorkerQueueCapacity);
  auto [m_answers, m_answered] = tavmir_async::mpsc::channel<rec::WorkerResponse>(1);
  parts.encoders.push_back(rec::EncodeWorkerHandle{{}, "d", d_requests, std::move(d_answered)});
  parts.encoders.push_back(rec::EncodeWorkerHandle{{}, "m", m_requests, std::move(m_answered)});
  parts.encoder_indices = {{"d", 0}, {"m", 1}};
  parts.media_ids = {{"d", "md"}, {"m", "mm"}};
  parts.frame_rates = {{"d", 60}, {"m", 1}};
  auto [tx, rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(4);
  f.handler.recording_session.emplace(std::move(parts), tx, f.handler.options.clock);
  f.sent->names();
  for (int i = 0; i < 5; ++i) {
    f.handler.handle_capture_packet(video(screen, 1 + i / 60.0));
    f.handler.handle_capture_packet(audio(mic, 1 + i / 100.0));
    f.handler.tell_source_failures();  // as the loop does after every event
  }
  std::vector<std::string> errors;
  for (const auto& name : f.sent->names()) {
    if (name.starts_with("Error(")) errors.push_back(name);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Error(d, Other(\"The file of the recording could not be written: the drive is full\"))"}));
  std::size_t sounds = 0;
  while (auto request = m_taken.try_recv()) {
    sounds += std::holds_alternative<rec::EncodeWorkerRequest::Audio>(request->value);
  }
  EXPECT_EQ(sounds, 5u);
  EXPECT_TRUE(f.handler.recording_session);
}

// The take's sound reaches its file up to the stop, however late its sound server hands it
// over: here the sound comes 0.3 s behind the pictures (a sound server under load, or a lane
// the loop had not read yet when it took the stop), so a stop finished at once would end the
// sound 0.3 s before the picture. A recording of real workers and files, on the test's clock,
// whose instants are the samples' stamps.
TEST(LocalCaptureHandler, AStopWaitsForTheSoundCapturedBeforeItToReachTheFile) {
  namespace fs = std::filesystem;
  auto& sink = tavmir_test_log::sink();
  tavmir_test_support::TempDir dir;
  auto screen = display("d");
  auto mic = microphone("m");
  Fixture f({screen, mic});
  f.handler.all_sources_ready = true;
  static auto* runtime = new tavmir_async::Runtime(tavmir_async::Runtime::current_thread());
  auto seconds_now = [&] { return std::chrono::duration<double>(f.now->time_since_epoch()).count(); };
  auto options_of = [&](const std::string& take) {
    LocalCaptureRecordingOptions options;
    options.context = {"p", "s", take};
    options.destination_ids = {{"d", "video-" + take}, {"m", "sound-" + take}};
    options.destination_paths = {{"video-" + take, dir / (take + ".mp4")}, {"sound-" + take, dir / (take + ".wav")}};
    return options;
  };
  // As the loop does: a queued request, then after every event the stop if it is due.
  auto take_request = [&] {
    auto request = f.handler.request_rx.try_recv();
    ASSERT_TRUE(request);
    runtime->block_on(f.handler.handle_local_request(std::move(*request)));
  };
  auto after_event = [&] {
    if (f.handler.stop_due()) runtime->block_on(f.handler.finish_stop());
  };
  auto media_updates = [&] {
    const auto names = f.sent->names();
    return std::count(names.begin(), names.end(), "MediaUpdates");
  };
  auto probed = [&](const fs::path& path) {
    return std::stod(tavmir_test_support::ffprobe(path, {"-show_entries", "format=duration", "-of", "csv=p=0"}));
  };
  // A picture every 100 ms as the clock goes (a screen that changes that often; fewer than
  // its encoder's queue holds, so that none is lost), and 20-ms blocks of sound once
  // `behind` has passed.
  double next_block = seconds_now();
  int step = 0;
  auto play_until = [&](double until, double behind) {
    for (; seconds_now() < until; f.advance(10ms)) {
      if (step++ % 10 == 0) {
        f.handler.handle_capture_packet(video(screen, seconds_now()));
        after_event();
      }
      for (; next_block + 0.02 <= seconds_now() - behind; next_block += 0.02) {
        auto block = tavmir_sample::make_memory_audio_sample(
            tavmir_sample::AudioSampleChannelLayout::Mono{}, 48000,
            Time{static_cast<int64_t>(std::llround(next_block * 1e9)), 1'000'000'000}, std::vector<float>(960, 0.25f));
        f.handler.handle_capture_packet(capture::CapturePacket{capture::CapturePacket::Audio{block, mic}});
        after_event();
      }
    }
  };

  // The recorded screen leaves pictures out while its encoder is behind.
  std::vector<std::string> followed;
  f.handler.hold_back = [&](const std::string& id, std::function<bool()> backlog) {
    followed.push_back(id);
    EXPECT_FALSE(backlog());
  };
  runtime->block_on(f.handler.handle_local_request(
      lc::LocalCaptureRequest{lc::LocalCaptureRequest::StartRecording{{"d", "m"}, options_of("one"), *f.now}}));
  ASSERT_TRUE(f.handler.recording_session);
  EXPECT_EQ(followed, std::vector<std::string>{"d"});
  const double began = seconds_now();
  play_until(began + 2.05, 0.3);
  const double stop = seconds_now();
  f.handler.handle_request(LocalCaptureMainMessage::StopRecording{});
  take_request();
  EXPECT_EQ(media_updates(), 0) << "0.3 s of sound is still to come";
  // A start meanwhile goes after the stop.
  f.handler.handle_request(LocalCaptureMainMessage::StartRecording{{"d", "m"}, options_of("two")});
  take_request();
  play_until(stop + 0.4, 0.3);
  EXPECT_EQ(media_updates(), 1);
  ASSERT_TRUE(f.handler.recording_session) << "the second take started after the first";
  // Both end at the stop: the sound's last block ends there, the picture's last frame (moved
  // on to the stop) lasts a 120th of a second in its file.
  const double sound = probed(dir / "one.wav");
  const double picture = probed(dir / "one.mp4");
  EXPECT_NEAR(sound, stop - began, 0.02 + 1e-6);
  EXPECT_NEAR(picture, stop - began + 1.0 / 120, 1.0 / 60);
  EXPECT_NEAR(sound, picture, 2.0 / 60);

  // A sound that never comes: the stop waits its limit, then ends the take without it.
  sink.take();
  f.handler.handle_request(LocalCaptureMainMessage::StopRecording{});
  take_request();
  f.advance(f.handler.options.stop_catch_up - 1ms);
  f.handler.check_source_packet_timeouts();
  after_event();
  EXPECT_EQ(media_updates(), 0);
  f.advance(1ms);
  after_event();
  EXPECT_EQ(media_updates(), 1);
  EXPECT_FALSE(f.handler.recording_session);
  bool told = false;
  for (const auto& l : sink.take("tavmir::service::services::local_capture")) {
    told = told || l.message == "The sound captured before the stop did not come within 2 s: the take ends without it";
  }
  EXPECT_TRUE(told);

  // A stop before the take's first block of sound has come: it waits for that sound too.
  const auto updates_before = media_updates();
  f.handler.handle_request(LocalCaptureMainMessage::StartRecording{{"d", "m"}, options_of("three")});
  take_request();
  ASSERT_TRUE(f.handler.recording_session);
  const double third_began = seconds_now();
  next_block = third_began;
  play_until(third_began + 0.2, 0.3);
  const double third_stop = seconds_now();
  f.handler.handle_request(LocalCaptureMainMessage::StopRecording{});
  take_request();
  after_event();
  EXPECT_EQ(media_updates(), updates_before) << "the sound of the take has not come yet";
  play_until(third_stop + 0.4, 0.3);
  EXPECT_EQ(media_updates(), updates_before + 1);
  EXPECT_NEAR(probed(dir / "three.wav"), third_stop - third_began, 0.02 + 1e-6);
}

}  // namespace local_capture_handler_test
