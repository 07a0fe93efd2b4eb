#pragma once

// The analysis side of the RNN denoiser at 48000 Hz: window, transforms, band energies, the
// 42 features of a 480-sample frame, the pitch search and the pitch comb filter. Samples
// are in the scaled domain (full scale +-32767) and already high-passed.

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "tavmir_audio_filter_noise_cancelling/fft.hpp"

namespace tavmir_audio_filter_noise_cancelling::nnnoiseless {

inline constexpr std::size_t FRAME_SIZE = 480;
inline constexpr std::size_t WINDOW_SIZE = 960;
inline constexpr std::size_t FREQ_SIZE = 481;
inline constexpr std::size_t NB_BANDS = 22;
inline constexpr std::size_t NB_FEATURES = 42;
inline constexpr std::size_t CEPS_MEM = 8;
inline constexpr std::size_t PITCH_MIN_PERIOD = 60;
inline constexpr std::size_t PITCH_MAX_PERIOD = 768;
inline constexpr std::size_t PITCH_FRAME_SIZE = 960;
inline constexpr std::size_t PITCH_BUF_SIZE = PITCH_MAX_PERIOD + PITCH_FRAME_SIZE;

using Complex = std::complex<float>;
using Bands = std::array<float, NB_BANDS>;
using Spectrum = std::array<Complex, FREQ_SIZE>;

// Built once per process on first use, shared read-only by every engine.
struct CommonTables {
  std::array<float, WINDOW_SIZE> window;
  std::array<float, NB_BANDS * NB_BANDS> dct;
  float scale;  // 1 / the sum of the squared window
  std::shared_ptr<const RealFft> fft;
};
const CommonTables& common();

// The band edges in units of 4 bins (200 Hz).
inline constexpr std::array<std::size_t, NB_BANDS> BAND_EDGES = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                                 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

Bands dct(const Bands& input);
Bands compute_band_corr(const Spectrum& a, const Spectrum& b);
std::array<float, FREQ_SIZE> interp_band_gain(const Bands& values);
// out[k] = sum of x[j] * y[j + k] for j < length, for k < out.size().
void pitch_xcorr(const float* x, const float* y, std::size_t length, std::span<float> out);

// The pitch search over the pitch buffer, with the period and gain of the last frame.
class PitchFinder {
 public:
  // The pitch period in samples (60 to 767).
  int process(std::span<const float, PITCH_BUF_SIZE> x);
  int last_period() const { return last_period_; }
  float last_gain() const { return last_gain_; }

 private:
  std::array<float, PITCH_BUF_SIZE / 2> y_{};
  std::array<float, PITCH_FRAME_SIZE / 4> u_{};
  std::array<float, (PITCH_FRAME_SIZE + PITCH_MAX_PERIOD - 3 * PITCH_MIN_PERIOD) / 4> v_{};
  std::array<float, (PITCH_MAX_PERIOD - 3 * PITCH_MIN_PERIOD) / 2> xcorr_{};
  std::array<float, PITCH_MAX_PERIOD / 2 + 1> energies_{};
  int last_period_ = 0;
  float last_gain_ = 0.0f;
};

// The analysis state of one denoiser.
struct FrameAnalysis {
  // The last 1728 high-passed samples, oldest first.
  std::array<float, PITCH_BUF_SIZE> pitch_buf{};
  Spectrum X{};
  Spectrum P{};
  Bands Ex{};
  Bands Ep{};
  Bands Exp{};
  std::array<float, NB_FEATURES> features{};
  std::array<Bands, CEPS_MEM> cepstral_mem{};
  std::size_t mem_id = 0;
  PitchFinder pitch;
  int period = 0;  // of the last frame analysed
  std::array<float, WINDOW_SIZE> scratch{};
};

// Fills X, P, Ex, Ep, Exp and the features from the pitch buffer; true when the frame is
// silent (band energies summing below 0.04: all features 0).
bool compute_frame_features(FrameAnalysis& state);

// The pitch comb filter on X, after the network has given the band gains g.
void pitch_filter(Spectrum& X, const Spectrum& P, const Bands& Ex, const Bands& Ep, const Bands& Exp, const Bands& g);

}  // namespace tavmir_audio_filter_noise_cancelling::nnnoiseless
