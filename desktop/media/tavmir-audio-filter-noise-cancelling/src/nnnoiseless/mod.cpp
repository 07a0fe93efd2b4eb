// The shared tables and band routines of the RNN denoiser, and the engine the
// noise-cancelling filter runs.

#include <cmath>
#include <numbers>
#include <utility>

#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"

namespace tavmir_audio_filter_noise_cancelling::nnnoiseless {

namespace {

// Builds the window, cosine table, scale and FFT plan once for all users of common().
CommonTables make_tables() {
  CommonTables t;
  for (std::size_t n = 0; n < FRAME_SIZE; ++n) {
    double s = std::sin(0.5 * std::numbers::pi * (static_cast<double>(n) + 0.5) / static_cast<double>(FRAME_SIZE));
    // The squares of two window values half a window apart add up to 1. Applying the window at
    // both analysis and synthesis therefore rebuilds an unmodified signal by overlap-add.
    auto w = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
    t.window[n] = w;
    t.window[WINDOW_SIZE - 1 - n] = w;
  }
  for (std::size_t k = 0; k < NB_BANDS; ++k) {
    for (std::size_t m = 0; m < NB_BANDS; ++m) {
      auto v = static_cast<float>(std::cos((static_cast<double>(k) + 0.5) * static_cast<double>(m) * std::numbers::pi /
                                           static_cast<double>(NB_BANDS)));
      // The constant column has twice the squared sum of the others; 1/sqrt(2) evens that out.
      if (m == 0) v *= 0.70710677f;
      t.dct[k * NB_BANDS + m] = v;
    }
  }
  float sum = 0.0f;
  for (float w : t.window) sum += w * w;
  t.scale = 1.0f / sum;
  t.fft = RealFft::of_size(WINDOW_SIZE);
  return t;
}

}  // namespace

const CommonTables& common() {
  // The static is initialised once even when threads race for the first call.
  static const CommonTables tables = make_tables();
  return tables;
}

Bands dct(const Bands& input) {
  const auto& table = common().dct;
  Bands out;
  for (std::size_t i = 0; i < NB_BANDS; ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < NB_BANDS; ++j) sum += input[j] * table[j * NB_BANDS + i];
    out[i] = static_cast<float>(static_cast<double>(sum) * 0.30151134457776363);
  }
  return out;
}

// Sums the real part of a times conjugate b under overlapping triangles, or the band energy when
// both are the same spectrum. In a span of 4 bins, bin 1 gives 0.75 to the lower band and 0.25 to
// the upper.
Bands compute_band_corr(const Spectrum& a, const Spectrum& b) {
  Bands sum{};
  for (std::size_t i = 0; i + 1 < NB_BANDS; ++i) {
    const std::size_t size = 4 * (BAND_EDGES[i + 1] - BAND_EDGES[i]);
    for (std::size_t j = 0; j < size; ++j) {
      const std::size_t k = 4 * BAND_EDGES[i] + j;
      float t = a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
      float f = static_cast<float>(j) / static_cast<float>(size);
      sum[i] += (1.0f - f) * t;
      sum[i + 1] += f * t;
    }
  }
  // The outermost bands have only one side of their triangle, so they are doubled to compare with
  // the rest.
  sum[0] *= 2.0f;
  sum[NB_BANDS - 1] *= 2.0f;
  return sum;
}

// Spreads band values over bins with the same weights as compute_band_corr. Bins from the last
// edge upwards stay 0, so multiplying by this result mutes them.
std::array<float, FREQ_SIZE> interp_band_gain(const Bands& values) {
  std::array<float, FREQ_SIZE> out{};
  for (std::size_t i = 0; i + 1 < NB_BANDS; ++i) {
    const std::size_t size = 4 * (BAND_EDGES[i + 1] - BAND_EDGES[i]);
    for (std::size_t j = 0; j < size; ++j) {
      float f = static_cast<float>(j) / static_cast<float>(size);
      out[4 * BAND_EDGES[i] + j] = (1.0f - f) * values[i] + f * values[i + 1];
    }
  }
  return out;
}

NnNoiselessFilter::NnNoiselessFilter(std::filesystem::path model_path, std::shared_ptr<RnnModelSlot> shared_model)
    : model_path_(std::move(model_path)), shared_model_(std::move(shared_model)) {}

// Handles one mono block per call. The output needs room for a whole frame, since FRAME_SIZE
// samples are written even when the block reports fewer.
tavmir_audio_filter::ReadResult NnNoiselessFilter::process(tavmir_audio_filter::FilterSourceBuffer& buffer,
                                                           std::size_t channels, std::span<float> output,
                                                           float strength) {
  if (channels != 1) throw tavmir::Error("nnnoiseless only supports mono audio (currently)");
  if (output.size() < FRAME_SIZE) {
    throw tavmir::Error::format("Buffer is too small. Requested {} samples, but buffer only has size {}", FRAME_SIZE,
                                output.size());
  }
  // The lock makes filters sharing a slot parse the file once, and keeping model_ spares later
  // calls the lock. If loading throws, the slot stays empty and the next call tries again.
  if (!model_) {
    std::lock_guard lock(shared_model_->mutex);
    if (!shared_model_->model) {
      auto bytes = tavmir::read_regular_file<std::vector<std::uint8_t>>(model_path_, MAX_MODEL_BYTES);
      std::optional<RnnModel> parsed = RnnModel::from_bytes(bytes);
      if (!parsed) throw tavmir::Error("Could not load model from bytes");
      shared_model_->model = std::move(parsed);
    }
    model_ = shared_model_->model;
  }
  if (!state_) state_ = std::make_unique<DenoiseState>(*model_);

  tavmir_audio_filter::ReadResult block = buffer.read(FRAME_SIZE, 1, input_);
  // A failed read returns before the denoiser state or previous_input_ changes.
  if (!block) return block;
  // Clears stale samples after a short read, because the denoiser takes full frames only.
  std::fill(input_.begin() + static_cast<std::ptrdiff_t>(block->frames), input_.end(), 0.0f);
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) scaled_input_[i] = input_[i] * SAMPLE_SCALE;
  state_->process_frame(denoised_, scaled_input_);
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) output[i] = denoised_[i] / SAMPLE_SCALE;
  if (strength < FULL_WET_STRENGTH) {
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
      // The denoised signal is one frame late, so it is mixed with the previous input to stay
      // aligned. Strength 0.25 gives a quarter denoised and three quarters original.
      output[i] = output[i] * strength + previous_input_[i] * (1.0f - strength);
    }
  }
  // Saved at full strength too, so that lowering the strength later finds the right dry frame.
  previous_input_ = input_;
  return block;
}

}  // namespace tavmir_audio_filter_noise_cancelling::nnnoiseless
