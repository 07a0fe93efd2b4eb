#include "process/main/runtime/actors/source_detect/actor.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "process/main/runtime/actors/queue.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::source_detect {

namespace {

using tavmir::service::SourceDetectHandle;
using tavmir::service::SourceDetectServiceMessage;
using tavmir_async::Task;
using DetectClock = std::chrono::steady_clock;

std::string detected_kind_text(const tavmir_store::service::SourceKind& kind) {
  if (std::holds_alternative<tavmir_store::service::SourceKind::Camera>(kind.value)) return "Camera";
  if (std::holds_alternative<tavmir_store::service::SourceKind::Microphone>(kind.value)) return "Microphone";
  return fmt::format("Screen {{ is_window: {} }}",
                     std::get<tavmir_store::service::SourceKind::Screen>(kind.value).is_window);
}

bool detected_is_window(const tavmir_store::service::SourceKind& kind) {
  const auto* screen = std::get_if<tavmir_store::service::SourceKind::Screen>(&kind.value);
  return screen != nullptr && screen->is_window;
}

Task<void> forward_detected_sources(tavmir::service::handle::ServiceReceiver<SourceDetectServiceMessage> receiver,
                                    tavmir_async::mpsc::Sender<SourceDetectRequest> actor, std::uint32_t channel) {
  while (auto received = co_await receiver.recv()) {
    SourceDetectRequest request{SourceDetectRequest::ServiceMessage{std::move(received->message)}};
    try {
      co_await actor.send(std::move(request));
    } catch (const std::exception& e) {
      tavmir_log::error(kLogTarget, "Failed to send source detect service message: {}", e.what());
    }
  }
  tavmir_log::debug(kLogTarget, "Source detect service handle closed");
  SourceDetectRequest ended{SourceDetectRequest::ServiceEnded{channel}};
  try {
    co_await actor.send(std::move(ended));
  } catch (const std::exception&) {
    // The actor has ended: nothing is restarted.
  }
}

Task<void> restart_detection_later(tavmir_async::mpsc::Sender<SourceDetectRequest> actor, std::uint32_t channel,
                                   std::chrono::milliseconds delay) {
  co_await tavmir_async::sleep(delay);
  SourceDetectRequest restart{SourceDetectRequest::Restart{channel}};
  try {
    co_await actor.send(std::move(restart));
  } catch (const std::exception&) {
  }
}

class SourceDetectLoop {
 public:
  SourceDetectLoop(tavmir::ipc::manager::IpcManagerHandle ipc, command::CommandActorHandle commands,
                   SourceDetectActorOptions options, tavmir_async::mpsc::Sender<SourceDetectRequest> own,
                   tavmir_async::mpsc::Receiver<SourceDetectRequest> requests, tavmir_async::CancellationToken unreachable)
      : ipc_(std::move(ipc)),
        commands_(std::move(commands)),
        options_(std::move(options)),
        own_(std::move(own)),
        requests_(std::move(requests)),
        unreachable_(std::move(unreachable)) {}

  Task<void> run() {
    try {
      co_await start_service();
      for (;;) {
        using tavmir_async::branch;
        auto next = co_await tavmir_async::select(branch<"request">(requests_.recv_op()),
                                                  branch<"unreachable">(unreachable_.cancelled_op()));
        if (next.is<"unreachable">()) break;
        auto& request = next.get<"request">();
        if (!request) break;
        co_await dispatch(*this, std::move(*request));
      }
    } catch (const std::exception& e) {
      tavmir_log::error(kLogTarget, "Failed to initialize source detect actor: {}", e.what());
    }
  }

  // The requests (source_detect.tvs), one member each.
  Task<void> service_ended(std::uint32_t channel) {
    if (!is_current(channel)) co_return;
    auto status = co_await service_->lock_state();
    if (status.requested) co_return;
    tavmir_log::warn(kLogTarget, "Source detect service ended unexpectedly, starting a new one");
    schedule_restart(channel);
  }

  Task<void> restart(std::uint32_t channel) {
    if (!is_current(channel)) co_return;
    try {
      co_await start_service();
    } catch (const std::exception& e) {
      tavmir_log::error(kLogTarget, "Failed to restart source detect service: {}", e.what());
      schedule_restart(channel);
    }
  }

  Task<void> service_message(SourceDetectServiceMessage message) {
    auto& listed = std::get<SourceDetectServiceMessage::SourcesUpdated>(message.value).value;
    tavmir_log::info(kLogTarget, "Sources updated:");
    std::vector<tavmir_store::SourceUpdate> updates;
    updates.reserve(listed.size());
    for (const auto& source : listed) {
      // Window titles can say anything about what the user is doing.
      tavmir_log::info(kLogTarget, "-> [{}] (name={}, id={}, status={}, authorized={})",
                       detected_kind_text(source.kind), detected_is_window(source.kind) ? "Redacted" : source.name,
                       source.id,
                       source.status == tavmir_store::service::SourceStatus::Connected ? "Connected" : "Disconnected",
                       source.authorized);
      updates.push_back(source_update_from_metadata(source));
    }
    auto [sources, removals] = split_source_updates(std::move(updates));
    tavmir_store::GenericCommand command;
    command.kind = tavmir_store::CommandKind::SourcesUpdate{std::move(sources), std::move(removals), hard_refresh_};
    hard_refresh_ = false;
    // A command actor that has gone ends the actor.
    co_await commands_.send(std::move(command));
  }

