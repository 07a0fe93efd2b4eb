/*
 * Turns the audio of a media file into stored transcription segments. Decoded samples are pulled
 * one value at a time, gathered into a single vector and given whole to the transcriber, all
 * within one job on the blocking pool. Two detached coroutines run beside it: one passes progress
 * from a channel to the requester, the other turns a cancel into an atomic flag that the job's
 * abort callable reads. The task body starts them before the job, releases the watcher afterwards
 * and maps the outcome to a result, a cancel or an error text.
 */
#include "tasks/transcribe_media.hpp"

#include <climits>

#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::tasks::transcribe_media {

// Hands out the values of `pending_` one by one and decodes again once they are used up: after a
// sample of three values, the fourth call goes to the decoder. The loop skips samples that are not
// audio and audio samples without values, so an empty optional means that the decoder has ended.
std::optional<float> DecoderSampleSource::next() {
  while (at_ == pending_.size()) {
    std::optional<tavmir_decode::DecodedSample> sample = decoder_.next_sample();
    if (!sample) return std::nullopt;
    if (const auto* audio = std::get_if<std::shared_ptr<const tavmir_sample::AudioSample>>(&*sample)) {
      std::unique_ptr<tavmir_sample::AudioSampleData> data = (*audio)->data();
      std::span<const float> values = data->samples();
      // The values are copied because the span's owner, `data`, is gone at the end of this block.
      pending_.assign(values.begin(), values.end());
      at_ = 0;
    }
  }
  return pending_[at_++];
}

// Reads the source to its end or to the cap, block by block. With blocks of N values, 2N + 5
// values take rounds of N, N and 5; exactly 2N take a third round that adds nothing.
std::vector<float> collect_samples(SampleSource& source) {
  // One value past the 32-bit count is enough for the transcriber to refuse the whole.
  constexpr std::size_t kMostSamples = static_cast<std::size_t>(INT32_MAX) + 1;
  std::vector<float> block(kBlockSamples);
  std::vector<float> all;
  for (;;) {
    std::size_t filled = 0;
    while (filled < kBlockSamples && all.size() + filled < kMostSamples) {
      std::optional<float> value = source.next();
      if (!value) break;
      block[filled++] = *value;
    }
    all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(filled));
    // A block that is not full means the source ended or the cap was reached; the second test
    // catches a cap that falls exactly on a block's end.
    if (filled < kBlockSamples || all.size() >= kMostSamples) break;
  }
  return all;
}

std::vector<tavmir_transcribe::whisper::TranscribedSegment> transcribe_source(
    tavmir_transcribe::whisper::Transcriber& transcriber, SampleSource& source, std::function<void(float)> progress,
    std::function<bool()> abort) {
  std::vector<float> all = collect_samples(source);
  // Calling an empty std::function throws, so missing callables are replaced by ones that do
  // nothing and do not abort.
  if (!progress) progress = [](float) {};
  if (!abort) abort = [] { return false; };
  return transcriber.transcribe(all, std::move(progress), std::move(abort));
}

TranscribeMediaTaskResult run_transcription_job(const TranscribeMediaTaskArgs& args,
                                                std::function<void(float)> progress,
                                                std::shared_ptr<const std::atomic<bool>> abort) {
  // Call this from inside a catch block: it wraps the exception being handled under the step's
  // name. It logs and returns the error, and the caller throws it.
  auto failed = [](const char* step) {
    tavmir::Error error = tavmir::Error::context_over(std::current_exception(), step);
    tavmir_log::error(kTranscribeLogTarget, "{:#}", error);
    return error;
  };
  std::unique_ptr<tavmir_decode::Decoder> decoder;
  try {
    tavmir_decode::DecoderOptions options;
    options.path = args.media_path;
    // The decoder is asked for the rate the transcriber works at, and video is turned off because
    // just the audio is used.
    options.audio.sample_rate = tavmir_transcribe::whisper::kSampleRate;
    options.video.enabled = false;
    decoder = tavmir_decode::create_decoder(std::move(options));
  } catch (...) {
    throw failed("Failed to create decoder");
  }
  std::unique_ptr<tavmir_transcribe::whisper::Transcriber> transcriber;
  try {
    transcriber = std::make_unique<tavmir_transcribe::whisper::Transcriber>(args.whisper_model_path,
                                                                            args.silero_vad_model_path);
  } catch (...) {
    throw failed("Failed to create transcriber");
  }
  try {
    // The source reads from the decoder, which is declared outside the try and so outlives it.
    DecoderSampleSource source(*decoder);
    auto segments = transcribe_source(*transcriber, source, std::move(progress),
                                      [abort = std::move(abort)] { return abort && abort->load(); });
    TranscribeMediaTaskResult result;
    // Token texts are moved out of the transcriber's segments, which are not used afterwards; each
    // stored segment receives its tokens with their start and end.
    for (auto& segment : segments) {
      tavmir_store::TranscriptionSegment stored;
      stored.tokens.reserve(segment.tokens.size());
      for (auto& token : segment.tokens) {
        stored.tokens.push_back(tavmir_store::TranscriptionToken{std::move(token.text), token.start, token.end});
      }
      result.transcription.segments.push_back(std::move(stored));
    }
    return result;
  } catch (...) {
    throw failed("Failed to process");
  }
}

