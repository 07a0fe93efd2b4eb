#pragma once

// Speech to timed words: the Silero detector finds the speech of a 16 kHz mono recording,
// each stretch widened by 0.05 s and merged where they meet; only that audio, joined, goes
// through whisper.cpp; every word comes back on the recording's own time line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavmir_interval_utils/ticks.hpp"

namespace tavmir_vad {
class SileroVad;
}
namespace tavmir_whisper {
class WhisperState;
}

namespace tavmir_transcribe::whisper {

inline constexpr int kSampleRate = 16000;

// A word and where it lies on the recording's time line, in seconds from its start.
struct TranscribedToken {
  std::string text;
  double start = 0;
  double end = 0;
};

struct TranscribedSegment {
  std::string text;
  std::vector<TranscribedToken> tokens;
};

// What whisper.cpp gave, as bytes: a token with its times in 10 ms on the speech-only
// buffer, and a segment with its text and tokens.
struct RawToken {
  std::string bytes;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};
struct RawSegment {
  std::string bytes;
  std::vector<RawToken> tokens;
};

// The speech-only buffer: the grown segments' samples, joined, and where each grown segment
// lies on the buffer's time line.
struct SpeechCut {
  std::vector<float> samples;
  std::vector<tavmir_interval_utils::TickRange> retimed;
};
SpeechCut cut_speech(std::span<const float> samples, const std::vector<tavmir_interval_utils::TickRange>& grown);

// whisper.cpp's segments as words on the recording's time line. A word's bytes are joined
// before they are read as UTF-8 (whisper.cpp splits characters between tokens); what stays
// invalid becomes U+FFFD. Throws tavmir::Error "retimed_time is not in any retimed_vad
// segment" when there is no retimed segment at all.
std::vector<TranscribedSegment> map_segments(const std::vector<RawSegment>& raw,
                                             const std::vector<tavmir_interval_utils::TickRange>& grown,
                                             const std::vector<tavmir_interval_utils::TickRange>& retimed);

class Transcriber {
 public:
  // Loads the whisper model (a regular file) and the voice activity model. Throws
  // tavmir::Error with the binding's, the detector's or the library's text.
  Transcriber(const std::filesystem::path& whisper_model, const std::filesystem::path& vad_model);
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  using Progress = std::function<void(float)>;  // share of the speech processed, 0 to 1
  using Abort = std::function<bool()>;          // true stops the transcription

  // Blocks until whisper.cpp is done. Recordings without speech give no segments. Throws
  // tavmir::Error "Transcription aborted", "Audio is too long to transcribe", the
  // detector's or whisper.cpp's failure. The callables are released before it returns.
  std::vector<TranscribedSegment> transcribe(std::span<const float> samples, Progress progress, Abort abort);

 private:
  std::unique_ptr<tavmir_vad::SileroVad> vad_;
  std::unique_ptr<tavmir_whisper::WhisperState> state_;
};

}  // namespace tavmir_transcribe::whisper
