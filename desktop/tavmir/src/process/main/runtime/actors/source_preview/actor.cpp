/*
 * Runs one loop over three inputs: requests, local capture events and window events. Requests
 * change a map from source id to the keys that registered it, and the whole list of sources then
 * goes to local capture. Samples coming back are looked up in that map and passed to the window
 * actor, or dropped when their source is not in it. A closed window becomes Unregister requests
 * that the loop queues to itself. The map needs no lock, since one turn ends before the next
 * begins. The loop ends when any of its three channels closes.
 */
#include "process/main/runtime/actors/source_preview/actor.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/backlog.hpp"
#include "process/main/runtime/actors/window/received.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir::process::main::runtime::actors::source_preview {

namespace {

using local_capture::LocalCaptureEvent;
using tavmir_async::Task;

// Sound levels go to the pages at most this often per source: a capture's blocks of a few
// milliseconds would make hundreds of page events a second.
constexpr double kLevelInterval = 1.0 / 60;

// The seconds of a sample's time; none when it has no timescale.
std::optional<double> seconds_of(const tavmir_time::Time& time) {
  // Keeps the division below from meeting a zero. A value of 1500 at a timescale of 1000 gives
  // 1.5; the cast comes first, so the fraction is kept.
  if (time.timescale <= 0) return std::nullopt;
  return static_cast<double>(time.value) / time.timescale;
}

// The level of a source between two reports: the largest peak of the blocks since the last
// one, and when the next one is due (on the samples' own clock).
struct Level {
  // Goes back to 0 with each report, so a peak is reported once.
  float peak = 0;
  // None until the first block with a time, and again after the clock went back: the next block is
  // then reported at once.
  std::optional<double> due;
  // The time of the latest block that had one, reported or not; kept to notice a clock that goes
  // back.
  std::optional<double> last;

  // Takes a block's peak; the peak to report now, if one is due.
  std::optional<float> take(float block_peak, std::optional<double> time) {
    // Folded in before the check of `due`, so a loud block between two reports still shows in the
    // next one.
    peak = std::max(peak, block_peak);
    // A clock that went back is a new capture's.
    if (time && last && *time < *last) due.reset();
    // A block without a time leaves `last` and `due` alone.
    if (time) last = time;
    // A block without a time passes this test and is reported at once; so is one whose time equals
    // `due`.
    if (time && due && *time < *due) return std::nullopt;
    // A block that is a little late does not shift the rhythm: with `due` at 1.000 and a block at
    // 1.005, the next is due at 1.0167, not at 1.0217. After a gap the count starts from the
    // block: at 1.5 the next is due at 1.5167, so the missed reports are not made up for in a
    // burst.
    if (time) due = (due && *time - *due < kLevelInterval) ? *due + kLevelInterval : *time + kLevelInterval;
    return std::exchange(peak, 0.0f);
  }
};

// One entry of `sources_`. It lasts until its last key is unregistered, and its level goes with
// it: a source that is registered again starts with a fresh clock and a peak of 0.
struct PreviewedSource {
  tavmir_store::SourceSpec spec;
  // A set, so a key that registers the same source twice counts once, and one unregister undoes
  // both.
  std::unordered_set<SourcePreviewKey, SourcePreviewKeyHash> registrations;
  Level level;
};

// Holds the state of the actor. The public members after `run` are the handlers for the requests
// and capture events that `run` passes to `dispatch`; they are awaited inside a turn, so two of
// them do not overlap.
class SourcePreviewLoop {
 public:
  SourcePreviewLoop(local_capture::LocalCaptureActorHandle local_capture, window::WindowActorHandle window,
                    tavmir_async::mpsc::Sender<SourcePreviewRequest> own,
                    tavmir_async::mpsc::Receiver<SourcePreviewRequest> requests,
                    tavmir_async::broadcast::Receiver<LocalCaptureEvent> capture_events,
                    tavmir_async::broadcast::Receiver<window::WindowActorEvent> window_events)
      : local_capture_(std::move(local_capture)),
        window_(std::move(window)),
        backlog_(std::move(own)),
        requests_(std::move(requests)),
        capture_events_(std::move(capture_events)),
        window_events_(std::move(window_events)) {}

