#pragma once

// The deep filtering engine's model: three DeepFilterNet3 graphs (encoder, ERB decoder, DF
// decoder) run one frame at a time, and the stream state of the frame step (STFT state per
// channel, queues of past spectra, feature tensors, configuration numbers).

#include <complex>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavmir_audio_filter_noise_cancelling/deepfilternet/archive.hpp"
#include "tavmir_audio_filter_noise_cancelling/fft.hpp"
#include "tavmir_onnx/streaming.hpp"

namespace tavmir_audio_filter_noise_cancelling::deepfilternet {

using Complex = std::complex<float>;

enum class MaskReduction { None, Max, Mean };

struct DeepFilterNetSettings {
  std::size_t channels = 1;
  bool post_filter = false;
  float post_filter_beta = 0.02f;
  float attenuation_limit_db = 100.0f;
  float min_lsnr_db = -10.0f;
  float max_erb_lsnr_db = 30.0f;
  float max_df_lsnr_db = 20.0f;
  MaskReduction mask_reduction = MaskReduction::Mean;
};

// The number of bins of each of `nb_erb` ERB bands; they sum to fft_size / 2 + 1. Throws
// when the first bands leave no width for the last one.
std::vector<std::size_t> erb_band_widths(std::size_t sample_rate, std::size_t fft_size, std::size_t nb_erb,
                                         std::size_t min_nb_erb_freqs);

// exp(-hop / sr / tau) rounded to three decimals, or more while that rounds up to 1; gives up
// (throws) after nine.
float smoothing_factor_from_tau(std::size_t sample_rate, std::size_t hop_size, float tau);

// The STFT state of one channel.
class StftState {
 public:
  StftState(std::size_t sample_rate, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
            std::size_t min_nb_erb_freqs);

  void init_erb_norm();
  void init_unit_norm(std::size_t nb_df);

  // hop_size samples into fft_size / 2 + 1 bins.
  void analysis(std::span<const float> input, std::span<Complex> output);
  // fft_size / 2 + 1 bins (used as scratch) into hop_size samples.
  void synthesis(std::span<Complex> input, std::span<float> output);
  void erb_features(std::span<const Complex> spectrum, float alpha, std::span<float> output);
  void complex_features(std::span<const Complex> spectrum, float alpha, std::span<Complex> output);
  void apply_erb_gains(std::span<Complex> spectrum, std::span<const float> gains) const;

  std::size_t sample_rate, hop_size, fft_size, freq_size;
  std::shared_ptr<const RealFft> fft;
  std::vector<float> window;
  float window_norm;
  std::vector<std::size_t> erb_widths;
  std::vector<float> analysis_memory;
  std::vector<float> synthesis_memory;
  std::vector<float> erb_norm_state;
  std::vector<float> unit_norm_state;

 private:
  std::vector<float> frame_;
};

// One spectrum of every channel: channels rows of n_freqs bins.
using Spectrum = std::vector<Complex>;

// Stage 2: bins 0 .. nb_df - 1 of every channel of `target` become the sum over the queue's
// oldest df_order spectra of each spectrum times its complex coefficient.
// `coefficients`: channels x nb_df x df_order complex values.
void apply_deep_filter(const std::deque<Spectrum>& queue, std::span<const Complex> coefficients, std::size_t nb_df,
                       std::size_t df_order, std::size_t n_freqs, Spectrum& target);

// The post filter over whole groups of four bins.
void apply_post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

class DeepFilterNetModel {
 public:
  // Enhances one hop of every channel (`noisy` and `enhanced`: channels rows of hop_size
  // samples); returns the local SNR in dB. Errors of the graphs are thrown; `enhanced` is
  // then not written.
  float process_frame(std::span<const float> noisy, std::span<float> enhanced);

  // Brings the queues, channel states and feature tensors to their start.
  void reset_state();

  // A model for another filter: the graphs are shared, everything that changes with the
  // frames (the graphs' run states, queues, channel states, feature tensors) is copied.
  DeepFilterNetModel clone() const { return *this; }

  std::size_t channels() const { return channels_; }
  std::size_t hop_size() const { return hop_size_; }
  std::size_t fft_size() const { return fft_size_; }
  std::size_t conv_lookahead() const { return conv_lookahead_; }
  std::size_t lookahead() const { return lookahead_; }
  std::size_t df_order() const { return df_order_; }
  std::size_t silent_frames() const { return silent_frames_; }
  float norm_alpha() const { return norm_alpha_; }
  std::optional<float> attenuation_limit() const { return attenuation_limit_; }
  const std::deque<Spectrum>& output_spec_queue() const { return output_spec_queue_; }
  const std::deque<Spectrum>& df_spec_queue() const { return df_spec_queue_; }
  const std::vector<StftState>& channel_states() const { return channel_states_; }
  // The samples the enhanced output lags its input: (fft_size - hop_size) + conv_lookahead hops.
  std::size_t delay() const { return fft_size_ - hop_size_ + conv_lookahead_ * hop_size_; }

 private:
  friend DeepFilterNetModel init_models(DeepFilterNetArchive archive, const DeepFilterNetSettings& settings);
  DeepFilterNetModel() = default;

  struct Graph {
    std::shared_ptr<const tavmir_onnx::StreamingGraph> graph;
    tavmir_onnx::StreamState state;
  };
  Graph encoder_, erb_decoder_, df_decoder_;
  std::vector<float> erb_input_;     // [channels, 1, 1, nb_erb]
  std::vector<Complex> spec_input_;  // [channels, 1, nb_df] complex
  Spectrum spec_;
  std::vector<StftState> channel_states_;
  std::deque<Spectrum> output_spec_queue_;
  std::deque<Spectrum> df_spec_queue_;
  std::optional<float> attenuation_limit_;
  std::size_t lookahead_ = 0, df_lookahead_ = 0, conv_lookahead_ = 0;
  std::size_t sample_rate_ = 0, channels_ = 0, fft_size_ = 0, hop_size_ = 0;
  std::size_t nb_erb_ = 0, min_nb_erb_freqs_ = 0, nb_df_ = 0, df_order_ = 0, n_freqs_ = 0;
  std::size_t silent_frames_ = 0;
  float post_filter_beta_ = 0.0f, norm_alpha_ = 0.0f;
  float min_lsnr_db_ = 0.0f, max_erb_lsnr_db_ = 0.0f, max_df_lsnr_db_ = 0.0f;
  bool post_filter_ = false;
  MaskReduction mask_reduction_ = MaskReduction::None;
};

// Builds the model from the archive's graphs and configuration: the graphs rewritten to run
// one frame at a time on the process-wide ONNX Runtime, the state reset. Throws
// tavmir::Error for a missing section or key, a value that does not convert or that this
// engine does not support (naming the key), a graph that does not fit, or a model type other
// than "deepfilternet3".
DeepFilterNetModel init_models(DeepFilterNetArchive archive, const DeepFilterNetSettings& settings);

}  // namespace tavmir_audio_filter_noise_cancelling::deepfilternet
