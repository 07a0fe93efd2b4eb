/*
 * Runs a capture session and records takes from it for the main process. run_with picks the
 * sources, plans their memory, starts the session and then loops over one select: packets go to
 * the previews and to the running take, requests and errors to the handler, and a one-second tick
 * drives the status and the watch on silent sources. Starts and stops are queued with their time
 * and awaited from that loop, so the handler's state belongs to one coroutine and has no lock. A
 * stop first lets the captured sound catch up, then finalizes the take and runs the starts that
 * waited for it.
 */
#include "service/services/local_capture/handler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "service/recording_errors.hpp"
#include "service/services/local_capture/let_in.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_capture/camera.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_log/repeats.hpp"
#include "tavmir_sample/sample.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir::service::services::local_capture {
namespace {

namespace capture = tavmir_capture::capture;
using record::Instant;
constexpr std::string_view kHandlerTarget = "tavmir::service::services::local_capture";

// Wraps each message as raw JSON in an IPC envelope. The two try methods leave a refusal to the
// caller, while send is awaited; the handler chooses between them by whether a message may be
// lost.
class IpcSink final : public MessageSink {
 public:
  explicit IpcSink(std::shared_ptr<ipc::client::IpcClient> client) : client_(std::move(client)) {}
  bool try_send(const LocalCaptureServiceMessage& message) override {
    ipc::IpcServiceMessage envelope = ipc::IpcServiceMessage::Payload{tavmir_serde::RawJson::of(message)};
    return client_->try_send(std::move(envelope));
  }
  // The delivery returned is kept by the handler beside the sample, whose buffer must stay held
  // until the delivery's read() turns true. A null result means that nothing went out and nothing
  // needs holding.
  std::shared_ptr<const ipc::client::Delivery> try_send_preview(const LocalCaptureServiceMessage& message) override {
    ipc::IpcServiceMessage envelope = ipc::IpcServiceMessage::Payload{tavmir_serde::RawJson::of(message)};
    return client_->try_send_tracked(std::move(envelope));
  }
  tavmir_async::Task<void> send(LocalCaptureServiceMessage message) override {
    // The sender is held by the task itself: the sink may go before the task runs.
    types::ServiceSender sender(client_);
    co_await sender.send_local_capture(std::move(message));
  }