  // An exception from a handler is caught within its turn and logged: it costs that one request or
  // event, and the loop goes on.
  Task<void> run() {
    using tavmir_async::branch;
    for (;;) {
      // Before every wait, also after a `continue`, so that the Unregister requests pushed by the
      // turn before can move on to the queue.
      backlog_.flush();
      auto next = co_await tavmir_async::select(branch<"request">(requests_.recv_op()),
                                                branch<"capture">(window::detail::received(capture_events_)),
                                                branch<"window">(window::detail::received(window_events_)));
      if (next.is<"request">()) {
        auto& request = next.get<"request">();
        if (!request) co_return;
        try {
          co_await dispatch(*this, std::move(*request));
        } catch (const std::exception& e) {
          tavmir_log::error(kLogTarget, "Failed to handle source preview actor request: {}", e.what());
        }
      } else if (next.is<"capture">()) {
        auto& event = next.get<"capture">();
        if (event.closed()) co_return;
        // No value means that the reader fell behind and `lagged` events are lost. Nothing is done
        // to recover them: the next samples bring a newer picture and level.
        if (!event.value) {
          tavmir_log::warn(kLogTarget, "Local capture preview actor packet channel lagged by {} packets",
                           event.lagged);
          continue;
        }
        try {
          co_await dispatch(*this, std::move(*event.value));
        } catch (const std::exception& e) {
          tavmir_log::error(kLogTarget, "Failed to handle local capture preview actor packet: {}", e.what());
        }
      } else {
        auto& event = next.get<"window">();
        if (event.closed()) co_return;
        try {
          if (!event.value) {
            tavmir_log::warn(kLogTarget, "Window event channel lagged");
            // Closings may be among the lost events: the windows still open say which.
            co_await unregister_closed_windows();
            continue;
          }
          // Other window events change nothing here.
          if (const auto* closed = std::get_if<window::WindowActorEvent::WindowClosed>(&event.value->value)) {
            unregister_window(closed->window_id);
          }
        } catch (const std::exception& e) {
          tavmir_log::error(kLogTarget, "Failed to unregister window: {}", e.what());
        }
      }
    }
  }

  // The requests (source_preview.tvs), one member each.
  Task<void> register_sources(std::vector<tavmir_store::SourceSpec> sources, SourcePreviewKey key) {
    for (auto& spec : sources) {
      auto& entry = sources_[spec.source];
      // The latest spec wins for every key of the source, as there is one spec per entry.
      entry.spec = spec;
      entry.registrations.insert(key);
    }
    // Sent once after all the sources are in, not once per source.
    co_await tell_local_capture();
  }

  Task<void> unregister_sources(std::vector<std::string> sources, SourcePreviewKey key) {
    for (const auto& id : sources) {
      auto found = sources_.find(id);
      // An id that is not registered is skipped, so an Unregister that comes twice, or after the
      // entry has gone, does no harm.
      if (found == sources_.end()) continue;
      found->second.registrations.erase(key);
      // With keys A and B on a source, unregistering A leaves the entry and unregistering B
      // removes it. An entry without keys must not stay, since `tell_local_capture` asks for every
      // entry in the map.
      if (found->second.registrations.empty()) sources_.erase(found);
    }
    co_await tell_local_capture();
  }

  // The local capture events (local_capture.tvs), one member each: only the previews matter.
  void preview_video_sample(std::string source, local_capture::VideoSamplePtr sample) {
    // Samples already on their way when the last key was unregistered still arrive; they end here.
    if (!sources_.contains(source)) return;
    std::vector<window::ChannelFrame> frames;
    const auto width = sample->width();
    const auto height = sample->height();
    frames.push_back(window::ChannelFrame{std::move(source), width, height, std::move(sample)});
    try {
      window_.push_channel_data(std::move(frames));
    } catch (const std::exception& e) {
      tavmir_log::error(kLogTarget, "Failed to update framebuffer data from source preview actor: {}", e.what());
    }
  }

  Task<void> preview_audio_sample(std::string source, local_capture::AudioSamplePtr sample) {
    auto found = sources_.find(source);
    if (found == sources_.end()) co_return;
    // Called for every block of a registered source, reported or not, since `take` also gathers
    // the peak for the next report.
    const std::optional<float> peak = found->second.level.take(sample->peak(), seconds_of(sample->time()));
    if (!peak) co_return;
    std::vector<window::WindowId> windows;
    for (const auto& key : found->second.registrations) windows.push_back(key.window_id);
    // One after the other: the loop reads no further input until the last of them is done.
    for (auto id : windows) co_await window_.send_audio_stats(id, source, *peak);
  }

