#pragma once

// Voice activity detection with the Silero model (the interface with "h" and "c" states) on
// ONNX Runtime's CPU provider: 30-ms windows of 16 kHz mono audio, a window is speech when
// the model's probability is above 0.2, and unbroken runs of speech windows become segments
// in ticks of 1/10000 s from the first sample.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "tavmir_interval_utils/ticks.hpp"

namespace tavmir_onnx {
class Session;
}

namespace tavmir_vad {

inline constexpr std::size_t kWindowSamples = 480;
inline constexpr float kSpeechThreshold = 0.2f;
// The largest model file read.
inline constexpr std::uint64_t kMaxModelBytes = 64ull << 20;

struct SpeechSegment {
  tavmir_interval_utils::Ticks start;
  tavmir_interval_utils::Ticks end;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};

class SileroVad {
 public:
  // Throws tavmir::Error "Model path does not exist: <path>", the file's reading error (a
  // regular file of at most 64 MiB) or the runtime's message.
  explicit SileroVad(const std::filesystem::path& model);
  ~SileroVad();
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  // The speech of `samples`; the recurrent state carries over to the next call. Throws
  // tavmir::Error "Failed to get hn", "Failed to get cn", "Failed to get output" or the
  // runtime's message.
  std::vector<SpeechSegment> speech_segments(std::span<const float> samples);

 private:
  std::unique_ptr<tavmir_onnx::Session> session_;
  std::vector<float> h_;
  std::vector<float> c_;
};

}  // namespace tavmir_vad
