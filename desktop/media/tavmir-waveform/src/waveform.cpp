/*
 * Decodes a file's sound to mono at 16000 Hz and reduces it, window by window, to a low and a high
 * byte. compute_waveform opens the decoder and pulls single values through a SampleReader, which
 * queues a decoded block and refills when the queue runs dry. End of file and decoding failure
 * both reach compute_waveform as an empty value, so only a failed open is thrown on.
 */
#include "tavmir_waveform/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"

namespace tavmir_waveform {

namespace {

constexpr std::uint64_t kRate = 16000;

// Converting a float outside the byte's range is undefined, so loud samples are clamped first: a
// high of 2.0 gives 382.5 and becomes 255.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

}  // namespace

SampleReader::SampleReader(std::unique_ptr<tavmir_decode::Decoder> decoder) : decoder_(std::move(decoder)) {}
// Defined here, where Decoder is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
SampleReader::~SampleReader() = default;

std::optional<float> SampleReader::next() {
  // A loop, because a picture or an empty sound block leaves the queue empty.
  while (queue_.empty()) {
    if (ended_) return std::nullopt;
    std::optional<tavmir_decode::DecodedSample> sample;
    try {
      sample = decoder_->next_sample();
    } catch (const std::exception&) {
      // What was decoded before the failure still makes a waveform.
      sample.reset();
    }
    if (!sample) {
      // Remembered so that later calls do not ask the decoder again.
      ended_ = true;
      return std::nullopt;
    }
    if (auto* audio = std::get_if<std::shared_ptr<const tavmir_sample::AudioSample>>(&*sample)) {
      const auto values = (*audio)->data()->samples();
      queue_.insert(queue_.end(), values.begin(), values.end());
    }
  }
  const float value = queue_.front();
  queue_.pop_front();
  return value;
}

std::vector<std::uint8_t> compute_waveform(const WaveformArgs& args) {
  if (args.points_per_second == 0) throw tavmir::Error("Points per second must be at least 1");
  tavmir_decode::DecoderOptions options;
  options.path = args.path;
  options.audio.sample_rate = kRate;
  options.audio.channel_layout = tavmir_sample::AudioSampleChannelLayout::Mono{};
  options.audio.exact_timestamps = false;
  // Only the sound: a picture stream is never opened, however damaged or large.
  options.video.enabled = false;
  std::unique_ptr<tavmir_decode::Decoder> decoder;
  try {
    decoder = tavmir_decode::create_decoder(std::move(options));
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to open decoder");
  }
  SampleReader reader(std::move(decoder));

  // Whole division: 100 points give 160 samples, and more than 16000 points give 0, which yields
  // an empty result.
  const std::uint64_t window = kRate / args.points_per_second;
  std::vector<std::uint8_t> out;
  for (;;) {
    float low = std::numeric_limits<float>::max();
    float high = -std::numeric_limits<float>::max();
    std::uint64_t count = 0;
    while (count < window) {
      const auto value = reader.next();
      if (!value) break;
      ++count;
      // A NaN compares false and changes neither.
      if (*value < low) low = *value;
      if (*value > high) high = *value;
    }
    // Untouched bounds mean nothing was taken in, as when the sound ends exactly on a window's
    // edge; no pair is written.
    if (low == std::numeric_limits<float>::max() && high == -std::numeric_limits<float>::max()) break;
    // For a low of -0.5: 0.5 cubed is 0.125, times 127.5 is 15.9, stored as 15. A high of 0.5
    // mirrors it: (2 - 0.125) * 127.5 = 239.06, stored as 239.
    const float a = std::pow(low + 1.0f, 3.0f);
    out.push_back(to_byte(((a + -1.0f) + 1.0f) * 127.5f));
    const float b = std::pow(1.0f - high, 3.0f);
    out.push_back(to_byte(((1.0f - b) + 1.0f) * 127.5f));
    if (count < window) break;
  }
  return out;
}

}  // namespace tavmir_waveform