 private:
  Task<void> start_service() {
    tavmir::service::SourceDetectArgs args;
    auto service = co_await SourceDetectHandle::spawn(ipc_, args, false, options_.service);
    auto receiver = co_await service.take_receiver();
    const std::uint32_t channel = service.channel_id();
    service_.reset();
    service_.emplace(std::move(service));
    started_ = DetectClock::now();
    hard_refresh_ = true;
    tavmir_async::spawn(forward_detected_sources(std::move(receiver), own_, channel)).detach();
  }

  bool is_current(std::uint32_t channel) const { return service_ && service_->channel_id() == channel; }

  // After a death: a growing pause, then a new service; none after too many in a row.
  void schedule_restart(std::uint32_t channel) {
    if (DetectClock::now() - started_ >= options_.restarts.healthy_after) crashes_ = 0;
    ++crashes_;
    if (crashes_ >= options_.restarts.max_crashes) {
      tavmir_log::error(kLogTarget, "Source detect service keeps ending, not restarting");
      return;
    }
    auto delay = options_.restarts.first_delay;
    for (int i = 1; i < crashes_ && delay < options_.restarts.max_delay; ++i) delay *= 2;
    delay = std::min(delay, options_.restarts.max_delay);
    tavmir_async::spawn(restart_detection_later(own_, channel, delay)).detach();
  }

  tavmir::ipc::manager::IpcManagerHandle ipc_;
  command::CommandActorHandle commands_;
  SourceDetectActorOptions options_;
  tavmir_async::mpsc::Sender<SourceDetectRequest> own_;
  tavmir_async::mpsc::Receiver<SourceDetectRequest> requests_;
  tavmir_async::CancellationToken unreachable_;
  std::optional<SourceDetectHandle> service_;
  DetectClock::time_point started_{};
  bool hard_refresh_ = false;
  int crashes_ = 0;
};

Task<void> run_source_detect(std::shared_ptr<SourceDetectLoop> actor) { co_await actor->run(); }

}  // namespace

tavmir_store::SourceUpdate source_update_from_metadata(const tavmir_store::service::SourceMetadata& metadata) {
  tavmir_store::SourceUpdate update;
  update.id = metadata.id;
  update.name = metadata.name;
  if (std::holds_alternative<tavmir_store::service::SourceKind::Camera>(metadata.kind.value)) {
    update.kind = tavmir_store::SourceKind::Camera{};
  } else if (std::holds_alternative<tavmir_store::service::SourceKind::Microphone>(metadata.kind.value)) {
    update.kind = tavmir_store::SourceKind::Microphone{};
  } else {
    update.kind = tavmir_store::SourceKind::Screen{detected_is_window(metadata.kind)};
  }
  update.status = metadata.status == tavmir_store::service::SourceStatus::Connected
                      ? tavmir_store::SourceStatus::Connected
                      : tavmir_store::SourceStatus::Disconnected;
  update.authorized = metadata.authorized;
  for (const auto& config : metadata.supported_configurations) {
    const auto& camera = std::get<tavmir_store::service::SupportedSourceConfiguration::Camera>(config.value);
    update.supported_configurations.push_back(tavmir_store::SupportedSourceConfiguration::Camera{
        camera.resolution.first, camera.resolution.second, static_cast<double>(camera.framerate)});
  }
  return update;
}

std::pair<std::vector<tavmir_store::SourceUpdate>, std::vector<std::string>> split_source_updates(
    std::vector<tavmir_store::SourceUpdate> updates) {
  std::vector<tavmir_store::SourceUpdate> sources;
  std::vector<std::string> removals;
  for (auto& update : updates) {
    const auto* screen = std::get_if<tavmir_store::SourceKind::Screen>(&update.kind.value);
    if (update.status == tavmir_store::SourceStatus::Disconnected && screen != nullptr && screen->is_window) {
      removals.push_back(std::move(update.id));
    } else {
      sources.push_back(std::move(update));
    }
  }
  return {std::move(sources), std::move(removals)};
}

SourceDetectActorHandle spawn(tavmir::ipc::manager::IpcManagerHandle ipc, command::CommandActorHandle commands,
                              SourceDetectActorOptions options) {
  auto [tx, rx] = tavmir_async::mpsc::channel<SourceDetectRequest>(kQueueCapacity);
  tavmir_async::CancellationToken unreachable;
  auto actor = std::make_shared<SourceDetectLoop>(std::move(ipc), std::move(commands), std::move(options), tx,
                                                  std::move(rx), unreachable);
  tavmir_async::spawn(run_source_detect(std::move(actor))).detach();
  return SourceDetectActorHandle(std::move(tx), handle_lifetime(unreachable));
}

}  // namespace tavmir::process::main::runtime::actors::source_detect
