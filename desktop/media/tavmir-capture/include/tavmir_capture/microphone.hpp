#pragma once

// The microphones of the machine: the sound server's sources that are not the monitors of
// its sinks. A microphone keeps the formats it can be recorded in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_capture/source.hpp"

namespace tavmir_capture::microphone {

// One format a microphone can be opened in (32-bit float samples).
struct SupportedConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  bool operator==(const SupportedConfig&) const = default;
};

class NativeMicrophoneSource final : public CaptureSource {
 public:
  NativeMicrophoneSource(std::string id, std::string name, std::vector<SupportedConfig> formats)
      : id_(std::move(id)), name_(std::move(name)), formats_(std::move(formats)) {}
  const std::string& id() const override { return id_; }
  const std::string& name() const override { return name_; }
  SourceKind kind() const override { return SourceKind::microphone(); }
  // Empty: the formats are for microphone capture only.
  std::vector<SupportedSourceConfiguration> supported_configurations() const override { return {}; }
  const std::vector<SupportedConfig>& formats() const { return formats_; }

 private:
  std::string id_;
  std::string name_;
  std::vector<SupportedConfig> formats_;
};

// What the sound server says of one of its sources.
struct ServerSource {
  std::string name;
  std::string description;
  bool is_monitor = false;  // the monitor of a sink: a render-only endpoint
  uint8_t channels = 0;
  uint32_t rate = 0;
};

// The rates a microphone is offered at.
inline constexpr uint32_t kRates[] = {16000, 22050, 32000, 44100, 48000, 64000, 88200, 96000};

// The microphone a server source becomes; none for a monitor. The name takes U+FFFD for
// bytes that are not UTF-8; the format is the source's own channels (1 or 2) and rate,
// when that rate is one of kRates.
std::shared_ptr<const NativeMicrophoneSource> microphone_from(const ServerSource& source);

// The sources of the sound server. Throws tavmir::Error when the server does not answer an
// operation within `limit`; none when there is no server to ask.
std::optional<std::vector<ServerSource>> query_server_sources(std::chrono::milliseconds limit);

// The microphones, in the server's order. No sound server: none, with a warning the first
// time. Throws when the server does not answer in 2 seconds.
std::vector<SharedSource> enumerate_microphones();

}  // namespace tavmir_capture::microphone