 private:
  std::shared_ptr<ipc::client::IpcClient> client_;
};

// Times in the wrong order give 0, since a negative count cast to unsigned would become huge and
// make every interval look elapsed. Fractions are cut off: 33.3 ms gives 33.
std::uint64_t millis_between(Instant since, Instant now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Clamped at zero too: check_source_packet_timeouts can shift a packet's time past the present,
// and such a source must read as silent for 0 s.
std::chrono::nanoseconds since(Instant then, Instant now) {
  return now <= then ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(now - then);
}

float seconds_f32(std::chrono::nanoseconds d) { return static_cast<float>(static_cast<double>(d.count()) / 1e9); }

// The least time between two picture previews of one source. As millis_between cuts fractions, the
// figures sit just under whole frames: at 60 frames a second the second frame comes after 33.3 ms,
// read as 33, so a camera previews every second frame, and a screen every fourth (66.7 ms, read as
// 66). Sound previews never ask for an interval.
std::uint64_t preview_interval_ms(const tavmir_capture::SourceKind& kind) {
  switch (kind.tag) {
    case tavmir_capture::SourceKind::Tag::Camera:
      return 33;
    case tavmir_capture::SourceKind::Tag::Screen:
      return 66;
    case tavmir_capture::SourceKind::Tag::Microphone:
      return 0;
  }
  return 0;
}

// A lane's next event: a value, a count of lost values, or its end.
template <class T>
struct LaneEvent {
  // Set only when a value was delivered. Readers test closed, then lagged, and dereference this
  // only after both.
  std::optional<T> value;
  std::uint64_t lagged = 0;
  bool closed = false;
};

// Forwards to the channel's own receive operation and turns its two exceptions into a LaneEvent.
// Without it a reader that fell behind would have Lagged thrown out of the select, which would end
// the whole capture loop instead of costing a few packets.
template <class T>
class LaneOp {
 public:
  using result_type = LaneEvent<T>;
  explicit LaneOp(tavmir_async::broadcast::Receiver<T>& receiver) : inner_(receiver.recv_op()) {}
  bool try_now(tavmir_async::detail::Claim& core, int branch) { return inner_.try_now(core, branch); }
  void arm(const tavmir_async::detail::CorePtr& core, int branch, const tavmir_async::Executor* ex) {
    inner_.arm(core, branch, ex);
  }
  void disarm() { inner_.disarm(); }
  result_type take() {
    // Only Lagged and ChannelClosed are ordinary outcomes of a lane; any other exception still
    // leaves take().
    try {
      return {inner_.take(), 0, false};
    } catch (const tavmir_async::Lagged& lagged) {
      return {std::nullopt, lagged.missed(), false};
    } catch (const tavmir_async::ChannelClosed&) {
      return {std::nullopt, 0, true};
    }
  }

 private:
  tavmir_async::broadcast::detail::RecvOp<T> inner_;
};

// What a picture preview holds: its buffer's whole size, or its planes sent inline.
std::uint64_t preview_bytes(const tavmir_sample::VideoSamplePacket& packet) {
  if (const auto* shared = std::get_if<tavmir_sample::VideoSamplePacketData::Shared>(&packet.data.value)) {
    return shared->shared_ref.size;
  }
  // Inline planes are summed as they are: an unpadded 1920x1080 NV12 picture counts 2,073,600 +
  // 1,036,800 = 3,110,400 bytes.
  std::uint64_t bytes = 0;
  for (const auto& plane : std::get<tavmir_sample::VideoSamplePacketData::Owned>(packet.data.value).planes) {
    bytes += plane.data.size();
  }
  return bytes;
}

std::string sources_debug(const std::vector<LocalCaptureSourceSpecRequest>& sources) {
  return tavmir_serde::debug_string(sources);
}

struct PerKind {
  // Packets a lane may hold for one source of the kind; capture_options multiplies them by the
  // number of sources captured.
  std::uint64_t microphone, camera, screen;
};

// A lane holds what its sources deliver in a second at least (two with HighQuality), so that
// a reader held up that long loses nothing: a camera's or a screen's frames at 60 a second at
// most, and three seconds (four) of a microphone's 20-ms blocks, as a sound server may hand
// over two seconds at once and the blocks of such a burst come all together. Only what is
// unread stays in a lane.
PerKind per_source_capacity(const LocalCaptureQueueConfiguration& configuration) {
  if (configuration == LocalCaptureQueueConfiguration::HighQuality) return {200, 120, 120};
  return {150, 60, 60};
}

// Fills in only what the request chose; start_recording adds codec_memory and processors from the
// memory plan and the machine. Any encoder preference but Hardware gives false.
record::RecordingOptions recording_options(LocalCaptureRecordingOptions options) {
  record::RecordingOptions out;
  out.destination_ids = std::move(options.destination_ids);
  out.destination_paths = std::move(options.destination_paths);
  out.destination_cursor_tracking_paths = std::move(options.destination_cursor_tracking_paths);
  out.prefer_hardware_encoder = options.preferred_video_encoder == tavmir_store::VideoEncoderKind::Hardware;
  return out;
}

MediaUpdate media_update(record::MediaUpdate update) {
  return MediaUpdate{std::move(update.source_id), std::move(update.media_id), update.offset, update.duration,
                     std::move(update.failure)};
}

// A start that records nothing is said to the main process at once, as an error of no
// source: it would otherwise wait for a Recording status that never comes, and keep the
// take it made for it as if it were recording.
tavmir_async::Task<void> report_refused_start(std::shared_ptr<MessageSink> service, std::string reason) {
  LocalCaptureServiceMessage report =
      LocalCaptureServiceMessage::ErrorPacket{std::nullopt, LocalCaptureError::Other{std::move(reason)}};
  co_await service->send(std::move(report));
}

// A message that must not be lost to a full queue, sent once there is room.
tavmir_async::Task<void> send_when_room(std::shared_ptr<MessageSink> service, LocalCaptureServiceMessage message) {
  // This runs as a detached task that nobody awaits, so a failure has to be caught and logged here
  // or it would go unseen.
  try {
    co_await service->send(std::move(message));
  } catch (const std::exception&) {
    tavmir_log::error(kHandlerTarget, "Failed to send local capture error packet to main thread: {}",
                      tavmir::Error::from_current().alternate_form());
  }
}

std::vector<MediaUpdate> media_updates(std::vector<record::MediaUpdate> updates) {
  std::vector<MediaUpdate> out;
  out.reserve(updates.size());
  for (auto& update : updates) out.push_back(media_update(std::move(update)));
  return out;
}

}  // namespace

// The fallback for a sink that cannot track reading. The delivery is marked read at once, so the
// handler's limits on unread previews never hold such a sink back; a refused message gives null,
// as in IpcSink's contract with the handler.
std::shared_ptr<const ipc::client::Delivery> MessageSink::try_send_preview(const LocalCaptureServiceMessage& message) {
  if (!try_send(message)) return nullptr;
  auto delivery = std::make_shared<ipc::client::Delivery>();
  delivery->mark_read();
  return delivery;
}

std::shared_ptr<MessageSink> ipc_sink(std::shared_ptr<ipc::client::IpcClient> client) {
  return std::make_shared<IpcSink>(std::move(client));
}

// Used for the session's first screens, for those left out for memory and for a screen captured
// again later, so that all three get the same settings. A configuration of another kind, or none,
// leaves the region at its default. The frame rate limit of 60 is the one that the lane sizes in
// per_source_capacity count on.
capture::ScreenCaptureConfig screen_capture_config(const SelectedCaptureSource& entry, const LocalCaptureArgs& args,
                                                  tavmir_execution_scope::ExecutionScope scope) {
  const bool orvandel = scope == tavmir_execution_scope::ExecutionScope::Orvandel;
  capture::ScreenCaptureConfig screen;
  screen.source = entry.source;
  if (entry.configuration) {
    if (auto* s = std::get_if<LocalCaptureSourceConfiguration::Screen>(&entry.configuration->value)) {
      screen.region = s->region;
    }
  }
  screen.max_frame_rate = 60;
  screen.capture_cursor = args.preserve_original_cursor;
  screen.flag = !orvandel;
  screen.legacy_capture = orvandel;
  return screen;
}

// Sorts the authorized sources that fit in memory into cameras, microphones and screens, then
// sizes the lanes and frame budgets from what was kept. The counts must be taken after that loop,
// as a source skipped in it needs no room in a lane.
capture::CaptureOptions capture_options(const std::vector<SelectedCaptureSource>& selected,
                                        const LocalCaptureArgs& args, tavmir_execution_scope::ExecutionScope scope,
                                        const tavmir_machine::Machine& machine) {
  capture::CaptureOptions options;
  options.pool_delay_ms = 100;
  options.video_formats = {tavmir_sample::VideoSampleFormat::NV12, tavmir_sample::VideoSampleFormat::BGRA,
                           tavmir_sample::VideoSampleFormat::RGBA};
  // Made from the same sources, arguments and reading of the machine as the plan in
  // LocalCaptureHandler::plan_memory, so that the sources skipped here are those the handler has
  // marked as left out. Pass handler.machine, not a fresh reading, to keep the two in step.
  const MemoryPlan plan = memory_plan(selected, args, machine);
  for (const auto& entry : selected) {
    if (!entry.authorized) {
      tavmir_log::warn(kHandlerTarget, "Source not authorized, skipping it: {}", entry.source->id());
      continue;
    }
    // Its fewest frames do not fit: the handler tells why. A screen's cursor is followed all
    // the same, for a take that captures it again.
    if (std::any_of(plan.left_out.begin(), plan.left_out.end(),
                    [&](const MemoryPlan::LeftOut& out) { return out.id == entry.source->id(); })) {
      if (entry.source->kind().tag == tavmir_capture::SourceKind::Tag::Screen) {
        options.screens_left_out.push_back(screen_capture_config(entry, args, scope));
      }
      continue;
    }
    const auto kind = entry.source->kind();
    switch (kind.tag) {
      case tavmir_capture::SourceKind::Tag::Camera:
        options.cameras.push_back(camera_capture_config(entry));
        break;
      case tavmir_capture::SourceKind::Tag::Microphone:
        options.microphones.push_back(capture::MicrophoneCaptureConfig{entry.source, false});
        break;
      case tavmir_capture::SourceKind::Tag::Screen:
        options.screens.push_back(screen_capture_config(entry, args, scope));
        break;
    }
  }
  const PerKind per = per_source_capacity(args.queue_configuration);
  // A lane without a source still gets one source's share, because a missing microphone or camera
  // may be captured later in the same session. With the standard queue, two microphones give 150 *
  // 2 = 300 places, and none gives 150 * 1 = 150.
  auto times = [](std::uint64_t figure, std::size_t count) { return figure * std::max<std::uint64_t>(count, 1); };
  options.high_priority_capacity = times(per.microphone, options.microphones.size());
  options.normal_priority_capacity = times(per.camera, options.cameras.size());
  options.low_priority_capacity = times(per.screen, options.screens.size());
  const Budget budget = per_source_budget(args.queue_configuration);
  options.screen_budget_bytes = budget.screen;
  options.camera_budget_bytes = budget.camera;
  options.screen_budget_frames = kBudgetFrames;
  options.camera_budget_frames = kBudgetFrames;
  options.session_budget_bytes = plan.session_budget_bytes;
  options.minimum_budget_frames = plan.minimum_frames;
  // With no memory limit known there is no size to name, and the note stays at its default.
  if (machine.memory.limit() > 0) options.session_budget_note = memory_words(machine.memory);
  return options;
}

LocalCaptureHandler::LocalCaptureHandler(LocalCaptureArgs args_in, std::shared_ptr<MessageSink> service_in,
                                         HandlerOptions options_in)
    : args(std::move(args_in)),
      service(std::move(service_in)),
      options(std::move(options_in)),
      lag_repeats(tavmir_log::RepeatLimiter::kInterval, options.clock),
      started_at(options.clock()),
      request_tx(tavmir_async::mpsc::channel<LocalCaptureRequest>(1024).first),
      request_rx(tavmir_async::mpsc::channel<LocalCaptureRequest>(1).second),
      media_updates_tx(tavmir_async::mpsc::channel<record::MediaUpdate>(1).first),
      media_updates_rx(tavmir_async::mpsc::channel<record::MediaUpdate>(1).second) {
  // Both ends must come from one channel() call, or what is sent never reaches the receiver. The
  // initializers above take their ends from different calls only to give the members a value, and
  // these assignments replace them with matching pairs of 1024 places.
  auto [rtx, rrx] = tavmir_async::mpsc::channel<LocalCaptureRequest>(1024);
  request_tx = std::move(rtx);
  request_rx = std::move(rrx);
  auto [mtx, mrx] = tavmir_async::mpsc::channel<record::MediaUpdate>(1024);
  media_updates_tx = std::move(mtx);
  media_updates_rx = std::move(mrx);
}

// Only stores the loss; handle_capture_packet reports it at the next packet of each source in the
// lane, when the length of the hole can be measured. A newer loss replaces an older one and starts
// with nobody told, so each source can report it once.
void LocalCaptureHandler::note_lag(const std::string& lane, std::uint64_t count) {
  pending_lags[lane] = PendingLag{count, {}};
}

// Takes one packet through loss reporting, readiness, the watch's time stamp, the preview and the
// running take, in that order. The preview may be skipped for rate or room, but the take is
// offered every packet that gets past the memory check at the top.
void LocalCaptureHandler::handle_capture_packet(capture::CapturePacket packet) {
  const tavmir_capture::SharedSource source =
      std::visit([](const auto& p) -> const tavmir_capture::SharedSource& { return p.source; }, packet.value);
  const std::string id = source->id();
  // One still in a lane when the memory left its source out: nothing of it is held.
  if (left_out_for_memory.contains(id)) return;
  {
    // The packet's span in media time, kept so that a later hole can be measured. Sound lasts
    // samples / rate: 960 samples at 48,000 Hz are 960 * 1,000,000,000 / 48,000 = 20,000,000 ns,
    // or 20 ms. A rate of zero would divide by zero, so that block ends where it starts, as a
    // picture does.
    tavmir_time::Time start;
    tavmir_time::Time end;
    if (auto* audio = std::get_if<capture::CapturePacket::Audio>(&packet.value)) {
      start = audio->sample->time();
      end = audio->sample->sample_rate() == 0
                ? start
                : start.checked_add_duration(tavmir_time::Duration::from(std::chrono::nanoseconds(
                      static_cast<std::int64_t>(audio->sample->samples() * 1'000'000'000 / audio->sample->sample_rate()))));
    } else {
      start = end = std::get<capture::CapturePacket::Video>(packet.value).sample->time();
    }
    const auto kind = source->kind().tag;
    const std::string lane = kind == tavmir_capture::SourceKind::Tag::Microphone ? "high-priority"
                             : kind == tavmir_capture::SourceKind::Tag::Camera   ? "normal-priority"
                                                                                 : "low-priority";
    // The lane names must match those run_with passes to note_lag, or a loss is never told.
    // Inserting into told makes each source of the lane speak once per loss, as each has a hole of
    // its own.
    auto pending = pending_lags.find(lane);
    if (pending != pending_lags.end() && pending->second.told.insert(id).second) {
      auto before = last_packet_end.find(id);
      // The hole runs from the end of the last packet to the start of this one: at a timescale of
      // 48,000, a start 4,800 units after that end is 0.1 s. Values of different timescales cannot
      // be subtracted, so they give 0, as does a source without an earlier packet.
      const double hole = before == last_packet_end.end() || start.timescale != before->second.timescale
                              ? 0.0
                              : static_cast<double>(start.value - before->second.value) /
                                    static_cast<double>(start.timescale);
      if (auto left_out = lag_repeats.admit(lane + " " + id)) {
        tavmir_log::warn(kHandlerTarget, "Lagged {} packets from {} capture: a hole of {:.3f} s in {}{}",
                         pending->second.count, lane, std::max(hole, 0.0), id,
                         tavmir_log::RepeatLimiter::suffix(*left_out));
      }
    }
    // Stored for every packet, not only after a loss, since the hole is measured from the last
    // packet that came before it.
    last_packet_end[id] = end;
  }
  // Once at the first packet, and again at the first one of a source captured again.
  if (ready_sources.insert(id).second) {
    if (!service->try_send(LocalCaptureServiceMessage::SourceReady{id})) {
      tavmir_log::error(kHandlerTarget, "Failed to send source ready message to main thread");
    }
  }
  if (!all_sources_ready) check_ready();
  const Instant now = options.clock();
  // The sign of life that check_source_packet_timeouts goes by. It is set before the preview is
  // decided, so a frame that gives no preview still counts.
  last_packet_at[id] = now;
  // The latest previews sent stay held, so that a main process that reads them late still
  // finds their buffers (the pool hands one out again only its delay after it came back);
  // none goes unheld before the main process has read it.
  auto& held = held_previews[id];
  if (auto* audio = std::get_if<capture::CapturePacket::Audio>(&packet.value)) {
    // With kHeldSoundPreviews held and the oldest still unread, this block's preview is given up,
    // because letting go of that oldest buffer could have it refilled while the main process reads
    // it. The take below still gets the block.
    if (held.size() < kHeldSoundPreviews || held.front().delivery->read()) {
      LocalCaptureServiceMessage message = LocalCaptureServiceMessage::PreviewAudioPacket{
          id, tavmir_sample::AudioSamplePacket::from_sample(*audio->sample)};
      if (auto delivery = service->try_send_preview(message)) {
        held.push_back({audio->sample, std::move(delivery), 0});
        // Above kHeldPreviews only previews already read are let go, oldest first. The larger
        // bound is passed only after the test above found the front one read, so no unread buffer
        // is released here either.
        while (held.size() > kHeldPreviews && (held.size() > kHeldSoundPreviews || held.front().delivery->read())) {
          held.pop_front();
        }
      }
    }
    // The sample is moved only now, after the preview was built from it and its handle was put
    // among the held ones.
    if (recording_session) recording_session->process_audio_sample(id, std::move(audio->sample));
    return;
  }
  auto& video = std::get<capture::CapturePacket::Video>(packet.value);
  const std::uint64_t interval = preview_interval_ms(source->kind());
  auto last = last_preview_at.find(id);
  // One held back goes with the next frame, not the next interval's.
  if (last == last_preview_at.end() || millis_between(last->second, now) >= interval) {
    tavmir_sample::VideoSamplePacket packet_out = tavmir_sample::VideoSamplePacket::from_sample(*video.sample);
    const std::uint64_t bytes = preview_bytes(packet_out);
    // The previews not read yet stay held: this one goes only if it fits beside them.
    std::size_t unread = 0;
    // What counts is the memory the main process may still be reading; a preview already read can
    // be let go at once and takes no room from this one.
    std::uint64_t unread_bytes = 0;
    for (const auto& h : held) {
      if (h.delivery->read()) continue;
      ++unread;
      unread_bytes += h.bytes;
    }
    // Short of memory, a source has its fewest frames to itself, one of them the preview's.
    const std::size_t most = memory.short_of_memory ? std::size_t{kHeldByPreview} : kHeldPreviews;
    // With nothing unread the picture goes whatever its size, or one larger than kHeldPreviewBytes
    // would never be shown. Otherwise it must fit: two unread previews of 3 MB and a new one of 3
    // MB need a bound of at least 9 MB.
    if (unread < most && (unread == 0 || unread_bytes + bytes <= kHeldPreviewBytes)) {
      // Set before the send is tried, so a refused preview waits for the next interval instead of
      // being built again for each frame. One held back by the test above does not get here and
      // may go with the next frame.
      last_preview_at[id] = now;
      LocalCaptureServiceMessage message = LocalCaptureServiceMessage::PreviewVideoPacket{id, std::move(packet_out)};
      if (auto delivery = service->try_send_preview(message)) {
        held.push_back({video.sample, std::move(delivery), bytes});
        std::uint64_t held_bytes = 0;
        for (const auto& h : held) held_bytes += h.bytes;
        // Trims from the oldest and stops at the first unread one, even while a bound is exceeded.
        // The newest stays in any case, as the last one left is never removed.
        while (held.size() > 1 && (held.size() > most || held_bytes > kHeldPreviewBytes) &&
               held.front().delivery->read()) {
          held_bytes -= held.front().bytes;
          held.pop_front();
        }
      }
    }
  }
  if (recording_session) recording_session->process_video_sample(id, std::move(video.sample));
}

// Starts and stops have to be awaited, which this plain function cannot do, so they are stamped
// with the present time and queued for handle_local_request. The stamp lets a start's timeout and
// a take's end count from when the request was read here, not from when the queue got to it. Pause
// and resume act on the session at once and are answered with a status, even when there was no
// take to change.
void LocalCaptureHandler::handle_request(LocalCaptureMainMessage message) {
  if (auto* start = std::get_if<LocalCaptureMainMessage::StartRecording>(&message.value)) {
    LocalCaptureRequest request{LocalCaptureRequest::StartRecording{std::move(start->_0), std::move(start->_1),
                                                                    options.clock()}};
    auto sent = request_tx.try_send(std::move(request));
    if (sent.is_full()) {
      tavmir_log::error(kHandlerTarget, "Local capture request channel is full, skipping start recording request");
    } else if (sent.is_closed()) {
      // A full queue costs one request and is logged; a closed one can take no request again, so
      // this throws and leaves the loop of run_with.
      throw tavmir::Error("Local capture request channel closed");
    }
    return;
  }
  if (std::holds_alternative<LocalCaptureMainMessage::StopRecording>(message.value)) {
    auto sent = request_tx.try_send(LocalCaptureRequest{LocalCaptureRequest::StopRecording{options.clock()}});
    if (sent.is_full()) {
      tavmir_log::error(kHandlerTarget, "Local capture request channel is full, skipping stop recording request");
    } else if (sent.is_closed()) {
      throw tavmir::Error("Local capture request channel closed");
    }
    return;
  }
  if (std::holds_alternative<LocalCaptureMainMessage::PauseRecording>(message.value)) {
    if (recording_session) {
      recording_session->pause();
    } else {
      tavmir_log::warn(kHandlerTarget, "Requested to pause recording, but no recording session is active");
    }
  } else {
    // Whatever is not a start, a stop or a pause is taken as a resume, so a new kind of message
    // needs a branch of its own before this one.
    if (recording_session) {
      recording_session->resume();
    } else {
      tavmir_log::warn(kHandlerTarget, "Requested to resume recording, but no recording session is active");
    }
  }
  send_status_update();
}

// An update is sent under recording_context, which belongs to the running take, so one that comes
// without a take has nothing to go under and is dropped. The updates of a finished take come from
// finalize in finish_stop instead.
void LocalCaptureHandler::handle_media_updates(record::MediaUpdate update) {
  if (!recording_session) {
    tavmir_log::warn(kHandlerTarget, "Media updates received, but no recording session is active");
    return;
  }
  LocalCaptureServiceMessage message =
      LocalCaptureServiceMessage::MediaUpdates{recording_context, {media_update(std::move(update))}};
  if (!service->try_send(message)) {
    tavmir_log::error(kHandlerTarget,
                      "Failed to send media updates to main thread, trying to reschedule it asynchronously");
    // Nothing may be lost: a task waits for room.
    auto sink = service;
    // The sink and the message are parameters and not captures: parameters are moved into the
    // coroutine's frame, while captures would live in the lambda object, which is gone once this
    // statement ends. As the task waits for room on its own, later updates may overtake this one.
    tavmir_async::spawn([](std::shared_ptr<MessageSink> sink, LocalCaptureServiceMessage message) -> tavmir_async::Task<void> {
      try {
        co_await sink->send(std::move(message));
      } catch (const std::exception&) {
        tavmir_log::error(kHandlerTarget, "Failed to send media updates to main thread: {}",
                          tavmir::Error::from_current().alternate_form());
      }
    }(std::move(sink), std::move(message))).detach();
  }
}

// The session decides first: while one exists the answer is Paused or Recording, also during the
// wait for the last sound after a stop. Only without one does readiness matter, giving Ready or
// Initializing.
LocalCaptureStatus LocalCaptureHandler::status() const {
  if (!recording_session) {
    if (all_sources_ready) return LocalCaptureStatus::Ready{};
    return LocalCaptureStatus::Initializing{};
  }
  const double time = recording_session->recorded_duration();
  if (recording_session->paused()) return LocalCaptureStatus::Paused{time};
  return LocalCaptureStatus::Recording{time};
}

void LocalCaptureHandler::send_status_update() {
  LocalCaptureStatus current = status();
  if (!service->try_send(LocalCaptureServiceMessage::StatusUpdate{current})) {
    tavmir_log::warn(kHandlerTarget, "Failed to send local capture status update to main thread");
  }
  const Instant now = options.clock();
  // The message above goes out at every call; only the log line is spaced, with more than 3 s
  // between two.
  if (last_lag_report_at && since(*last_lag_report_at, now) <= std::chrono::seconds(3)) return;
  const double share =
      total_packets == 0 ? 0.0 : static_cast<double>(lagged_packets) / static_cast<double>(total_packets) * 100.0;
  tavmir_log::info(kHandlerTarget, "Local capture status: {}, lagged packets: {:.2f}% (lagged: {}, total: {})",
                   tavmir_serde::debug_string(current), share, lagged_packets, total_packets);
  last_lag_report_at = now;
}

// Ready once each requested source has either delivered a packet or ended, with at least one that
// delivered. A microphone that sends and a camera that is missing make a ready session; if all of
// them ended, it stays initializing. The flag is never taken back, so a source captured again
// later does not delay a start.
void LocalCaptureHandler::check_ready() {
  if (all_sources_ready || ready_sources.empty()) return;
  const bool complete = std::all_of(args.sources.begin(), args.sources.end(), [&](const auto& spec) {
    return ready_sources.contains(spec.source) || ended_sources.contains(spec.source);
  });
  if (complete) {
    tavmir_log::info(kHandlerTarget, "All sources are ready!");
    all_sources_ready = true;
    send_status_update();
  }
}

void LocalCaptureHandler::send_error_packet(const capture::CaptureErrorPacket& event) {
  // The error's own text and causes: what the page shows of it.
  std::string text;
  // An event without an error is still sent, with an empty text, since it may be the one that says
  // its source has ended.
  if (event.error) {
    text = event.error->kind() == capture::CaptureError::Kind::SCKTimeout ? event.error->debug_text()
                                                                          : event.error->error().alternate_form();
  }
  std::optional<std::string> source;
  if (event.source) source = event.source->id();
  if (!service->try_send(LocalCaptureServiceMessage::ErrorPacket{source, LocalCaptureError::Other{std::move(text)}})) {
    tavmir_log::error(kHandlerTarget, "Failed to send local capture error packet to main thread");
  }
  // A source already marked is passed over, or a second event would move its listing mark and put
  // off its return. check_ready follows because this source may have been the last one waited for.
  if (event.ended && source && !ended_sources.contains(*source)) {
    tavmir_log::warn(kHandlerTarget, "The capture of source {} has ended; the other sources go on", *source);
    note_ended(*source);
    check_ready();
  }
}

// The pass number tells capture_returned_sources which lists were begun after the end, so the two
// entries are always written together. Without a pass counter the mark is 0.
void LocalCaptureHandler::note_ended(const std::string& id) {
  ended_sources.insert(id);
  ended_at_pass[id] = listing_passes ? listing_passes() : 0;
}

// Both sides of the resolution must be above zero to be passed on: 1280x0 leaves it unset, which
// also keeps the casts to unsigned within range. The frame rate is taken from the configuration
// either way.
capture::CameraCaptureConfig camera_capture_config(const SelectedCaptureSource& entry) {
  capture::CameraCaptureConfig camera{entry.source, std::nullopt, std::nullopt};
  if (entry.configuration) {
    if (auto* c = std::get_if<LocalCaptureSourceConfiguration::Camera>(&entry.configuration->value)) {
      if (c->resolution.first > 0 && c->resolution.second > 0) {
        camera.resolution = capture::CameraResolution{static_cast<uint32_t>(c->resolution.first),
                                                      static_cast<uint32_t>(c->resolution.second)};
      }
      camera.framerate = c->framerate;
    }
  }
  return camera;
}

// Looks for ended sources that are listed again and restarts their capture. With `fresh`, a list
// made just now is used and passes are not compared; without it the source manager's list is used,
// which needs both listing callbacks. Only microphones and cameras come back here: a screen left
// out for memory returns through plan_memory.
void LocalCaptureHandler::capture_returned_sources(const std::vector<tavmir_capture::SourceEntry>* fresh) {
  if (ended_sources.empty() || !capture_again || (!fresh && (!listed_sources || !listing_passes))) return;
  const std::uint64_t passes = listing_passes ? listing_passes() : 0;
  std::optional<std::vector<tavmir_capture::SourceEntry>> listed;
  if (fresh) listed = *fresh;
  for (auto it = ended_sources.begin(); it != ended_sources.end();) {
    const std::string id = *it;
    // Left out for memory: planned again at the next take's start, listed or not.
    if (left_out_for_memory.contains(id)) {
      ++it;
      continue;
    }
    // A list begun before the end may still show it; a take that records it keeps its end.
    const auto ended_at = ended_at_pass.find(id);
    // Two passes must complete after the end. If the source ended at pass 5, pass 6 may have
    // looked before the end, while pass 7 began after it, so the list counts from 5 + 2 = 7 on. A
    // list given by the caller was made after the end and skips this test.
    if ((!fresh && ended_at != ended_at_pass.end() && passes < ended_at->second + 2) ||
        (recording_session && recording_session->records(id))) {
      ++it;
      continue;
    }
    // Fetched at most once in a call, and only when a source has got past the checks above.
    if (!listed) listed = listed_sources();
    auto held = std::find_if(selected_sources.begin(), selected_sources.end(),
                             [&](const SelectedCaptureSource& s) { return s.source->id() == id; });
    // The source as it was captured before, to compare with what is listed now. It is null for one
    // that was missing when the session began, and then the id and the kind of source are enough.
    const tavmir_capture::CaptureSource* was = held != selected_sources.end() ? held->source.get() : nullptr;
    const auto entry = std::find_if(listed->begin(), listed->end(), [&](const tavmir_capture::SourceEntry& e) {
      if (e.source->id() != id || e.status != tavmir_capture::SourceStatus::Connected || !e.authorized) return false;
      const auto kind = e.source->kind();
      if (was != nullptr && !(was->kind() == kind)) return false;
      if (kind.tag == tavmir_capture::SourceKind::Tag::Microphone) return true;
      // Another camera on the same node (a machine without by-id links) is not this one.
      return kind.tag == tavmir_capture::SourceKind::Tag::Camera &&
             (was == nullptr || tavmir_capture::same_device(kind, id, e.source->name(), was->name()));
    });
    const auto failed = failed_listing.find(id);
    // A listed source whose restart has failed is not tried again until the list holds a different
    // source under the same id; otherwise each tick would repeat the same failure.
    if (entry == listed->end() || (failed != failed_listing.end() && failed->second == entry->source)) {
      ++it;
      continue;
    }
    std::optional<LocalCaptureSourceConfiguration> configuration;
    // The request's configuration is looked up again by id, so a camera returns with the
    // resolution and frame rate asked for at first.
    for (const auto& spec : args.sources) {
      if (spec.source == id) configuration = spec.configuration;
    }
    SelectedCaptureSource selected{entry->source, entry->status, entry->authorized, std::move(configuration)};
    tavmir_log::info(kHandlerTarget, "Source {} is listed again: capturing it again", id);
    try {
      capture_again(selected);
    } catch (const std::exception&) {
      tavmir_log::error(kHandlerTarget, "Could not capture source {} again: {}", id,
                        tavmir::Error::from_current().alternate_form());
      // Marked with the present pass, so two more passes must go by before the next attempt, on
      // top of the check against failed_listing.
      ended_at_pass[id] = passes;
      failed_listing[id] = entry->source;
      ++it;
      continue;
    }
    failed_listing.erase(id);
    // The stored entry is replaced because start_recording, the memory plan and the watch all take
    // the source from selected_sources and must get the new one.
    if (held != selected_sources.end()) {
      *held = std::move(selected);
    } else {
      selected_sources.push_back(std::move(selected));
    }
    // Watched from now on, as a source that has just started.
    ready_sources.erase(id);
    // With an entry here the source is held to the 3 s of a ready one. Without it the 10 s counted
    // from started_at would apply, and those may be long over.
    last_packet_at[id] = options.clock();
    ended_at_pass.erase(id);
    it = ended_sources.erase(it);
  }
}

// Turns each failed file of the take into an error packet for its source. The text must begin with
// kRecordingFileFailed, as recording_file_failure recognises such an error by that prefix.
// run_with calls this after every event, so the user hears of it while the other sources record
// on.
void LocalCaptureHandler::tell_source_failures() {
  if (!recording_session) return;
  for (record::SourceFailure& failure : recording_session->take_failures()) {
    std::string text = recording_file_failure_text(record::failure_reason(failure.error));
    LocalCaptureServiceMessage packet =
        LocalCaptureServiceMessage::ErrorPacket{failure.source_id, LocalCaptureError::Other{std::move(text)}};
    // Told once: a full queue has it sent as soon as there is room.
    if (!service->try_send(packet)) tavmir_async::spawn(send_when_room(service, std::move(packet))).detach();
  }
}

// Tells the main process of sources that have gone silent: more than 3 s after the last packet, or
// more than 10 s after the start for one that never sent any. It relies on being called about once
// a second, as a longer gap between two calls is taken as a hold-up of the handler itself.
void LocalCaptureHandler::check_source_packet_timeouts() {
  const Instant now = options.clock();
  // Looks come every second. After a hold-up of the handler its sources' packets are still
  // queued unread: each source gets back the time it had, rather than an error for our stall.
  if (last_watch_at && since(*last_watch_at, now) > std::chrono::seconds(3)) {
    // If the last look was at 10 s and this one is at 15 s, all times move on by 5 s: a packet of
    // 9 s then counts as one of 14 s, silent for 1 s as before. One that came at 11 s moves to 16
    // s, past the present, which since() reads as zero.
    const auto held = now - *last_watch_at;
    tavmir_log::warn(kHandlerTarget, "Local capture handler was held up for {} seconds, not counting it against its sources",
                     seconds_f32(std::chrono::duration_cast<std::chrono::nanoseconds>(held)));
    for (auto& [id, at] : last_packet_at) at += held;
    started_at += held;
    last_watch_at = now;
    return;
  }
  last_watch_at = now;
  for (const auto& entry : selected_sources) {
    const std::string& id = entry.source->id();
    // It has said why it ended: nothing to watch.
    if (ended_sources.contains(id)) continue;
    auto last = last_packet_at.find(id);
    if (last != last_packet_at.end()) {
      // Outside a take that records it, a source whose frames hold its budget (a take's files
      // being finished) is capturing; within one, a picture left out is a picture lost, and
      // a source that keeps none is as silent as one that sends none.
      const bool recorded = recording_session && !recording_session->stopped() && recording_session->records(id);
      bool leaving_out = false;
      // The count of pictures left out only matters by its change: a figure other than the one
      // seen at the last look means that frames still come but find no room. Outside a take that
      // refreshes the time stamp; within one the stamp stays, so the silence goes on growing.
      if (pictures_left_out) {
        const std::uint64_t left_out = pictures_left_out(id);
        auto& seen = left_out_seen[id];
        leaving_out = left_out != seen;
        seen = left_out;
        if (leaving_out && !recorded) last->second = now;
      }
      const auto silent = since(last->second, now);
      if (silent > std::chrono::seconds(3)) {
        tavmir_log::error(kHandlerTarget, "ready source {} did not send any packet for {} seconds", id,
                          seconds_f32(silent));
        // The result is ignored because the time stamp is not touched: while the silence lasts,
        // the next look sends the same error again.
        service->try_send(LocalCaptureServiceMessage::ErrorPacket{id, LocalCaptureError::ReadySourcePacketTimeout{}});
        // Its pictures do not fit in the memory the program is given: the user is told why.
        if (recorded && leaving_out && memory.short_of_memory && told_short_of_memory.insert(id).second) {
          const std::string what = (entry.source->kind().tag == tavmir_capture::SourceKind::Tag::Camera ? "camera "
                                                                                                         : "screen ") +
                                   entry.source->name();
          std::string text = std::string(tavmir_capture::capture::kLeavingOutPictures) + what +
                             ": none of them has been recorded for 3 s. " + memory_words(machine.memory);
          tavmir_log::warn(kHandlerTarget, "{}", text);
          LocalCaptureServiceMessage packet =
              LocalCaptureServiceMessage::ErrorPacket{id, LocalCaptureError::Other{std::move(text)}};
          if (!service->try_send(packet)) tavmir_async::spawn(send_when_room(service, std::move(packet))).detach();
        }
      }
    } else {
      // Counted from started_at, which run_with sets just before the capture starts, so the time
      // spent on opening the session is not held against the source.
      const auto silent = since(started_at, now);
      if (silent > std::chrono::seconds(10)) {
        tavmir_log::error(kHandlerTarget, "initializing source {} did not send any packet for {} seconds", id,
                          seconds_f32(silent));
        service->try_send(
            LocalCaptureServiceMessage::ErrorPacket{id, LocalCaptureError::InitializationSourceTimeout{}});
      }
    }
  }
}

// Returns the sources in the order of `ids`. The first unknown id throws, so no partial list comes
// back; start_recording turns that into a refused start.
std::vector<tavmir_capture::SharedSource> LocalCaptureHandler::find_source(const std::vector<std::string>& ids) const {
  std::vector<tavmir_capture::SharedSource> found;
  for (const auto& id : ids) {
    auto it = std::find_if(selected_sources.begin(), selected_sources.end(),
                           [&](const auto& entry) { return entry.source->id() == id; });
    if (it == selected_sources.end()) throw tavmir::Error("Source not found: " + id);
    found.push_back(it->source);
  }
  return found;
}

// Runs one queued start or stop to its end while the loop of run_with waits. A start that comes
// while a stop is catching up is put aside and begun by finish_stop, or refused if another stop
// comes first.
tavmir_async::Task<void> LocalCaptureHandler::handle_local_request(LocalCaptureRequest request) {
  // Named values only around co_await: GCC 12 mishandles temporaries there.
  if (auto* stop = std::get_if<LocalCaptureRequest::StopRecording>(&request.value)) {
    LocalCaptureRequest::StopRecording named = *stop;
    co_await stop_recording(named);
  } else {
    LocalCaptureRequest::StartRecording start = std::move(std::get<LocalCaptureRequest::StartRecording>(request.value));
    // Such a start was counted when start_recording put it back in the queue, and leaves the count
    // here. The queue keeps its order, so the starts that a stop has refused come out before any
    // that began waiting later; that is why ended_starts can be a bare number.
    if (request.waiting) {
      --waiting_starts;
      // A stop came while it waited, and has told it as refused.
      if (ended_starts > 0) {
        --ended_starts;
        co_return;
      }
    }
    if (stopping_since) {
      // After the stop under way: the take it ends is still being finished.
      starts_after_stop.push_back(std::move(start));
    } else {
      co_await start_recording(std::move(start));
    }
  }
}

// Begins a take or tells the main process why not. Until the sources are ready it puts the request
// back in the queue and tries again later. Then it brings back the sources that have returned,
// plans the memory, leaves out those that have ended and starts the session with the rest. Members
// that describe the take change only once the session has started.
tavmir_async::Task<void> LocalCaptureHandler::start_recording(LocalCaptureRequest::StartRecording request) {
  if (!all_sources_ready) {
    // requested_at travels with the request through every retry, so the timeout counts from the
    // first asking and not from the latest attempt.
    if (since(request.requested_at, options.clock()) < options.start_timeout) {
      tavmir_log::warn(kHandlerTarget, "Cannot start recording session, status is not ready. Trying to delay it...");
      co_await tavmir_async::sleep(options.start_retry);
      LocalCaptureRequest again;
      again.value = std::move(request);
      again.waiting = true;
      // Counted before the request enters the queue, so that a stop handled from now on finds it
      // and refuses it.
      ++waiting_starts;
      co_await request_tx.send(std::move(again));
    } else {
      std::string refused = "Cannot start recording session, status is not ready. Timeout reached";
      tavmir_log::error(kHandlerTarget, "{}", refused);
      co_await report_refused_start(service, std::move(refused));
    }
    co_return;
  }
  if (recording_session) {
    // Replacing it would drop its media unfinished.
    std::string refused = "Requested to start recording, but a recording session is already active";
    tavmir_log::warn(kHandlerTarget, "{}", refused);
    co_await report_refused_start(service, std::move(refused));
    co_return;
  }
  tavmir_log::info(kHandlerTarget, "Starting recording session");
  // A microphone or a camera plugged back since is in this take, even one the source manager
  // has not listed again yet.
  const bool wants_ended = std::any_of(request.sources.begin(), request.sources.end(),
                                       [&](const std::string& id) { return ended_sources.contains(id); });
  // Listing the devices takes a blocking call, so it is done only when a requested source has
  // ended, and on a thread outside the runtime. If it fails the start goes on with the source
  // manager's list.
  if (wants_ended && listed_now) {
    std::optional<std::vector<tavmir_capture::SourceEntry>> fresh;
    try {
      auto asked = tavmir_async::spawn_blocking(listed_now);
      fresh = co_await asked.join();
    } catch (const std::exception&) {
      tavmir_log::warn(kHandlerTarget, "Could not list the microphones and cameras for the start: {}",
                       tavmir::Error::from_current().alternate_form());
    }
    if (fresh) capture_returned_sources(&*fresh);
  }
  // Run again with the source manager's list. Whatever the fresh list brought back has left
  // ended_sources and is passed over here.
  capture_returned_sources();
  // Those captured again are planned with the others; one that does not fit is left out.
  plan_memory();
  // The reason is carried out of the catch blocks in this string, because co_await is not allowed
  // inside a handler and the refusal has to be awaited.
  std::optional<std::string> failed;
  // A source whose capture has ended is left out; its medium is over with the take, without
  // a file (a failure and no duration).
  std::vector<std::string> recorded;
  std::vector<record::MediaUpdate> left_out;
  for (const auto& id : request.sources) {
    // Tested after the memory plan, which can both add sources to the ended ones and take some
    // away.
    if (!ended_sources.contains(id)) {
      recorded.push_back(id);
      continue;
    }
    tavmir_log::warn(kHandlerTarget, "Recording without source {}: its capture has ended", id);
    auto media = request.options.destination_ids.find(id);
    if (media != request.options.destination_ids.end()) {
      left_out.push_back({id, media->second, std::nullopt, std::nullopt, "its source could not be captured"});
    }
  }
  // This refuses a start whose named sources have all ended; one that named none goes on to the
  // session.
  if (recorded.empty() && !request.sources.empty()) {
    failed = "Failed to start recording session: none of its sources can be captured";
  }
  std::vector<tavmir_capture::SharedSource> sources;
  if (!failed) {
    try {
      sources = find_source(recorded);
    } catch (const std::exception&) {
      failed = "Failed to start recording session, unable to find recording sources: " +
               tavmir::Error::from_current().alternate_form();
    }
  }
  std::optional<record::RecordingSession> session;
  if (!failed) {
    try {
      // The options are copied, not moved, as their context is still needed once the session has
      // started.
      record::RecordingOptions recording = recording_options(request.options);
      recording.codec_memory = memory.codec_memory;
      recording.processors = machine.processors.usable();
      record::RecordingSession started = co_await record::RecordingSession::start(
          std::move(sources), std::move(recording), media_updates_tx, options.clock, options.waits);
      session.emplace(std::move(started));
    } catch (const std::exception&) {
      failed = "Failed to start recording session: " + tavmir::Error::from_current().alternate_form();
    }
  }
  if (failed) {
    tavmir_log::error(kHandlerTarget, "{}", *failed);
    co_await report_refused_start(service, std::move(*failed));
    co_return;
  }
  recording_session = std::move(session);
  told_short_of_memory.clear();
  // Cleared after plan_memory has run for this start. A source reported when the session began is
  // thus not reported again for the first take, but is for the next one.
  told_left_out.clear();
  // Comes after the assignment of recording_session, since the backlogs are asked of it.
  follow_encoders(request.sources);
  recording_context = std::move(request.options.context);
  // Kept until the end of the take, where finish_stop adds these to the finished media, so that
  // the main process gets an answer for each medium it made.
  left_out_of_take = std::move(left_out);
  send_status_update();
}

// The sources that use memory now. Those left out for memory are marked as ended too and so are
// missing here; plan_memory adds them itself.
std::vector<SelectedCaptureSource> LocalCaptureHandler::captured_sources() const {
  std::vector<SelectedCaptureSource> captured;
  for (const auto& entry : selected_sources) {
    if (!ended_sources.contains(entry.source->id())) captured.push_back(entry);
  }
  return captured;
}

void LocalCaptureHandler::log_frames_bound() const {
  if (!memory.session_budget_bytes) return;
  tavmir_log::info(kHandlerTarget, "The frames of the session may hold {}, each camera or screen keeping {} of its own",
                   tavmir_machine::size_text(*memory.session_budget_bytes), memory.minimum_frames);
}

// Called at each tick to widen the frames' bound during a take that began short of memory, for
// instance after another program has closed. It never lowers the bound, leaves out a source or
// brings one back; that is for the next start's plan.
void LocalCaptureHandler::plan_again_while_short() {
  if (!recording_session || recording_session->stopped() || !memory.short_of_memory || !memory.session_budget_bytes) {
    return;
  }
  tavmir_machine::Machine now = options.machine ? options.machine() : tavmir_machine::read_machine();
  const MemoryPlan again = memory_plan(captured_sources(), args, now, frames_held ? frames_held() : 0);
  // A new plan is taken only if it fits every captured source and gives more than now. With 300 MB
  // in force, a plan of 500 MB replaces it and one of 250 MB is ignored; the machine's reading is
  // then kept as it was too.
  if (!again.left_out.empty() || !again.session_budget_bytes ||
      *again.session_budget_bytes <= *memory.session_budget_bytes) {
    return;
  }
  machine = std::move(now);
  tavmir_log::info(kHandlerTarget, "The machine given: {}", tavmir_machine::describe(machine));
  memory.session_budget_bytes = again.session_budget_bytes;
  memory.minimum_frames = again.minimum_frames;
  memory.short_of_memory = again.short_of_memory;
  log_frames_bound();
  if (set_frames_budget) set_frames_budget(memory.session_budget_bytes, memory.minimum_frames);
}

// Decides which sources the memory has room for, and acts on it. Those left out earlier are
// planned beside the captured ones; what fits again is captured again, what no longer fits is
// reported, ended and let go. run_with calls it once before the session exists, when the callbacks
// are still unset and capture_options does the leaving out.
void LocalCaptureHandler::plan_memory() {
  machine = options.machine ? options.machine() : tavmir_machine::read_machine();
  tavmir_log::info(kHandlerTarget, "The machine given: {}", tavmir_machine::describe(machine));
  std::vector<SelectedCaptureSource> planned = captured_sources();
  // Without this callback nothing could be brought back, so nothing is added. No source is planned
  // twice, as those left out are among the ended ones that captured_sources drops.
  if (capture_again) {
    for (const auto& entry : selected_sources) {
      if (left_out_for_memory.contains(entry.source->id())) planned.push_back(entry);
    }
  }
  // What the session's frames hold already is handed to the plan along with the machine's reading,
  // which was taken while they were in use.
  const std::uint64_t held = frames_held ? frames_held() : 0;
  memory = memory_plan(planned, args, machine, held);
  auto left_out = [&](const std::string& id) {
    return std::any_of(memory.left_out.begin(), memory.left_out.end(),
                       [&](const MemoryPlan::LeftOut& out) { return out.id == id; });
  };
  // Those left out before that fit now are captured again; one that cannot be is an ended
  // source as any other, and the plan is made without it.
  bool failed = false;
  for (auto entry = planned.begin(); entry != planned.end();) {
    const std::string id = entry->source->id();
    if (!left_out_for_memory.contains(id) || left_out(id)) {
      ++entry;
      continue;
    }
    // Taken off before the attempt. If that fails, the source stays among the ended ones only,
    // where capture_returned_sources may find it in a later list; while it was marked as left out,
    // that function passed it over.
    left_out_for_memory.erase(id);
    try {
      capture_again(*entry);
    } catch (const std::exception&) {
      tavmir_log::error(kHandlerTarget, "Could not capture source {} again: {}", id,
                        tavmir::Error::from_current().alternate_form());
      failed = true;
      entry = planned.erase(entry);
      continue;
    }
    tavmir_log::info(kHandlerTarget, "Source {} fits in the memory again: capturing it again", id);
    ended_sources.erase(id);
    ended_at_pass.erase(id);
    ready_sources.erase(id);
    // As in capture_returned_sources, it is watched as a ready source from this moment and has 3 s
    // for its first packet.
    last_packet_at[id] = options.clock();
    ++entry;
  }
  // The first plan set memory aside for a source that could not be started, so it is made again
  // from the sources that remain.
  if (failed) memory = memory_plan(planned, args, machine, held);
  for (const MemoryPlan::LeftOut& out : memory.left_out) {
    // Told once a take: the session's start and its first take's are one.
    if (told_left_out.insert(out.id).second) {
      tavmir_log::warn(kHandlerTarget, "{}", out.text);
      LocalCaptureServiceMessage packet =
          LocalCaptureServiceMessage::ErrorPacket{out.id, LocalCaptureError::Other{out.text}};
      if (!service->try_send(packet)) tavmir_async::spawn(send_when_room(service, std::move(packet))).detach();
    }
    // One that was out already has nothing left to let go, so only the sources that are newly left
    // out go on from here.
    if (!left_out_for_memory.insert(out.id).second) continue;
    // Its frames go: its capture ends, and the previews held of it with it.
    if (leave_out) leave_out(out.id);
    held_previews.erase(out.id);
    last_preview_at.erase(out.id);
    note_ended(out.id);
  }
  log_frames_bound();
  // The session keeps its old bounds until told, so this comes last, after the sources that do not
  // fit have gone.
  if (set_frames_budget) set_frames_budget(memory.session_budget_bytes, memory.minimum_frames);
}

// Gives the session a test for each recorded source that says whether its encoder's backlog waits
// too long. It has to be done for every take, as the backlog belongs to the recording session. A
// source without a backlog gets no test.
void LocalCaptureHandler::follow_encoders(const std::vector<std::string>& sources) {
  if (!hold_back || !recording_session) return;
  for (const auto& id : sources) {
    if (auto backlog = recording_session->backlog(id)) hold_back(id, waits_too_long(backlog));
  }
}

// Refuses the starts still waiting, then marks the end of the take. Sound captured before the stop
// may still be on its way, so the session goes on receiving until it has caught up or
// stop_catch_up is over; the loop of run_with checks that after every event and calls finish_stop.
tavmir_async::Task<void> LocalCaptureHandler::stop_recording(LocalCaptureRequest::StopRecording request) {
  co_await end_waiting_starts();
  if (!recording_session) {
    tavmir_log::warn(kHandlerTarget, "Requested to stop recording, but no recording session is active");
    send_status_update();
    co_return;
  }
  if (stopping_since) co_return;  // the stop under way answers
  const Instant now = options.clock();
  // The take ends at the time the stop was asked for, so a wait in the request queue does not
  // lengthen it. The time allowed for catching up counts from now.
  recording_session->stop(request.requested_at.value_or(now));
  stopping_since = now;
  if (!recording_session->caught_up()) {
    tavmir_log::info(kHandlerTarget, "Stopping recording session once the sound captured before the stop has come");
  }
  if (stop_due()) co_await finish_stop();
}

// Tells the main process that each waiting start is refused. A start put back in the queue cannot
// be taken out of it, so it is only counted as ended, and handle_local_request drops it when it
// comes out.
tavmir_async::Task<void> LocalCaptureHandler::end_waiting_starts() {
  // Those refused by an earlier stop are still in the queue but have been told. With two waiting,
  // one of them already refused, and one put aside behind a stop, 2 - 1 + 1 = 2 are told now; both
  // in the queue then count as ended.
  std::size_t ended = waiting_starts - ended_starts + starts_after_stop.size();
  ended_starts = waiting_starts;
  starts_after_stop.clear();
  for (; ended > 0; --ended) {
    std::string refused = "The recording was stopped before it started";
    tavmir_log::warn(kHandlerTarget, "{}", refused);
    co_await report_refused_start(service, std::move(refused));
  }
}

// True once all the sound has come or the time allowed for it is over, whichever is first. The
// limit keeps a microphone that has gone silent from holding the take open.
bool LocalCaptureHandler::stop_due() const {
  if (!stopping_since || !recording_session) return false;
  return recording_session->caught_up() || since(*stopping_since, options.clock()) >= options.stop_catch_up;
}

// Finalizes the take, sends its media, then the new status, and last begins the starts that were
// put aside. The media go before the status, so the main process has them when it sees the
// recording over.
tavmir_async::Task<void> LocalCaptureHandler::finish_stop() {
  if (!stopping_since || !recording_session) co_return;
  if (!recording_session->caught_up()) {
    tavmir_log::warn(kHandlerTarget, "The sound captured before the stop did not come within {} s: the take ends without it",
                     static_cast<double>(options.stop_catch_up.count()) / 1000.0);
  }
  stopping_since.reset();
  record::RecordingSession session = std::move(*recording_session);
  // Moving out of an optional leaves it engaged, so it must be reset: status() and every other
  // check would still see a recording.
  recording_session.reset();
  LocalCaptureRecordingContext context = recording_context;
  std::optional<std::vector<record::MediaUpdate>> updates;
  try {
    updates = co_await record::RecordingSession::finalize(std::move(session));
  } catch (const std::exception&) {
    tavmir_log::error(kHandlerTarget, "Failed to finalize recording session: {}",
                      tavmir::Error::from_current().alternate_form());
  }
  // Emptied even when finalizing failed, or the next take would report the media of this one.
  std::vector<record::MediaUpdate> left_out = std::exchange(left_out_of_take, {});
  if (updates) {
    updates->insert(updates->end(), left_out.begin(), left_out.end());
    LocalCaptureServiceMessage message =
        LocalCaptureServiceMessage::MediaUpdates{std::move(context), media_updates(std::move(*updates))};
    co_await service->send(std::move(message));
  }
  send_status_update();
  // Taken out of the member before they run, so that it is empty for the next stop. If several
  // waited, the first to start makes the session and the others are refused because one is active.
  std::vector<LocalCaptureRequest::StartRecording> starts = std::exchange(starts_after_stop, {});
  for (auto& start : starts) co_await start_recording(std::move(start));
}

// Finishes a take when the loop has ended. Unlike finish_stop it does not wait for sound still on
// its way, as nothing reads the lanes any more, and it begins no further take. Failures are logged
// and not thrown, so that run_with still stops the session and releases it.
tavmir_async::Task<void> LocalCaptureHandler::finish_recording_at_end() {
  stopping_since.reset();
  starts_after_stop.clear();
  if (!recording_session) co_return;
  record::RecordingSession session = std::move(*recording_session);
  recording_session.reset();
  LocalCaptureRecordingContext context = recording_context;
  std::vector<record::MediaUpdate> updates;
  std::vector<record::MediaUpdate> left_out = std::exchange(left_out_of_take, {});
  try {
    updates = co_await record::RecordingSession::finalize(std::move(session));
  } catch (const std::exception&) {
    tavmir_log::error(kHandlerTarget, "Failed to finalize recording session: {}",
                      tavmir::Error::from_current().alternate_form());
    co_return;
  }
  updates.insert(updates.end(), left_out.begin(), left_out.end());
  try {
    LocalCaptureServiceMessage message =
        LocalCaptureServiceMessage::MediaUpdates{std::move(context), media_updates(std::move(updates))};
    co_await service->send(std::move(message));
  } catch (const std::exception&) {
    tavmir_log::warn(kHandlerTarget, "Could not report the finished recording: {}",
                     tavmir::Error::from_current().alternate_form());
  }
  // As after a stop: the main process sees the recording over before the service ends, and
  // takes the end as an ordinary one.
  send_status_update();
}

// Builds the IPC sink and hands everything to run_with, which knows only the MessageSink
// interface.
tavmir_async::Task<void> run(HandOver hand_over, HandlerOptions options) {
  std::shared_ptr<MessageSink> service = ipc_sink(hand_over.client);
  co_await run_with(std::move(hand_over.args), std::move(service), std::move(hand_over.incoming), hand_over.token,
                    std::move(options));
}

// Sets up in a fixed order: sources listed, memory planned, session created, callbacks set, lanes
// subscribed, capture started. After that it handles one event at a time until it is cancelled, a
// channel closes or a handler throws.
tavmir_async::Task<void> run_with(LocalCaptureArgs args, std::shared_ptr<MessageSink> service,
                                  tavmir_async::mpsc::Receiver<LocalCaptureMainMessage> incoming,
                                  tavmir_async::CancellationToken cancellation, HandlerOptions options) {
  tavmir_log::info(kHandlerTarget, "Initializing local capture handler for sources: {}", sources_debug(args.sources));
  // The first enumeration may take a while: off the runtime's threads.
  auto made = tavmir_async::spawn_blocking([source_options = options.sources]() mutable {
    return std::make_shared<tavmir_capture::source::SourceManager>(std::move(source_options));
  });
  std::shared_ptr<tavmir_capture::source::SourceManager> manager = co_await made.join();
  std::vector<tavmir_capture::SourceEntry> available;
  for (auto& entry : manager->sources()) {
    if (entry.status == tavmir_capture::SourceStatus::Connected) available.push_back(std::move(entry));
  }
  LocalCaptureHandler handler(args, service, options);
  // The callbacks hold weak pointers, so they do not keep the manager or the session alive; the
  // release at the end stays the one that destroys them. Once the object is gone they answer with
  // an empty list or zero.
  handler.listed_sources = [weak = std::weak_ptr<tavmir_capture::source::SourceManager>(manager)] {
    auto held = weak.lock();
    return held ? held->sources() : std::vector<tavmir_capture::SourceEntry>{};
  };
  // Must be set before the loop over the requested sources below, where note_ended records the
  // present pass for a missing one.
  handler.listing_passes = [weak = std::weak_ptr<tavmir_capture::source::SourceManager>(manager)] {
    auto held = weak.lock();
    return held ? held->passes() : std::uint64_t{0};
  };
  // Asks the system directly instead of the source manager, whose list may be a pass behind.
  // start_recording runs it on a blocking thread. It lists microphones and cameras only, the kinds
  // that can come back by being plugged in.
  handler.listed_now = [] {
    std::vector<tavmir_capture::SourceEntry> listed;
    for (auto& microphone : tavmir_capture::microphone::enumerate_microphones()) {
      listed.push_back({std::move(microphone), tavmir_capture::SourceStatus::Connected, true});
    }
    for (auto& camera : tavmir_capture::camera::enumerate_cameras()) {
      listed.push_back({std::move(camera), tavmir_capture::SourceStatus::Connected, true});
    }
    return listed;
  };
  for (const auto& spec : args.sources) {
    auto it = std::find_if(available.begin(), available.end(),
                           [&](const auto& entry) { return entry.source->id() == spec.source; });
    if (it == available.end()) {
      tavmir_log::error(kHandlerTarget, "Source not found: {}", spec.source);
      LocalCaptureServiceMessage missing = LocalCaptureServiceMessage::ErrorPacket{spec.source, LocalCaptureError::SourceNotFound{}};
      co_await service->send(std::move(missing));
      // The others get ready without it; it is captured once it is listed.
      handler.note_ended(spec.source);
      continue;
    }
    handler.selected_sources.push_back(SelectedCaptureSource{it->source, it->status, it->authorized, spec.configuration});
  }
  const auto scope = tavmir_execution_scope::current_execution_scope();
  // Runs before the options are built, because it reads the machine into handler.machine and marks
  // the sources that do not fit as ended, so that readiness does not wait for them.
  handler.plan_memory();
  capture::CaptureOptions capture_opts = capture_options(handler.selected_sources, args, scope, handler.machine);
  std::vector<tavmir_async::CancellationToken> overlay_guards;
  if (args.show_screen_capture_overlay) {
    for (const auto& screen : capture_opts.screens) {
      if (screen.legacy_capture) {
        tavmir_log::info(kHandlerTarget, "Skipping screen overlay as legacy macOS capture is enabled");
      } else {
        overlay_guards.emplace_back();  // nothing draws an overlay on this platform
      }
    }
  }
  // Made and released off the runtime's threads: its sub-sessions talk to the X and sound servers.
  auto created = tavmir_async::spawn_blocking(
      [capture_opts = std::move(capture_opts)]() mutable { return std::make_shared<capture::CaptureSession>(std::move(capture_opts)); });
  std::shared_ptr<capture::CaptureSession> session = co_await created.join();
  // From here on the handler can reach the session. plan_memory ran without these callbacks above;
  // at the next start it uses them to leave out, bring back and set budgets.
  handler.pictures_left_out = [weak = std::weak_ptr<capture::CaptureSession>(session)](const std::string& id) {
    auto held = weak.lock();
    return held ? held->pictures_left_out(id) : std::uint64_t{0};
  };
  handler.hold_back = [weak = std::weak_ptr<capture::CaptureSession>(session)](const std::string& id,
                                                                               std::function<bool()> backlog) {
    if (auto held = weak.lock()) held->set_backlog(id, std::move(backlog));
  };
  // The source's kind picks the configuration to rebuild, with the same functions as at the start.
  // If the session is gone this returns without an error, and the caller treats the source as
  // captured again.
  handler.capture_again = [weak = std::weak_ptr<capture::CaptureSession>(session), args,
                           scope](const SelectedCaptureSource& again) {
    auto held = weak.lock();
    if (!held) return;
    if (again.source->kind().tag == tavmir_capture::SourceKind::Tag::Camera) {
      held->capture_again(camera_capture_config(again));
    } else if (again.source->kind().tag == tavmir_capture::SourceKind::Tag::Screen) {
      held->capture_again(screen_capture_config(again, args, scope));
    } else {
      held->capture_again(capture::MicrophoneCaptureConfig{again.source, false});
    }
  };
  handler.leave_out = [weak = std::weak_ptr<capture::CaptureSession>(session)](const std::string& id) {
    if (auto held = weak.lock()) held->leave_out(id);
  };
  handler.frames_held = [weak = std::weak_ptr<capture::CaptureSession>(session)] {
    auto held = weak.lock();
    return held ? held->frames_held() : std::uint64_t{0};
  };
  handler.set_frames_budget = [weak = std::weak_ptr<capture::CaptureSession>(session)](
                                  std::optional<std::uint64_t> bytes, std::uint32_t minimum) {
    if (auto held = weak.lock()) held->set_frames_budget(bytes, minimum);
  };

  auto error_rx = session->subscribe_errors();
  tavmir_async::Interval status_interval(std::chrono::seconds(1));
  // Set again after the constructor did, because creating the session can take long and the 10 s
  // for a first packet should count from the capture's start.
  handler.started_at = options.clock();
  // The lanes are subscribed before start(), so the first packets already find their readers.
  auto high_rx = session->subscribe_high_priority();
  auto normal_rx = session->subscribe_normal_priority();
  auto low_rx = session->subscribe_low_priority();
  auto extras_rx = session->subscribe_extras();
  tavmir_log::info(kHandlerTarget, "Starting capture...");
  session->start();

  // The extras channel's losses: one line every few seconds.
  tavmir_log::RepeatLimiter lag_lines(tavmir_log::RepeatLimiter::kInterval, options.clock);
  // Shared by the three packet lanes. Its result becomes `running`: only a closed lane ends the
  // loop, while a loss is counted and the loop goes on.
  auto packet_branch = [&](LaneEvent<capture::CapturePacket> event, const char* lane, const char* closed_line) -> bool {
    if (event.closed) {
      tavmir_log::warn(kHandlerTarget, "{}", closed_line);
      return false;
    }
    // This event carries no packet, so there is nothing to handle yet; the loss is stored under
    // the lane's name and told with the next packet that comes through it.
    if (event.lagged > 0) {
      handler.lagged_packets += event.lagged;
      handler.total_packets += 1;
      handler.note_lag(lane, event.lagged);
      return true;
    }
    handler.total_packets += 1;
    handler.handle_capture_packet(std::move(*event.value));
    return true;
  };

  bool running = true;
  while (running) {
    using tavmir_async::branch;
    // One event is taken per round and handled to its end, awaits included, before the next is
    // asked for. The handler's methods therefore never interleave, and what arrives meanwhile
    // waits in its lane or queue, whose capacity bounds how long a round may take without loss.
    auto ready = co_await tavmir_async::select(
        branch<"cancel">(cancellation.cancelled_op()), branch<"high">(LaneOp<capture::CapturePacket>(high_rx)),
        branch<"normal">(LaneOp<capture::CapturePacket>(normal_rx)),
        branch<"low">(LaneOp<capture::CapturePacket>(low_rx)),
        branch<"extras">(LaneOp<capture::CursorEvent>(extras_rx)), branch<"message">(incoming.recv_op()),
        branch<"media updates">(handler.media_updates_rx.recv_op()),
        branch<"request">(handler.request_rx.recv_op()),
        branch<"error">(LaneOp<capture::CaptureErrorPacket>(error_rx)),
        branch<"status">(status_interval.tick_op()));
    using Ready = decltype(ready);
    switch (ready.index()) {
      case Ready::index_of<"cancel">:
        tavmir_log::debug(kHandlerTarget, "Local capture handler cancelled");
        running = false;
        break;
      case Ready::index_of<"high">:
        running =
            packet_branch(std::move(ready.get<"high">()), "high-priority", "High-priority capture receiver closed");
        break;
      case Ready::index_of<"normal">:
        running = packet_branch(std::move(ready.get<"normal">()), "normal-priority",
                                "Normal-priority capture receiver closed");
        break;
      case Ready::index_of<"low">:
        running = packet_branch(std::move(ready.get<"low">()), "low-priority", "Low-priority capture receiver closed");
        break;
      case Ready::index_of<"extras">: {
        auto& event = ready.get<"extras">();
        if (event.closed) {
          tavmir_log::warn(kHandlerTarget, "Extras capture receiver closed");
          running = false;
        } else if (event.lagged > 0) {
          if (auto left_out = lag_lines.admit("extras")) {
            tavmir_log::warn(kHandlerTarget, "Lagged {} packets from extras capture{}", event.lagged,
                             tavmir_log::RepeatLimiter::suffix(*left_out));
          }
        } else {
          // Called without a take as well, with a null session, so that cursor events are not tied
          // to a recording.
          record::RecordingSession::process_cursor_event(
              handler.recording_session ? &*handler.recording_session : nullptr, *event.value);
        }
        break;
      }
      case Ready::index_of<"message">: {
        auto& message = ready.get<"message">();
        if (!message) {
          tavmir_log::warn(kHandlerTarget, "Main thread closed");
          running = false;
        } else {
          handler.handle_request(std::move(*message));
        }
        break;
      }
      case Ready::index_of<"media updates">: {
        auto& update = ready.get<"media updates">();
        if (!update) {
          tavmir_log::warn(kHandlerTarget, "Media updates channel closed");
          running = false;
        } else {
          handler.handle_media_updates(std::move(*update));
        }
        break;
      }
      case Ready::index_of<"request">: {
        auto& request = ready.get<"request">();
        if (!request) {
          running = false;
        } else {
          co_await handler.handle_local_request(std::move(*request));
        }
        break;
      }
      case Ready::index_of<"error">: {
        auto& event = ready.get<"error">();
        if (event.closed) {
          tavmir_log::warn(kHandlerTarget, "Error channel closed");
          running = false;
        } else if (event.lagged > 0) {
          tavmir_log::error(kHandlerTarget, "Lagged {} error packets from capture preview", event.lagged);
        } else {
          // A failure to pass on one error is logged here; thrown further, it would end the
          // capture of all sources.
          try {
            handler.send_error_packet(*event.value);
          } catch (const std::exception&) {
            tavmir_log::error(kHandlerTarget, "Failed to handle error: {}", tavmir::Error::from_current().alternate_form());
          }
        }
        break;
      }
      case Ready::index_of<"status">:
        // The status goes first, then the watch on silent sources, then those listed again, and
        // the memory last, so that its plan counts a source that has just come back.
        handler.send_status_update();
        handler.check_source_packet_timeouts();
        handler.capture_returned_sources();
        handler.plan_again_while_short();
        break;
    }
    handler.tell_source_failures();
    // Asked after every event, since each packet may be the one that completes the sound. The tick
    // brings the loop here about every second even when nothing else comes, so the time limit
    // takes effect without packets too.
    if (running && handler.stop_due()) co_await handler.finish_stop();
  }
  // A recording still running is finished before the process ends, so that its files are whole.
  co_await handler.finish_recording_at_end();
  // Kept instead of thrown at once: the session and the manager still have to be released, and
  // that release is awaited, which a catch block does not allow.
  std::optional<tavmir::Error> stop_failed;
  try {
    session->stop();
  } catch (const std::exception&) {
    stop_failed = tavmir::Error::from_current();
  }
  for (auto& guard : overlay_guards) guard.cancel();
  // The callbacks are cleared before the release, so that none can lock a weak pointer and become
  // the last owner on a thread of the runtime.
  handler.pictures_left_out = nullptr;
  handler.hold_back = nullptr;
  handler.capture_again = nullptr;
  handler.leave_out = nullptr;
  handler.frames_held = nullptr;
  handler.set_frames_budget = nullptr;
  handler.listed_sources = nullptr;
  handler.listing_passes = nullptr;
  handler.listed_now = nullptr;
  // Both owners move into the task and are reset there, the session before the manager. Awaiting
  // it makes sure that they are gone when run_with returns.
  auto released = tavmir_async::spawn_blocking(
      [session = std::move(session), manager = std::move(manager)]() mutable {
        session.reset();
        manager.reset();
      });
  co_await released.join();
  // Thrown only now, with the take finished and everything released, so the caller still learns
  // that the session did not stop cleanly.
  if (stop_failed) throw *stop_failed;
}

}  // namespace tavmir::service::services::local_capture
