#include "tavmir_audio_filter_noise_cancelling/deepfilternet/filter.hpp"

#include <sys/stat.h>

#include <utility>

#include "tavmir_base/file.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_audio_filter_noise_cancelling::deepfilternet {

DeepFilterNetSettings filter_settings() {
  DeepFilterNetSettings s;
  s.channels = 1;
  s.post_filter = false;
  s.post_filter_beta = 0.02f;
  s.attenuation_limit_db = 100.0f;
  s.min_lsnr_db = -10.0f;
  s.max_erb_lsnr_db = 30.0f;
  s.max_df_lsnr_db = 20.0f;
  s.mask_reduction = MaskReduction::Mean;
  return s;
}

DeepFilterNetFilter::DeepFilterNetFilter(std::filesystem::path model_path,
                                         std::shared_ptr<DeepFilterNetSlot> shared_model)
    : model_path_(std::move(model_path)), shared_model_(std::move(shared_model)) {}

void DeepFilterNetFilter::load() {
  std::lock_guard lock(shared_model_->mutex);
  if (shared_model_->model) {
    model_ = shared_model_->model->clone();
  } else {
    struct stat st {};
    if (::stat(model_path_.c_str(), &st) != 0) {
      // A missing or unreadable file is the reader's error, tried again at every read.
      tavmir::read_regular_file<std::string>(model_path_, MAX_ARCHIVE_BYTES);
    }
    const auto same_file = [&](const DeepFilterNetSlot::Failure& f) {
      return f.size == static_cast<std::uintmax_t>(st.st_size) && f.modified.tv_sec == st.st_mtim.tv_sec &&
             f.modified.tv_nsec == st.st_mtim.tv_nsec;
    };
    // A load that failed after the file was read fails the same way until the file changes:
    // the audio thread does not extract and build the graphs again at every read.
    if (shared_model_->failure && same_file(*shared_model_->failure)) throw shared_model_->failure->error;
    tavmir_log::debug(LOG_TARGET, "Reading the DeepFilterNet model archive {}", model_path_.string());
    auto bytes = tavmir::read_regular_file<std::string>(model_path_, MAX_ARCHIVE_BYTES);
    try {
      DeepFilterNetModel model =
          init_models(extract_models(std::as_bytes(std::span(bytes.data(), bytes.size()))), filter_settings());
      shared_model_->model = model.clone();
      shared_model_->failure.reset();
      model_ = std::move(model);
    } catch (const std::exception&) {
      tavmir::Error error = tavmir::Error::from_current();
      shared_model_->failure = DeepFilterNetSlot::Failure{static_cast<std::uintmax_t>(st.st_size), st.st_mtim, error};
      throw error;
    }
  }
  dry_.assign(model_->delay(), 0.0f);
  dry_at_ = 0;
}

tavmir_audio_filter::ReadResult DeepFilterNetFilter::process(tavmir_audio_filter::FilterSourceBuffer& buffer,
                                                             std::size_t channels, std::span<float> output,
                                                             float strength) {
  if (channels != 1) throw tavmir::Error("deepfilternet only supports mono audio (currently)");
  if (output.size() < HOP_FRAMES * channels) {
    throw tavmir::Error::format("Buffer is too small. Requested {} samples, but buffer only has size {}",
                                HOP_FRAMES * channels, output.size());
  }
  if (!model_) load();

  tavmir_audio_filter::ReadResult block = buffer.read(HOP_FRAMES, channels, input_hop_);
  if (!block) return block;
  const std::size_t samples = HOP_FRAMES * channels;
  std::fill(input_hop_.begin() + static_cast<std::ptrdiff_t>(block->frames * channels),
            input_hop_.begin() + static_cast<std::ptrdiff_t>(samples), 0.0f);

  // One channel: the hop as it is is the one row of the noisy array.
  std::vector<float> enhanced(samples, 0.0f);
  model_->process_frame(std::span<const float>(input_hop_.data(), samples), enhanced);
  std::copy(enhanced.begin(), enhanced.end(), output.begin());

  // The dry part lags as much as the enhanced one, so that the two line up in the mix.
  for (std::size_t i = 0; i < samples; ++i) {
    const float dry = dry_[dry_at_];
    dry_[dry_at_] = input_hop_[i];
    dry_at_ = (dry_at_ + 1) % dry_.size();
    if (strength < FULL_WET_STRENGTH) output[i] = output[i] * strength + dry * (1.0f - strength);
  }
  return block;
}

}  // namespace tavmir_audio_filter_noise_cancelling::deepfilternet
