#include "service/services/source_detect/source_detect.hpp"

#include <memory>
#include <variant>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::service::services::source_detect {
namespace {

namespace capture = tavmir_capture;
namespace records = tavmir_store::service;

constexpr std::string_view kTarget = "tavmir::service::services::source_detect";

SourceDetectServiceMessage sources_updated(const std::vector<capture::SourceEntry>& entries) {
  std::vector<records::SourceMetadata> list;
  list.reserve(entries.size());
  for (const auto& entry : entries) list.push_back(metadata(entry));
  return SourceDetectServiceMessage::SourcesUpdated{std::move(list)};
}

}  // namespace

records::SourceMetadata metadata(const capture::SourceEntry& entry) {
  const capture::CaptureSource& source = *entry.source;
  records::SourceMetadata m;
  m.id = source.id();
  m.name = source.name();
  capture::SourceKind kind = source.kind();
  switch (kind.tag) {
    case capture::SourceKind::Tag::Camera:
      m.kind = records::SourceKind::Camera{};
      break;
    case capture::SourceKind::Tag::Microphone:
      m.kind = records::SourceKind::Microphone{};
      break;
    case capture::SourceKind::Tag::Screen:
      m.kind = records::SourceKind::Screen{kind.is_window};
      break;
  }
  m.status = entry.status == capture::SourceStatus::Connected ? records::SourceStatus::Connected
                                                               : records::SourceStatus::Disconnected;
  m.authorized = entry.authorized;
  for (const auto& c : source.supported_configurations()) {
    m.supported_configurations.push_back(records::SupportedSourceConfiguration::Camera{
        {static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)}, c.framerate});
  }
  return m;
}

tavmir_async::Task<void> run(HandOver hand_over, capture::source::SourceManagerOptions options) {
  types::ServiceSender sender(hand_over.client);
  tavmir_log::info(kTarget, "Initializing source manager...");
  // The first enumeration may take a while (a slow sound server): off the service's thread.
  auto made = tavmir_async::spawn_blocking(
      [options = std::move(options)]() mutable { return std::make_shared<capture::source::SourceManager>(std::move(options)); });
  std::shared_ptr<capture::source::SourceManager> manager = co_await made.join();
  tavmir_log::info(kTarget, "Loading connected sources...");
  SourceDetectServiceMessage first = sources_updated(manager->sources());
  co_await sender.send_source_detect(std::move(first));
  std::optional<tavmir_async::broadcast::Receiver<capture::source::SourceUpdate>> updates(manager->subscribe());
  while (true) {
    auto event = co_await tavmir_async::select(tavmir_async::branch<"cancel">(hand_over.token.cancelled_op()),
                                               tavmir_async::branch<"sources">(updates->recv_op()));
    if (event.is<"cancel">()) {
      tavmir_log::debug(kTarget, "Source detect handler cancelled");
      break;
    }
    SourceDetectServiceMessage changes = sources_updated(event.get<"sources">());
    co_await sender.send_source_detect(std::move(changes));
  }
  // The manager waits for its watcher's pass once nobody receives: not on this thread.
  updates.reset();
  auto released = tavmir_async::spawn_blocking([manager = std::move(manager)]() mutable { manager.reset(); });
  co_await released.join();
}

}  // namespace tavmir::service::services::source_detect
