#include "process/main/runtime/actors/source_preview/actor.hpp"

#include <algorithm>
#include <exception>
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
using local_capture::LocalCaptureRequest;
using tavmir_async::Task;

struct PreviewedSource {
  tavmir_store::SourceSpec spec;
  std::unordered_set<SourcePreviewKey, SourcePreviewKeyHash> registrations;
};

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

  Task<void> run() {
    for (;;) {
      backlog_.flush();
      auto next = co_await tavmir_async::select(requests_.recv_op(), window::detail::received(capture_events_),
                                                window::detail::received(window_events_));
      if (next.index() == 0) {
        auto& request = std::get<0>(next);
        if (!request) co_return;
        try {
          co_await handle_request(std::move(*request));
        } catch (const std::exception& e) {
          tavmir_log::error(kLogTarget, "Failed to handle source preview actor request: {}", e.what());
        }
      } else if (next.index() == 1) {
        auto& event = std::get<1>(next);
        if (event.closed()) co_return;
        if (!event.value) {
          tavmir_log::warn(kLogTarget, "Local capture preview actor packet channel lagged by {} packets",
                           event.lagged);
          continue;
        }
        try {
          co_await handle_packet(std::move(*event.value));
        } catch (const std::exception& e) {
          tavmir_log::error(kLogTarget, "Failed to handle local capture preview actor packet: {}", e.what());
        }
      } else {
        auto& event = std::get<2>(next);
        if (event.closed()) co_return;
        try {
          if (!event.value) {
            tavmir_log::warn(kLogTarget, "Window event channel lagged");
            // Closings may be among the lost events: the windows still open say which.
            co_await unregister_closed_windows();
            continue;
          }
          if (const auto* closed = std::get_if<window::WindowActorEvent::WindowClosed>(&event.value->value)) {
            unregister_window(closed->window_id);
          }
        } catch (const std::exception& e) {
          tavmir_log::error(kLogTarget, "Failed to unregister window: {}", e.what());
        }
      }
    }
  }

 private:
  Task<void> handle_request(SourcePreviewRequest request) {
    if (auto* reg = std::get_if<SourcePreviewRequest::Register>(&request.value)) {
      for (auto& spec : reg->sources) {
        auto& entry = sources_[spec.source];
        entry.spec = spec;
        entry.registrations.insert(reg->key);
      }
    } else {
      auto& unreg = std::get<SourcePreviewRequest::Unregister>(request.value);
      for (const auto& id : unreg.sources) {
        auto found = sources_.find(id);
        if (found == sources_.end()) continue;
        found->second.registrations.erase(unreg.key);
        if (found->second.registrations.empty()) sources_.erase(found);
      }
    }
    std::vector<tavmir_store::SourceSpec> specs;
    specs.reserve(sources_.size());
    for (const auto& [id, entry] : sources_) specs.push_back(entry.spec);
    LocalCaptureRequest tell = specs.empty() ? LocalCaptureRequest{LocalCaptureRequest::StopPreview{}}
                                             : LocalCaptureRequest{LocalCaptureRequest::StartPreview{std::move(specs)}};
    co_await local_capture_.send(std::move(tell));
  }

  Task<void> handle_packet(LocalCaptureEvent event) {
    if (auto* video = std::get_if<LocalCaptureEvent::PreviewVideoSample>(&event.value)) {
      if (!sources_.contains(video->source)) co_return;
      std::vector<window::ChannelFrame> frames;
      frames.push_back(window::ChannelFrame{video->source, video->sample->width(), video->sample->height(),
                                            std::move(video->sample)});
      try {
        window_.push_channel_data(std::move(frames));
      } catch (const std::exception& e) {
        tavmir_log::error(kLogTarget, "Failed to update framebuffer data from source preview actor: {}", e.what());
      }
      co_return;
    }
    auto* audio = std::get_if<LocalCaptureEvent::PreviewAudioSample>(&event.value);
    if (audio == nullptr) co_return;
    auto found = sources_.find(audio->source);
    if (found == sources_.end()) co_return;
    std::vector<window::WindowId> windows;
    for (const auto& key : found->second.registrations) windows.push_back(key.window_id);
    const float peak = audio->sample->peak();
    for (auto id : windows) {
      window::WindowActorRequest stats{window::WindowActorRequest::SendAudioStats{id, audio->source, peak}};
      co_await window_.send(std::move(stats));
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
      SourcePreviewRequest request{SourcePreviewRequest::Unregister{key, std::move(ids)}};
      backlog_.push(std::move(request));
    }
  }

  Task<void> unregister_closed_windows() {
    auto open = co_await window_.open_windows();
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
  Backlog<SourcePreviewRequest> backlog_;
  tavmir_async::mpsc::Receiver<SourcePreviewRequest> requests_;
  tavmir_async::broadcast::Receiver<LocalCaptureEvent> capture_events_;
  tavmir_async::broadcast::Receiver<window::WindowActorEvent> window_events_;
  std::unordered_map<std::string, PreviewedSource> sources_;
};

Task<void> run_source_preview(std::shared_ptr<SourcePreviewLoop> actor) { co_await actor->run(); }

}  // namespace

SourcePreviewActorHandle spawn(local_capture::LocalCaptureActorHandle local_capture,
                               window::WindowActorHandle window) {
  auto [tx, rx] = tavmir_async::mpsc::channel<SourcePreviewRequest>(kQueueCapacity);
  auto capture_events = local_capture.subscribe();
  auto window_events = window.subscribe();
  auto actor = std::make_shared<SourcePreviewLoop>(std::move(local_capture), std::move(window), tx, std::move(rx),
                                                   std::move(capture_events), std::move(window_events));
  tavmir_async::spawn(run_source_preview(std::move(actor))).detach();
  return SourcePreviewActorHandle(std::move(tx));
}

}  // namespace tavmir::process::main::runtime::actors::source_preview