tavmir_async::Task<void> forward_transcription_progress(tavmir_async::broadcast::Receiver<float> progress,
                                                        std::shared_ptr<tavmir_task::TaskContext> context) {
  for (;;) {
    float share = 0;
    try {
      share = co_await progress.recv();
    } catch (const tavmir_async::ChannelClosed&) {
      // Closed is the normal end, once the job has let go of the sender. Falling behind also ends
      // the forwarding, while the transcription itself goes on.
      co_return;
    } catch (const tavmir_async::Lagged&) {
      co_return;
    }
    try {
      TranscribeMediaTaskUpdate update{TranscribeMediaTaskUpdate::Progress{share}};
      tavmir_task::TaskUpdatePtr erased = tavmir_task::make_update(std::move(update));
      co_await context->send_update(std::move(erased));
    } catch (const std::exception& e) {
      // A failed update is dropped and the next one is tried, but an abort of this coroutine has
      // to pass through or the loop would go on.
      if (tavmir_async::is_abort(e)) throw;
    }
  }
}

// Waits for whichever token fires first. Without `done`, this detached coroutine would go on
// waiting after a job that nobody cancelled.
tavmir_async::Task<void> watch_transcription_cancellation(tavmir_async::CancellationToken token,
                                                          std::shared_ptr<std::atomic<bool>> abort,
                                                          tavmir_async::CancellationToken done) {
  co_await tavmir_async::select(tavmir_async::branch<"cancel">(token.cancelled_op()),
                                tavmir_async::branch<"done">(done.cancelled_op()));
  // Asks the token itself and not which branch won, so a cancel that arrives together with the
  // job's end still sets the flag.
  if (token.is_cancelled()) {
    tavmir_log::info(kTranscribeLogTarget, "Transcribe media task cancelled, updating abort atomic");
    abort->store(true);
  }
}

tavmir_async::Task<TranscribeMediaTaskResult> TranscribeMediaTask::execute(std::shared_ptr<TaskContext> context,
                                                                           const TranscribeMediaTaskArgs& args) {
  tavmir_async::broadcast::Sender<float> progress(kProgressCapacity);
  // Subscribes before the job exists, so its first progress value already has a receiver.
  tavmir_async::spawn(forward_transcription_progress(progress.subscribe(), context)).detach();

  auto abort = std::make_shared<std::atomic<bool>>(false);
  tavmir_async::CancellationToken token = context->cancellation_token();
  tavmir_async::CancellationToken job_ended;
  tavmir_async::spawn(watch_transcription_cancellation(token, abort, job_ended)).detach();

  // The job's progress callable holds the channel's only sender: once the job has ended it is
  // gone, and the forwarder stops after what is still in the channel.
  auto job = [args = args, progress = std::move(progress), abort]() mutable {
    // std::function may copy its callable; the shared pointer lets the copies use one sender.
    auto sender = std::make_shared<tavmir_async::broadcast::Sender<float>>(std::move(progress));
    std::function<void(float)> report = [sender](float share) {
      try {
        sender->send(share);
      } catch (const tavmir_async::SendError<float>&) {
        // The forwarder has stopped: nobody listens any more.
      }
    };
    // Leaves `report` and its copies as the sender's owners, so the channel closes when the last
    // of them is destroyed.
    sender.reset();
    return run_transcription_job(args, std::move(report), abort);
  };
  std::optional<TranscribeMediaTaskResult> result;
  std::exception_ptr failure;
  try {
    result = co_await tavmir_async::spawn_blocking(std::move(job)).join();
  } catch (const std::exception& e) {
    // An abort concerns this coroutine and not the transcription: the watcher is released and the
    // exception goes on unchanged, without becoming a TaskFailure.
    if (tavmir_async::is_abort(e)) {
      job_ended.cancel();
      throw;
    }
    failure = std::current_exception();
  }
  // Releases the watcher after success and failure alike.
  job_ended.cancel();
  // Success is tested before the cancel, so a job that finished despite a late cancel still
  // delivers its result. A failure with the token cancelled is reported as Cancelled, whatever the
  // job threw.
  if (!failure) co_return std::move(*result);
  if (token.is_cancelled()) throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
  tavmir::Error error = tavmir::Error::from(failure);
  throw tavmir_task::TaskFailure(tavmir_task::TaskError::Other{"Transcription failed: " + error.alternate_form()});
}

}  // namespace tavmir::tasks::transcribe_media
