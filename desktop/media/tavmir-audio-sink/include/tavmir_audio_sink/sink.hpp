#pragma once

// Audio output on the default output device (PulseAudio's default sink). Pushed audio goes
// into an AudioBuffer per source that converts it to the device's rate and channel count;
// the stream's callback fills each block the server asks for from them, mixed, silence where
// nothing is buffered.
// The sink has no pause and no seek: it plays what was pushed, as soon as asked, or when
// it is due.
//
// The stream runs on PulseAudio's threaded main loop, in float at the default sink's own
// rate and channels, with a 50 ms buffer asked for. The buffers sit behind one
// tavmir_async::Mutex, which the stream's write callback takes with blocking_lock. Sound is
// placed by time, not by how much is queued: a null sink mixes up to 2 s ahead when nothing
// asked for a short latency and leaves a new stream without requests that long, and the
// sound pushed meanwhile is dropped instead of delaying all that follows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavmir_async/task.hpp"
#include "tavmir_sample/audio.hpp"

namespace tavmir_audio_sink {

enum class OutputSampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

const char* format_name(OutputSampleFormat format);
std::size_t format_bytes(OutputSampleFormat format);

// One supported configuration range of a device.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_size;
  OutputSampleFormat format = OutputSampleFormat::F32;
};

struct OutputStreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const OutputStreamConfig&) const = default;
};

struct ChosenConfig {
  OutputStreamConfig config;
  OutputSampleFormat format = OutputSampleFormat::F32;
};

// Lists the device's ranges afresh (throws when listing fails).
using RangeLister = std::function<std::vector<ConfigRange>()>;

// The first configuration of the preference order (formats F32, I32, U32, I16, U16, I8, U8,
// U64, F64, I64; then stereo at 44.1 kHz, 48 kHz, mono at both, the range's maximum...).
// Throws "No suitable audio output configuration found" after logging the ranges.
ChosenConfig choose_output_config(const RangeLister& list);

// Writes `values` converted to `format` into the first values.size() samples of `out`.
void convert_samples(OutputSampleFormat format, std::span<const float> values, std::uint8_t* out);
// Fills a block of `samples` samples: silence first, then what `read` wrote (its count).
void fill_output_block(OutputSampleFormat format, std::uint8_t* out, std::size_t samples, std::vector<float>& scratch,
                       const std::function<std::size_t(std::span<float>)>& read);

// The block `out` as the sum of `sources` parts, read in order by `read(i, part)` (the
// count of values it wrote); where more than one part sounds the sum is clipped to full
// scale, one part plays as it is. The count of values of the longest part.
std::size_t mix_block(std::span<float> out, std::span<float> part, std::size_t sources,
                      const std::function<std::size_t(std::size_t, std::span<float>)>& read);

// How a block the server asks for lines up the buffered sound with the time it is heard.
struct OutputAlignment {
  std::uint64_t drop = 0;  // frames of the oldest sound dropped: they are late
  std::uint64_t lead = 0;  // frames of silence before the sound: it is early
  bool operator==(const OutputAlignment&) const = default;
};
// Sound within this of its time plays as it is: the stream's clock and the monotonic one
// drift apart slowly, and each correction is a small cut.
inline constexpr double kAlignmentTolerance = 0.015;
// `late`: seconds from when the oldest buffered frame is due to when the block's first
// frame is heard (negative: early). `held` frames are buffered, `requested` asked for.
OutputAlignment align_output(double late, std::uint64_t held, std::uint64_t requested, std::uint32_t rate);

class AudioSink {
 public:
  // Connects to the sound server (at most 2 s), opens a stream on its default sink and
  // starts it playing silence. "Default output device is not available" without a server
  // or a sink.
  AudioSink();
  ~AudioSink();
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;

  // Queues the sample for playing; the buffer's conversion errors. With `due` (on the
  // monotonic clock) its first frame is heard then: the stream's reported latency places
  // it, and sound that fell behind (the server asked for nothing for a while) is dropped
  // rather than played late. Without it the sound plays as soon as asked. Each `source`
  // has a queue of its own; the sources sound together, summed and clipped to full scale.
  tavmir_async::Task<void> push(std::shared_ptr<const tavmir_sample::AudioSample> sample,
                                std::optional<std::chrono::steady_clock::time_point> due = std::nullopt,
                                std::string source = {});

  const OutputStreamConfig& config() const;
  // The server's latency of the stream in microseconds (what was written until it is heard).
  std::optional<std::uint64_t> latency_us() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmir_audio_sink