  // These events touch no registration. After a service crash too the map stays as it is, and
  // local capture hears from this actor again at the next register or unregister.
  void status_update(std::optional<tavmir::service::LocalCaptureStatus>) {}
  void medias_finalized(std::vector<tavmir::service::MediaUpdate>, tavmir::service::LocalCaptureRecordingContext) {}
  void error_packet(std::optional<std::string>, local_capture::LocalCaptureErrorPtr) {}
  void service_crashed() {}
  void recording_start_sent(tavmir::service::LocalCaptureRecordingContext) {}

 private:
  // Asks the local capture actor to preview exactly the registered sources.
  Task<void> tell_local_capture() {
    // The full list goes out and not the change, so registering and unregistering can share this
    // step. Its order is that of the hash map and means nothing.
    std::vector<tavmir_store::SourceSpec> specs;
    specs.reserve(sources_.size());
    for (const auto& [id, entry] : sources_) specs.push_back(entry.spec);
    // With no source left the preview is stopped, not started with an empty list.
    if (specs.empty()) {
      co_await local_capture_.stop_preview();
    } else {
      co_await local_capture_.start_preview(std::move(specs));
    }
  }

  // Queues one Unregister per key of the window, naming every source that key holds.
  void unregister_window(window::WindowId window_id) {
    std::vector<SourcePreviewKey> keys;
    for (const auto& [id, entry] : sources_) {
      for (const auto& key : entry.registrations) {
        if (key.window_id == window_id) keys.push_back(key);
      }
    }
    for (const auto& key : keys) {
      std::vector<std::string> ids;
      for (const auto& [id, entry] : sources_) {
        if (entry.registrations.contains(key)) ids.push_back(id);
      }
      // The map is only read here. The entries go when the loop receives this request and runs
      // `unregister_sources`, which tells local capture as well.
      SourcePreviewRequest request{SourcePreviewRequest::Unregister{std::move(ids), key}};
      // Pushed to the backlog and not awaited on the queue: the queue is bounded and this loop is
      // its reader, so waiting here for room in a full queue would never end.
      backlog_.push(std::move(request));
    }
  }

  // Compares the windows that hold registrations with those still open: with 3 and 5 registered
  // and only 3 open, 5 is unregistered as if its closing had been received.
  Task<void> unregister_closed_windows() {
    auto open = co_await window_.open_windows();
    // A set, so that a window with several keys or sources is handled once.
    std::set<window::WindowId> registered;
    for (const auto& [id, entry] : sources_) {
      for (const auto& key : entry.registrations) registered.insert(key.window_id);
    }
    for (auto id : registered) {
      if (std::find(open.begin(), open.end(), id) == open.end()) unregister_window(id);
    }
  }

  local_capture::LocalCaptureActorHandle local_capture_;
  window::WindowActorHandle window_;
  // Works on a sender of the actor's own queue, the one that `requests_` reads.
  Backlog<SourcePreviewRequest> backlog_;
  tavmir_async::mpsc::Receiver<SourcePreviewRequest> requests_;
  tavmir_async::broadcast::Receiver<LocalCaptureEvent> capture_events_;
  tavmir_async::broadcast::Receiver<window::WindowActorEvent> window_events_;
  // By source id. An entry is there as long as at least one key is registered for it.
  std::unordered_map<std::string, PreviewedSource> sources_;
};

// Takes the pointer by value, so the coroutine itself owns the loop object until `run` has ended;
// `run` alone would hold no more than `this`.
Task<void> run_source_preview(std::shared_ptr<SourcePreviewLoop> actor) { co_await actor->run(); }

}  // namespace

SourcePreviewActorHandle spawn(local_capture::LocalCaptureActorHandle local_capture,
                               window::WindowActorHandle window) {
  auto [tx, rx] = tavmir_async::mpsc::channel<SourcePreviewRequest>(kQueueCapacity);
  // Both subscriptions are made before the handles are moved away and before the loop is started,
  // so events sent between here and the first wait are not missed.
  auto capture_events = local_capture.subscribe();
  auto window_events = window.subscribe();
  // `tx` is copied for the loop's backlog; the original goes into the returned handle.
  auto actor = std::make_shared<SourcePreviewLoop>(std::move(local_capture), std::move(window), tx, std::move(rx),
                                                   std::move(capture_events), std::move(window_events));
  tavmir_async::spawn(run_source_preview(std::move(actor))).detach();
  return SourcePreviewActorHandle(std::move(tx));
}

}  // namespace tavmir::process::main::runtime::actors::source_preview
