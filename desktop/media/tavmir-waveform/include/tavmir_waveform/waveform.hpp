#pragma once

// The sound of a media file reduced to peaks for drawing its waveform: for every window of
// mono sound at 16000 Hz, one byte for the lowest and one for the highest value, on a curve
// that enlarges quiet passages. 127 is silence; the low byte runs from 0 (-1.0) to 127, the
// high byte from 127 to 255 (+1.0).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tavmir_decode {
class Decoder;
}

namespace tavmir_waveform {

struct WaveformArgs {
  std::filesystem::path path;
  // Windows per second of sound.
  std::uint64_t points_per_second = 100;
};

// Two bytes per window, low then high, in time order; a last short window counts. A file
// without sound gives none, and a file that fails to decode part way gives the peaks before
// the failure. Throws tavmir::Error "unable to open decoder" (over the decoder's error) and
// "Points per second must be at least 1".
std::vector<std::uint8_t> compute_waveform(const WaveformArgs& args);

// The decoder's sound values one by one; pictures are skipped, and a decoding failure ends
// the sound as the end of the file does.
class SampleReader {
 public:
  explicit SampleReader(std::unique_ptr<tavmir_decode::Decoder> decoder);
  ~SampleReader();
  std::optional<float> next();

 private:
  std::unique_ptr<tavmir_decode::Decoder> decoder_;
  std::deque<float> queue_;
  bool ended_ = false;
};

}  // namespace tavmir_waveform
