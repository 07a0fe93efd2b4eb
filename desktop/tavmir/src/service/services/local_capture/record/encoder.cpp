#include "service/services/local_capture/record/encoder.hpp"

#include <cstddef>
#include <utility>

#include "tavmir_log/log.hpp"

namespace tavmir::service::services::local_capture::record {

EncodeWorker::Output EncodeWorker::open(const Options& options) { return tavmir_encode::create_encoder(options); }

void EncodeWorker::write(Output& encoder, Request request, const std::string&) {
  if (auto* video = std::get_if<Request::Video>(&request.value)) {
    try {
      encoder->send_video(std::move(video->sample));
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("Failed to encode video sample");
    }
  } else if (auto* audio = std::get_if<Request::Audio>(&request.value)) {
    try {
      encoder->send_audio(std::move(audio->sample));
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("Failed to encode audio sample");
    }
  } else if (std::holds_alternative<Request::Flush>(request.value)) {
    try {
      encoder->flush();
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("Failed to flush the file");
    }
  }
}

std::optional<tavmir::Error> EncodeWorker::finish(Output& encoder) {
  try {
    encoder->finish();
  } catch (const std::exception&) {
    return tavmir::Error::from_current();
  }
  return std::nullopt;
}

bool EncodeWorker::finish_after_failure(Output& encoder, const std::string& label) {
  try {
    encoder->finish();
    tavmir_log::info(kEncoderLogTarget, "Encoder '{}' finished its file after the failure", label);
    return true;
  } catch (const std::exception&) {
    tavmir_log::error(kEncoderLogTarget, "Encoder '{}' could not finish its file after the failure: {}", label,
                      tavmir::Error::from_current().alternate_form());
    return false;
  }
}

void EncodeWorker::abandon(Output& encoder, const std::string& label) {
  tavmir_log::warn(kEncoderLogTarget,
                   "Recording session terminated before asking encoder '{}' to finalize, attempting forced "
                   "finalization",
                   label);
  try {
    encoder->finish();
    tavmir_log::info(kEncoderLogTarget, "Encoder '{}' forced-finalized successfully", label);
  } catch (const std::exception&) {
    tavmir_log::error(kEncoderLogTarget, "Encoder '{}' forced-finalization failed: {}", label,
                      tavmir::Error::from_current().alternate_form());
  }
}

Offer EncodeWorkerHandle::send_video(std::shared_ptr<const tavmir_sample::VideoSample> sample) const {
  return offer(requests, EncodeWorkerRequest{EncodeWorkerRequest::Video{std::move(sample)}});
}

Offer EncodeWorkerHandle::send_audio(std::shared_ptr<const tavmir_sample::AudioSample> sample) const {
  return offer(requests, EncodeWorkerRequest{EncodeWorkerRequest::Audio{std::move(sample)}});
}

Offer EncodeWorkerHandle::send_flush() const {
  return offer(requests, EncodeWorkerRequest{EncodeWorkerRequest::Flush{}});
}

tavmir_async::Task<EncodeWorkerHandle> start_encode_worker(tavmir_encode::EncoderOptions options, std::string id,
                                                           WorkerWaits waits) {
  const std::size_t capacity = options.video ? kWorkerQueueCapacity : kSoundWorkerQueueCapacity;
  return start_worker<EncodeWorker>(std::move(options), std::move(id), waits, capacity);
}

}  // namespace tavmir::service::services::local_capture::record
