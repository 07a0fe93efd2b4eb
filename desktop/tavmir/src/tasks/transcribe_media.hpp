#pragma once

// The work of a "transcribe_media" request that needs no task framework: the decoded sound
// of a media file at 16 kHz mono, collected in blocks of 30 s, through the transcriber.
// The request's body (progress forwarding, cancellation watching) runs it as one blocking job.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tasks/payloads.hpp"
#include "tavmir_transcribe/whisper.hpp"

namespace tavmir_decode {
class Decoder;
}

namespace tavmir::tasks::transcribe_media {

inline constexpr std::size_t kBlockSamples = 480000;
inline constexpr const char* kTranscribeLogTarget = "tavmir::tasks::transcribe_media";

// One value at a time; none at the end; throws what the stream's failure is.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual std::optional<float> next() = 0;
};

// The audio values of a decoder, in stream order; pictures are skipped.
class DecoderSampleSource final : public SampleSource {
 public:
  explicit DecoderSampleSource(tavmir_decode::Decoder& decoder) : decoder_(decoder) {}
  std::optional<float> next() override;

 private:
  tavmir_decode::Decoder& decoder_;
  std::vector<float> pending_;
  std::size_t at_ = 0;
};

// Every value of `source`, read in blocks of 30 s: at most one past whisper.cpp's 32-bit
// count, which the transcriber then refuses.
std::vector<float> collect_samples(SampleSource& source);

// The collected values transcribed in one call.
std::vector<tavmir_transcribe::whisper::TranscribedSegment> transcribe_source(
    tavmir_transcribe::whisper::Transcriber& transcriber, SampleSource& source,
    std::function<void(float)> progress, std::function<bool()> abort);

// The blocking job: decode, load the models, transcribe. Throws tavmir::Error under
// "Failed to create decoder", "Failed to create transcriber" or "Failed to process".
TranscribeMediaTaskResult run_transcription_job(const TranscribeMediaTaskArgs& args,
                                                std::function<void(float)> progress,
                                                std::shared_ptr<const std::atomic<bool>> abort);

}  // namespace tavmir::tasks::transcribe_media
