// One hop through the deep filtering model: analysis, features, the encoder, the stage
// decision by the local SNR, ERB gains and the deep filter, synthesis.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "tavmir_audio_filter_noise_cancelling/deepfilternet/model.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_audio_filter_noise_cancelling::deepfilternet {

namespace {

// Takes one hop of samples per channel through the model and returns the local SNR that the
// encoder estimated, or a fixed value when an early exit is taken. The hop becomes a spectrum that
// joins two queues, and features made from it feed the encoder, whose SNR output decides which
// decoders run. Their gains and filter coefficients apply to an older queued spectrum, so that the
// networks have seen some hops ahead of it. The queues, the running norms and the graph states
// carry over between calls, so the hops must come in order, one at a time.
std::string lsnr_text(float lsnr) { return std::isnan(lsnr) ? std::string("  NaN") : fmt::format("{:5.1f}", lsnr); }

}  // namespace

float DeepFilterNetModel::process_frame(std::span<const float> noisy, std::span<float> enhanced) {
  const std::size_t hop = hop_size_;
  if (noisy.size() != channels_ * hop || enhanced.size() != channels_ * hop) {
    tavmir::fatal("assertion failed: noisy and enhanced hold one hop per channel");
  }

  float max = 0.0f, sum = 0.0f;
  for (float x : noisy) {
    max = std::max(max, std::fabs(x));
    sum += x * x;
  }
  const float ms = sum / static_cast<float>(noisy.size());
  // Mean square, not peak: a steady level of 0.0003 gives 9e-8 and counts as quiet, while 0.0004
  // gives 1.6e-7 and does not.
  if (ms < 1e-7f) {
    ++silent_frames_;
  } else {
    silent_frames_ = 0;
  }
  // Leaves before the queues, the channel states and the graphs are touched, so they go on from
  // where they stood once sound returns. The returned -15 is a fixed value, not a measurement.
  if (silent_frames_ > 5) {
    std::fill(enhanced.begin(), enhanced.end(), 0.0f);
    return -15.0f;
  }
  if (max > 0.9999f) tavmir_log::warn(LOG_TARGET, "Possible clipping detected ({:.3f}).", max);

  // One out and one in keeps both queues at the length reset_state gave them; the fixed indices
  // used further down rely on that.
  if (!output_spec_queue_.empty()) output_spec_queue_.pop_front();
  if (!df_spec_queue_.empty()) df_spec_queue_.pop_front();
  const std::size_t n = n_freqs_;
  for (std::size_t c = 0; c < channels_ && c < channel_states_.size(); ++c) {
    channel_states_[c].analysis(noisy.subspan(c * hop, hop), std::span(spec_).subspan(c * n, n));
  }
  output_spec_queue_.push_back(spec_);
  df_spec_queue_.push_back(spec_);

  // A limit of exactly 1 means all of the original signal, so the networks are not run. Analysis
  // has already taken place, and the 35 returned is a fixed value.
  if (attenuation_limit_ && *attenuation_limit_ == 1.0f) {
    std::copy(noisy.begin(), noisy.end(), enhanced.begin());
    return 35.0f;
  }

  for (std::size_t c = 0; c < channels_ && c < channel_states_.size(); ++c) {
    const std::span<const Complex> row(spec_.data() + c * n, n);
    channel_states_[c].erb_features(row, norm_alpha_, std::span(erb_input_).subspan(c * nb_erb_, nb_erb_));
    channel_states_[c].complex_features(row, norm_alpha_, std::span(spec_input_).subspan(c * nb_df_, nb_df_));
  }

  const auto channels = static_cast<std::int64_t>(channels_);
  tavmir_onnx::Tensor feat_erb{{channels, 1, 1, static_cast<std::int64_t>(nb_erb_)}, erb_input_};
  // [channels, 1, nb_df, 2] permuted to [channels, 2, 1, nb_df]: the real parts, then the imaginary ones.
  tavmir_onnx::Tensor feat_spec{{channels, 2, 1, static_cast<std::int64_t>(nb_df_)}, {}};
  feat_spec.data.resize(channels_ * 2 * nb_df_);
  for (std::size_t c = 0; c < channels_; ++c) {
    for (std::size_t k = 0; k < nb_df_; ++k) {
      feat_spec.data[(c * 2) * nb_df_ + k] = spec_input_[c * nb_df_ + k].real();
      feat_spec.data[(c * 2 + 1) * nb_df_ + k] = spec_input_[c * nb_df_ + k].imag();
    }
  }
  std::vector<tavmir_onnx::TensorRef> encoder_inputs{feat_erb, feat_spec};
  std::vector<tavmir_onnx::Tensor> encoded = encoder_.graph->run(encoder_.state, encoder_inputs);
  // e0, e1, e2, e3, emb, c0, lsnr
  if (encoded.size() != 7 || encoded[6].data.size() != 1)
    tavmir::fatal("assertion failed: the encoder's lsnr is one value");
  const float lsnr = encoded[6].data[0];

  // Written as negated comparisons so that a NaN, for which each comparison is false, runs both
  // stages. With limits of -10, 30 and 20 dB, an SNR of -12 gives zero gains, 5 runs both stages,
  // 25 only the ERB gains and 35 neither.
  const bool stage1 = !(lsnr < min_lsnr_db_ || lsnr > max_erb_lsnr_db_);
  const bool stage2 = stage1 && !(lsnr > max_df_lsnr_db_);
  const bool zero_gains = !stage1 && lsnr < min_lsnr_db_;
  tavmir_log::trace(LOG_TARGET, "Enhancing frame with lsnr {} dB. Applying stage 1: {} and stage 2: {}.", lsnr_text(lsnr),
                    stage1, stage2);

  // Stays empty when the SNR is above the ERB limit; the queued spectrum then passes without
  // gains.
  std::optional<std::vector<float>> gains;
  std::size_t gain_rows = 0;
  if (stage1) {
    // The order emb, e3, e2, e1, e0 is the one in which init_models declared this decoder's
    // inputs.
    std::vector<tavmir_onnx::TensorRef> inputs{encoded[4], encoded[3], encoded[2], encoded[1], encoded[0]};
    tavmir_onnx::Tensor m = std::move(erb_decoder_.graph->run(erb_decoder_.state, inputs).at(0));
    // The mask without its axes 1 and 2: [rows, nb_erb].
    for (int removed = 0; removed < 2; ++removed) {
      // Runs twice, so the mask must begin with four axes: [1, 1, 1, 32] becomes [1, 1, 32] and
      // then [1, 32].
      if (m.shape.size() < 3 || m.shape[1] != 1) {
        throw tavmir::Error::format("Cannot remove axis 1 of the ERB mask of shape [{}]", fmt::join(m.shape, ", "));
      }
      m.shape.erase(m.shape.begin() + 1);
    }
    gain_rows = static_cast<std::size_t>(m.shape[0]);
    gains = std::move(m.data);
  } else if (zero_gains) {
    gains.emplace(channels_ * nb_erb_, 0.0f);
    gain_rows = channels_;
  }
  std::vector<Complex> coefficients;
  if (stage2) {
    std::vector<tavmir_onnx::TensorRef> inputs{encoded[4], encoded[5]};
    tavmir_onnx::Tensor coefs = std::move(df_decoder_.graph->run(df_decoder_.state, inputs).at(0));
    const std::size_t rows = spec_.size() / n;
    // apply_deep_filter indexes the coefficients without a check of its own, so their count has to
    // be exact here.
    if (coefs.data.size() != rows * nb_df_ * df_order_ * 2) {
      throw tavmir::Error::format("Cannot reshape the deep filter's {} coefficients to [{}, {}, {}, 2]",
                                  coefs.data.size(), rows, nb_df_, df_order_);
    }
    coefficients.resize(coefs.data.size() / 2);
    for (std::size_t i = 0; i < coefficients.size(); ++i) {
      coefficients[i] = Complex(coefs.data[2 * i], coefs.data[2 * i + 1]);
    }
  }

  // The queue holds df_order + conv_lookahead spectra, so this one is conv_lookahead hops behind
  // the newest. With an order of 5 and a lookahead of 2 it is index 4 of 0 to 6.
  Spectrum& output_frame = output_spec_queue_[df_order_ - 1];
  if (gains) {
    const std::size_t per_row = gains->size() / std::max<std::size_t>(gain_rows, 1);
    for (std::size_t c = 0; c < channels_; ++c) {
      // With fewer mask rows than channels, as after a reduction over the channels, all channels
      // take the same gains from the first row on.
      std::span<const float> g = gain_rows < channels_ ? std::span<const float>(*gains)
                                                       : std::span<const float>(*gains).subspan(c * per_row, per_row);
      // Only the band widths are read from the state, and these are the same for all channels.
      channel_states_[0].apply_erb_gains(std::span(output_frame).subspan(c * n, n), g);
    }
    silent_frames_ = 0;
  } else {
    ++silent_frames_;
  }
  // A copy: the deep filter overwrites the low bins of spec_, and the queued spectrum must not
  // change with them.
  spec_ = output_frame;
  if (stage2) apply_deep_filter(df_spec_queue_, coefficients, nb_df_, df_order_, n, spec_);

  // The unprocessed spectrum lookahead_ hops behind the newest. init_models guarantees that the
  // lookahead is below the order, which keeps this unsigned index from wrapping; an order of 5 and
  // a lookahead of 2 give index 2 of 0 to 4.
  const Spectrum& reference = df_spec_queue_[std::max(lookahead_, df_order_) - lookahead_ - 1];
  if (stage1 && post_filter_) apply_post_filter(reference, spec_, post_filter_beta_);
  // Mixes some of the noisy spectrum back in. With a limit of 0.1, a bin that was fully suppressed
  // ends 20 dB below its original level.
  if (attenuation_limit_) {
    const float limit = *attenuation_limit_;
    for (std::size_t i = 0; i < spec_.size(); ++i) spec_[i] = spec_[i] * (1.0f - limit) + reference[i] * limit;
  }
  for (std::size_t c = 0; c < channels_ && c < channel_states_.size(); ++c) {
    channel_states_[c].synthesis(std::span(spec_).subspan(c * n, n), enhanced.subspan(c * hop, hop));
  }
  return lsnr;
}

}  // namespace tavmir_audio_filter_noise_cancelling::deepfilternet
