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

// The stamps of a microphone's blocks (nanoseconds of CLOCK_MONOTONIC). They follow the
// count of the frames from the first block's measured instant, so that blocks line up
// exactly, and each block moves the count a little towards its measured start: the error is
// averaged over about kSmoothingBlocks blocks and at most 1/kMaxStepShare of a block's
// length is taken per block. A sound card whose clock runs apart from the monotonic clock
// (the sound server's null sink, for one, gives 0.2 ms a second too many) is thus followed
// as it goes, up to 10 ms a second, and the few milliseconds of noise of the measurements
// are not. A measurement kResyncNanos or further from the count (a stall whose sound the
// server could not keep, an overrun) starts the count afresh there.
class BlockStamps {
 public:
  static constexpr int64_t kResyncNanos = 100'000'000;
  static constexpr int64_t kSmoothingBlocks = 50;
  static constexpr int64_t kMaxStepShare = 100;

  BlockStamps(uint32_t sample_rate, uint64_t block_frames) : rate_(sample_rate), block_frames_(block_frames) {}
  struct Stamp {
    int64_t time = 0;
    // Where the count stood, from the measurement, when it started afresh.
    std::optional<int64_t> jumped;
  };
  // The stamp of the block that starts with the next frame, measured at `measured`.
  Stamp next(int64_t measured);
  // `frames` more frames went by (those of the block stamped last, as they come).
  void count(uint64_t frames) { counted_ += frames; }
  // The frames ahead do not follow those before (a hole): the next block starts afresh.
  void reset() { origin_.reset(); }
  bool started() const { return origin_.has_value(); }

 private:
  int64_t nanos(uint64_t frames) const;
  uint32_t rate_;
  uint64_t block_frames_;
  std::optional<int64_t> origin_;  // where the count's first frame lies, moved by the corrections
  uint64_t counted_ = 0;
  int64_t error_average_ = 0;  // the measured instants less the count, averaged
};

// The microphones, in the server's order. No sound server: none, with a warning the first
// time. Throws when the server does not answer in 2 seconds.
std::vector<SharedSource> enumerate_microphones();

// Why no microphone can be recorded here, as the sound server's absence says it ("no sound
// server: Connection refused", or that it did not answer within 2 seconds); none when a
// sound server answers. Blocks for as long as it asks.
std::optional<std::string> sound_server_unavailable();

}  // namespace tavmir_capture::microphone
