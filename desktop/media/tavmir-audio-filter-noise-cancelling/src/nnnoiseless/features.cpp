// The features of a frame, the pitch comb filter and the frame step of the RNN denoiser.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir_audio_filter_noise_cancelling::nnnoiseless {

namespace {

// The windowed 960 samples through the forward transform, scaled.
void forward_transform(Spectrum& out, const float* pitch_buf_from, std::array<float, WINDOW_SIZE>& scratch) {
  const CommonTables& t = common();
  for (std::size_t n = 0; n < WINDOW_SIZE; ++n) scratch[n] = pitch_buf_from[n] * t.window[n];
  t.fft->forward(scratch.data(), out.data());
  for (Complex& bin : out) bin *= t.scale;
}

}  // namespace

// Fills the spectra, band energies and network inputs for the newest window. Returns true for a
// near-silent frame, whose features are all zero; X, P and the band values are still computed
// then.
bool compute_frame_features(FrameAnalysis& s) {
  // Starting PITCH_MAX_PERIOD samples in leaves enough history to step back by one pitch period
  // for P, so the period must not exceed that constant.
  const float* current = s.pitch_buf.data() + PITCH_MAX_PERIOD;
  forward_transform(s.X, current, s.scratch);
  s.Ex = compute_band_corr(s.X, s.X);

  const int period = s.pitch.process(s.pitch_buf);
  s.period = period;
  forward_transform(s.P, current - period, s.scratch);
  s.Ep = compute_band_corr(s.P, s.P);
  s.Exp = compute_band_corr(s.X, s.P);
  // Turns the cross-correlation into a normalised one, near 1 where a band repeats at the pitch
  // period. The 0.001 avoids dividing by zero in empty bands.
  for (std::size_t i = 0; i < NB_BANDS; ++i) s.Exp[i] = s.Exp[i] / std::sqrt(0.001f + s.Ex[i] * s.Ep[i]);

  Bands pitch_corr = dct(s.Exp);
  for (std::size_t i = 0; i < 6; ++i) s.features[NB_BANDS + 12 + i] = pitch_corr[i];
  s.features[NB_BANDS + 12] -= 1.3f;
  s.features[NB_BANDS + 13] -= 0.9f;
  // Centres and scales the period: 300 gives 0 and 400 gives 1.
  s.features[NB_BANDS + 18] = 0.01f * static_cast<float>(period - 300);

  Bands log_energy;
  float log_max = -2.0f;
  float follow = -2.0f;
  float total = 0.0f;
  for (std::size_t i = 0; i < NB_BANDS; ++i) {
    float l = std::log10(0.01f + s.Ex[i]);
    if (std::isnan(l)) l = log_max - 7.0f;
    // Limits how far a band may fall: at most 7 below the loudest so far and 1.5 below its
    // neighbour. After a band at 4, one measuring -2 is raised to 2.5.
    l = std::max({log_max - 7.0f, follow - 1.5f, l});
    log_energy[i] = l;
    log_max = std::max(log_max, l);
    follow = l;
    total += s.Ex[i];
  }
  // Leaves before the cepstral history is touched, so silent frames neither enter the ring nor
  // advance mem_id.
  if (total < 0.04f) {
    s.features.fill(0.0f);
    return true;
  }

  Bands cepstrum = dct(log_energy);
  cepstrum[0] -= 12.0f;
  cepstrum[1] -= 4.0f;
  std::copy(cepstrum.begin(), cepstrum.end(), s.features.begin());
  // c0 refers to the slot just written, so mem_id may advance only after c1 and c2 are picked.
  // Adding CEPS_MEM before subtracting keeps the unsigned index from wrapping below zero.
  const Bands& c0 = s.cepstral_mem[s.mem_id] = cepstrum;
  const Bands& c1 = s.cepstral_mem[(s.mem_id + CEPS_MEM - 1) % CEPS_MEM];
  const Bands& c2 = s.cepstral_mem[(s.mem_id + CEPS_MEM - 2) % CEPS_MEM];
  s.mem_id = (s.mem_id + 1) % CEPS_MEM;
  for (std::size_t i = 0; i < 6; ++i) {
    // Replaces the first six copied coefficients with a sum over three frames, followed by their
    // first and second differences over time.
    s.features[i] = c0[i] + c1[i] + c2[i];
    s.features[NB_BANDS + i] = c0[i] - c2[i];
    s.features[NB_BANDS + 6 + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }

  // Averages each stored cepstrum's squared distance to its nearest other one. A steady sound
  // gives values near 0, so the feature approaches -2.1.
  float variability = 0.0f;
  for (std::size_t a = 0; a < CEPS_MEM; ++a) {
    float min_dist = 1e15f;
    for (std::size_t b = 0; b < CEPS_MEM; ++b) {
      if (a == b) continue;
      float dist = 0.0f;
      for (std::size_t k = 0; k < NB_BANDS; ++k) {
        float d = s.cepstral_mem[a][k] - s.cepstral_mem[b][k];
        dist += d * d;
      }
      min_dist = std::min(min_dist, dist);
    }
    variability += min_dist;
  }
  s.features[NB_BANDS + 19] = variability / static_cast<float>(CEPS_MEM) - 2.1f;
  return false;
}

// Strengthens harmonics by adding the spectrum from one pitch period earlier, then restores each
// band's original energy so that only the balance within bands changes.
void pitch_filter(Spectrum& X, const Spectrum& P, const Bands& Ex, const Bands& Ep, const Bands& Exp, const Bands& g) {
  Bands r;
  for (std::size_t i = 0; i < NB_BANDS; ++i) {
    float ri;
    if (Exp[i] > g[i]) {
      ri = 1.0f;
    } else {
      // Weakens the mix as correlation drops below the gain. With g 0.5, Exp 0.25 gives about
      // 0.199, or 0.446 after the square root.
      ri = Exp[i] * Exp[i] * (1.0f - g[i] * g[i]) / (0.001f + g[i] * g[i] * (1.0f - Exp[i] * Exp[i]));
    }
    // The argument order matters: with 0.0f first, std::max turns a NaN ri into 0, so a NaN gain
    // adds no pitch spectrum.
    ri = std::sqrt(std::min(1.0f, std::max(0.0f, ri)));
    r[i] = ri * std::sqrt(Ex[i] / (1e-8f + Ep[i]));
  }
  auto rf = interp_band_gain(r);
  for (std::size_t k = 0; k < FREQ_SIZE; ++k) X[k] += rf[k] * P[k];
  Bands new_energy = compute_band_corr(X, X);
  Bands norm;
  for (std::size_t i = 0; i < NB_BANDS; ++i) norm[i] = std::sqrt(Ex[i] / (1e-8f + new_energy[i]));
  auto nf = interp_band_gain(norm);
  for (std::size_t k = 0; k < FREQ_SIZE; ++k) X[k] *= nf[k];
}

DenoiseState::DenoiseState(RnnModel model) : rnn_(std::move(model)) {}

// Denoises one frame and returns the network's voice value, or 0 for silence. Windows overlap by
// half, so the output matches the input of the previous call.
float DenoiseState::process_frame(std::span<float> output, std::span<const float> input) {
  if (input.size() != FRAME_SIZE) tavmir::fatal("assertion failed: input.len() == FRAME_SIZE");
  if (output.size() < FRAME_SIZE) tavmir::fatal("assertion failed: output.len() >= FRAME_SIZE");
  auto& buf = analysis_.pitch_buf;
  std::memmove(buf.data(), buf.data() + FRAME_SIZE, (PITCH_BUF_SIZE - FRAME_SIZE) * sizeof(float));

  // The biquad 1 - 2z^-1 + z^-2 over 1 - 1.99599z^-1 + 0.996z^-2, in double precision.
  constexpr double a1 = static_cast<double>(1.99599f);
  constexpr double a2 = static_cast<double>(0.996f);
  float* highpassed = buf.data() + PITCH_BUF_SIZE - FRAME_SIZE;
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
    double x = input[i];
    double y = static_cast<double>(highpass_memory_[0]) + x;
    // Memory 0 needs the old memory 1, so it is updated first.
    highpass_memory_[0] = static_cast<float>(static_cast<double>(highpass_memory_[1]) + a1 * y - 2.0 * x);
    highpass_memory_[1] = static_cast<float>(x - a2 * y);
    highpassed[i] = static_cast<float>(y);
  }

  float vad = 0.0f;
  const bool silent = compute_frame_features(analysis_);
  Spectrum& X = analysis_.X;
  // A silent frame skips the network and leaves last_gain_ alone; its spectrum is resynthesised
  // without gains, which keeps the overlap continuous.
  if (!silent) {
    Bands gains;
    vad = compute_rnn(rnn_, gains, analysis_.features);
    pitch_filter(X, analysis_.P, analysis_.Ex, analysis_.Ep, analysis_.Exp, gains);
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
      // Lets a gain fall by at most 40 percent per frame: after 1.0, zeros from the network give
      // 0.6, then 0.36. A NaN gain takes the floor, so it cannot stick in last_gain_.
      float floor = 0.6f * last_gain_[i];
      gains[i] = std::isnan(gains[i]) ? floor : std::max(gains[i], floor);
      last_gain_[i] = gains[i];
    }
    auto bin_gains = interp_band_gain(gains);
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) X[k] *= bin_gains[k];
  }

  const CommonTables& t = common();
  synthesis_spectrum_ = X;
  t.fft->inverse(synthesis_spectrum_.data(), synthesis_scratch_.data());
  // The inverse multiplies by WINDOW_SIZE and t.scale divides by half of that, leaving a factor of
  // 2 that the 0.5 cancels.
  for (std::size_t n = 0; n < WINDOW_SIZE; ++n) synthesis_scratch_[n] = synthesis_scratch_[n] * 0.5f * t.window[n];
  // The first half completes the tail saved last time; the second half is saved for the next call.
  for (std::size_t n = 0; n < FRAME_SIZE; ++n) output[n] = synthesis_scratch_[n] + synthesis_memory_[n];
  std::copy(synthesis_scratch_.begin() + FRAME_SIZE, synthesis_scratch_.end(), synthesis_memory_.begin());
  return vad;
}

}  // namespace tavmir_audio_filter_noise_cancelling::nnnoiseless
