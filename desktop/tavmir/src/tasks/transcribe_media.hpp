#pragma once

// The work of a "transcribe_media" request: the decoded sound of a media file at 16 kHz mono,
// collected in blocks of 30 s, through the transcriber, as one blocking job. The body
// (`TranscribeMediaTask::execute`, kinds.hpp) runs it beside two tasks of its own: one that
// sends the job's progress as updates, one that sets the job's abort flag when the request is
// cancelled.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tasks/payloads.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_task/kind.hpp"
#include "tavmir_transcribe/whisper.hpp"

namespace tavmir_decode {
class Decoder;
}

namespace tavmir::tasks::transcribe_media {

inline constexpr std::size_t kBlockSamples = 480000;
inline constexpr std::size_t kProgressCapacity = 128;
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

// Sends every value of `progress` as a `Progress` update, one after another; a failed send is
// skipped. Ends when the channel closes or the receiver has fallen behind.
tavmir_async::Task<void> forward_transcription_progress(tavmir_async::broadcast::Receiver<float> progress,
                                                        std::shared_ptr<tavmir_task::TaskContext> context);

// Sets `abort` once `token` is cancelled. Also ends, without setting it, once `done` is
// cancelled: the body cancels `done` when its job has ended, so that no watcher outlives its
// request.
tavmir_async::Task<void> watch_transcription_cancellation(tavmir_async::CancellationToken token,
                                                          std::shared_ptr<std::atomic<bool>> abort,
                                                          tavmir_async::CancellationToken done);

}  // namespace tavmir::tasks::transcribe_media
