#pragma once

// Sources for tests of filter chains.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_audio_filter/source.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_audio_filter_testing {

using tavmir_audio_filter::Block;
using tavmir_audio_filter::ReadResult;

// Answers each read with the next step of its script (the end of the stream once the
// script is done). A data step claims `frames` frames at `position` and writes as many of
// them as fit, each sample being value(frame position, channel).
class ScriptedSource final : public tavmir_audio_filter::AudioFilterSource {
 public:
  struct Step {
    enum class Kind { Data, End, Fail } kind = Kind::End;
    std::int64_t position = 0;
    std::uint64_t frames = 0;
    std::string error;
  };
  static Step data(std::int64_t position, std::uint64_t frames) { return {Step::Kind::Data, position, frames, {}}; }
  static Step end() { return {}; }
  static Step fail(std::string text) { return {Step::Kind::Fail, 0, 0, std::move(text)}; }

  // Exact in a float for positions below 2^21.
  static float value(std::int64_t position, std::size_t channel) {
    return static_cast<float>(position) + 0.25f * static_cast<float>(channel);
  }

  explicit ScriptedSource(std::vector<Step> script = {}) : steps(script.begin(), script.end()) {}

  void seek(std::int64_t position) override {
    seeks.push_back(position);
    if (seek_error) throw tavmir::Error(*seek_error);
  }

  ReadResult read(std::size_t channels, std::span<float> buffer) override {
    ++reads;
    if (steps.empty()) return std::nullopt;
    Step step = std::move(steps.front());
    steps.pop_front();
    switch (step.kind) {
      case Step::Kind::End:
        return std::nullopt;
      case Step::Kind::Fail:
        throw tavmir::Error(step.error);
      case Step::Kind::Data:
        break;
    }
    std::uint64_t fit = std::min<std::uint64_t>(step.frames, buffer.size() / channels);
    for (std::uint64_t f = 0; f < fit; ++f) {
      for (std::size_t c = 0; c < channels; ++c) {
        buffer[f * channels + c] = value(step.position + static_cast<std::int64_t>(f), c);
      }
    }
    return Block{step.position, step.frames};
  }

  std::deque<Step> steps;
  std::vector<std::int64_t> seeks;
  std::optional<std::string> seek_error;
  std::size_t reads = 0;
};

// Interleaved samples handed out in packets of `packet_frames` frames from the position of
// the last seek, then the end of the stream.
class VectorSource final : public tavmir_audio_filter::AudioFilterSource {
 public:
  VectorSource(std::vector<float> samples, std::size_t channels, std::uint64_t packet_frames)
      : samples_(std::move(samples)), channels_(channels), packet_frames_(packet_frames) {}

  void seek(std::int64_t position) override { position_ = position; }

  ReadResult read(std::size_t channels, std::span<float> buffer) override {
    if (channels != channels_) throw tavmir::Error("VectorSource: wrong channel count");
    std::uint64_t total = samples_.size() / channels_;
    if (position_ < 0 || static_cast<std::uint64_t>(position_) >= total) return std::nullopt;
    std::uint64_t frames = std::min<std::uint64_t>({packet_frames_, total - position_, buffer.size() / channels});
    if (frames == 0) throw tavmir::Error("Sample is larger than buffer");
    auto from = samples_.begin() + position_ * static_cast<std::int64_t>(channels_);
    std::copy(from, from + static_cast<std::int64_t>(frames * channels_), buffer.begin());
    Block block{position_, frames};
    position_ += static_cast<std::int64_t>(frames);
    return block;
  }

 private:
  std::vector<float> samples_;
  std::size_t channels_;
  std::uint64_t packet_frames_;
  std::int64_t position_ = 0;
};

// Reads `source` to its end through `read` (a callable returning a ReadResult into the
// span it is given) and returns the frames each block reported, concatenated.
template <typename Read>
std::vector<float> drain(Read&& read, std::size_t channels, std::size_t buffer_frames = 4096) {
  std::vector<float> out, buffer(buffer_frames * channels);
  while (ReadResult block = read(std::span<float>(buffer))) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(block->frames * channels));
  }
  return out;
}

}  // namespace tavmir_audio_filter_testing
