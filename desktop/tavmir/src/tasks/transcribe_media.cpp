#include "tasks/transcribe_media.hpp"

#include <climits>

#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::tasks::transcribe_media {

std::optional<float> DecoderSampleSource::next() {
  while (at_ == pending_.size()) {
    std::optional<tavmir_decode::DecodedSample> sample = decoder_.next_sample();
    if (!sample) return std::nullopt;
    if (const auto* audio = std::get_if<std::shared_ptr<const tavmir_sample::AudioSample>>(&*sample)) {
      std::unique_ptr<tavmir_sample::AudioSampleData> data = (*audio)->data();
      std::span<const float> values = data->samples();
      pending_.assign(values.begin(), values.end());
      at_ = 0;
    }
  }
  return pending_[at_++];
}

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
    if (filled < kBlockSamples || all.size() >= kMostSamples) break;
  }
  return all;
}

std::vector<tavmir_transcribe::whisper::TranscribedSegment> transcribe_source(
    tavmir_transcribe::whisper::Transcriber& transcriber, SampleSource& source, std::function<void(float)> progress,
    std::function<bool()> abort) {
  std::vector<float> all = collect_samples(source);
  if (!progress) progress = [](float) {};
  if (!abort) abort = [] { return false; };
  return transcriber.transcribe(all, std::move(progress), std::move(abort));
}

TranscribeMediaTaskResult run_transcription_job(const TranscribeMediaTaskArgs& args,
                                                std::function<void(float)> progress,
                                                std::shared_ptr<const std::atomic<bool>> abort) {
  auto failed = [](const char* step) {
    tavmir::Error error = tavmir::Error::context_over(std::current_exception(), step);
    tavmir_log::error(kTranscribeLogTarget, "{:#}", error);
    return error;
  };
  std::unique_ptr<tavmir_decode::Decoder> decoder;
  try {
    tavmir_decode::DecoderOptions options;
    options.path = args.media_path;
    options.audio.sample_rate = tavmir_transcribe::whisper::kSampleRate;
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
    DecoderSampleSource source(*decoder);
    auto segments = transcribe_source(*transcriber, source, std::move(progress),
                                      [abort = std::move(abort)] { return abort && abort->load(); });
    TranscribeMediaTaskResult result;
    for (auto& segment : segments) {
      result.transcription.segments.push_back(tavmir_store::TranscriptionSegment{std::move(segment.tokens)});
    }
    return result;
  } catch (...) {
    throw failed("Failed to process");
  }
}

}  // namespace tavmir::tasks::transcribe_media
