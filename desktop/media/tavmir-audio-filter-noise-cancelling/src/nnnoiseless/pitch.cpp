// The pitch search of the RNN denoiser: downsampling, whitening, a coarse and a fine
// correlation search, then the removal of period doubling.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/features.hpp"
#include "util.hpp"

namespace tavmir_audio_filter_noise_cancelling::nnnoiseless {

namespace {

// Both members are indices into the correlation span, not periods. If no correlation is positive,
// the defaults 0 and 1 come back unchanged.
struct BestPitch {
  std::size_t first = 0;
  std::size_t second = 1;
};

// The two lags whose correlation, normalised by the energy of `w` at that lag, is largest.
BestPitch find_best_pitch(std::span<const float> c, const float* w, std::size_t n) {
  // Starting at 1 keeps the energy positive on silence. `w` must hold c.size() + n samples,
  // because the window slides once per index.
  float syy = 1.0f;
  for (std::size_t j = 0; j < n; ++j) syy += w[j] * w[j];
  float num[2] = {-1.0f, -1.0f};
  float den[2] = {0.0f, 0.0f};
  BestPitch best;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] > 0.0f) {
      float value = c[i] * c[i];
      // The ratios value / energy are compared by cross-multiplying, which avoids a division. The
      // initial -1 over 0 loses to the first positive correlation, and a tie keeps the earlier
      // index.
      if (value * den[1] > num[1] * syy) {
        if (value * den[0] > num[0] * syy) {
          num[1] = num[0];
          den[1] = den[0];
          best.second = best.first;
          num[0] = value;
          den[0] = syy;
          best.first = i;
        } else {
          num[1] = value;
          den[1] = syy;
          best.second = i;
        }
      }
    }
    syy += w[i + n] * w[i + n] - w[i] * w[i];
    // Adding and subtracting squares accumulates rounding error, so the energy is held at 1 or
    // more.
    syy = std::max(1.0f, syy);
  }
  return best;
}

float pitch_gain(float xy, float xx, float yy) { return xy / std::sqrt(1.0f + xx * yy); }

}  // namespace

void pitch_xcorr(const float* x, const float* y, std::size_t length, std::span<float> out) {
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = inner_prod(x, y + k, length);
}

int PitchFinder::process(std::span<const float, PITCH_BUF_SIZE> x) {
  constexpr std::size_t n_down = PITCH_BUF_SIZE / 2;  // 864
  float* y = y_.data();
  y[0] = (x[1] / 2.0f + x[0]) / 2.0f;
  for (std::size_t i = 1; i < n_down; ++i) y[i] = ((x[2 * i - 1] + x[2 * i + 1]) / 2.0f + x[2 * i]) / 2.0f;

  float ac[5];
  for (std::size_t k = 0; k < 5; ++k) ac[k] = inner_prod(y, y + k, n_down - k);
  // Lifting lag 0 and shrinking the later lags (lag 4 by 0.032 squared, about 0.1%) keeps the
  // recursion below well conditioned.
  ac[0] *= 1.0001f;
  for (std::size_t k = 1; k < 5; ++k) {
    float f = 0.008f * static_cast<float>(k);
    ac[k] -= ac[k] * f * f;
  }

  float lpc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Silence leaves all coefficients at zero, since the recursion divides by the error that starts
  // as ac[0].
  if (ac[0] != 0.0f) {
    float error = ac[0];
    for (std::size_t i = 0; i < 4; ++i) {
      float rr = 0.0f;
      for (std::size_t j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
      rr += ac[i + 1];
      float r = -rr / error;
      lpc[i] = r;
      // Levinson-Durbin step: the older coefficients are updated in mirrored pairs, in place. For
      // odd i the middle one pairs with itself and gets the same value twice.
      for (std::size_t j = 0; j < (i + 1) / 2; ++j) {
        float t1 = lpc[j];
        float t2 = lpc[i - 1 - j];
        lpc[j] = t1 + r * t2;
        lpc[i - 1 - j] = t2 + r * t1;
      }
      error -= r * r * error;
      if (error < 0.001f * ac[0]) break;
    }
  }
  const float expansion[4] = {0.9f, 0.81f, 0.729f, 0.6561f};
  for (std::size_t i = 0; i < 4; ++i) lpc[i] *= expansion[i];
  constexpr float c1 = 0.8f;
  // This is the product of the predictor polynomial and (1 + 0.8 z^-1), so five taps follow the
  // implicit leading 1.
  const float h[5] = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2], c1 * lpc[3]};
  float mem[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < n_down; ++i) {
    float value = y[i];
    float sum = value + h[0] * mem[0] + h[1] * mem[1] + h[2] * mem[2] + h[3] * mem[3] + h[4] * mem[4];
    // `mem` keeps the unfiltered samples, because y is overwritten in place.
    mem[4] = mem[3];
    mem[3] = mem[2];
    mem[2] = mem[1];
    mem[1] = mem[0];
    mem[0] = value;
    y[i] = sum;
  }

  // Coarse search at a further decimation by 2.
  constexpr std::size_t half_max = PITCH_MAX_PERIOD / 2;  // 384
  // Index i in the coarse result stands for a lag of 384 - 2i samples in y, so a higher index
  // means a shorter period.
  for (std::size_t j = 0; j < u_.size(); ++j) u_[j] = y[half_max + 2 * j];
  for (std::size_t j = 0; j < v_.size(); ++j) v_[j] = y[2 * j];
  std::span<float> coarse(xcorr_.data(), 147);
  pitch_xcorr(u_.data(), v_.data(), u_.size(), coarse);
  BestPitch coarse_best = find_best_pitch(coarse, v_.data(), u_.size());

  // Fine search around the two coarse candidates.
  const auto b0 = static_cast<long>(coarse_best.first);
  const auto b1 = static_cast<long>(coarse_best.second);
  for (std::size_t i = 0; i < xcorr_.size(); ++i) {
    xcorr_[i] = 0.0f;
    auto li = static_cast<long>(i);
    // Skipped indices stay 0, which find_best_pitch ignores. Coarse index 100 opens the fine
    // indices 198 to 202.
    if (std::labs(li - 2 * b0) > 2 && std::labs(li - 2 * b1) > 2) continue;
    xcorr_[i] = std::max(-1.0f, inner_prod(y + half_max, y + i, FRAME_SIZE));
  }
  const std::size_t b = find_best_pitch(xcorr_, y, FRAME_SIZE).first;
  int offset = 0;
  if (b > 0 && b < xcorr_.size() - 1) {
    float l = xcorr_[b - 1], m = xcorr_[b], r = xcorr_[b + 1];
    if (r - l > 0.7f * (m - l)) {
      offset = 1;
    } else if (l - r > 0.7f * (m - r)) {
      offset = -1;
    }
  }
  // Fine index b is a lag of 384 - b in y, doubled here to the input rate: b = 200 with no offset
  // gives 368.
  const int t0 = static_cast<int>(PITCH_MAX_PERIOD) - (2 * static_cast<int>(b) - offset);

  // Removal of period doubling, on the downsampled signal.
  const float* z = y + half_max;
  constexpr int n = static_cast<int>(FRAME_SIZE);
  constexpr int max_period = static_cast<int>(half_max);
  // The cap at 383 matters for b = 0, and it lets the final refinement read one lag further
  // without leaving the start of y.
  const int t = std::min(t0 / 2, max_period - 1);
  const int prev = last_period_ / 2;
  float xx = inner_prod(z, z, FRAME_SIZE);
  float xy = inner_prod(z, z - t, FRAME_SIZE);
  float running = xx;
  energies_[0] = xx;
  for (int i = 1; i <= max_period; ++i) {
    // Moving the window one sample back adds the sample that enters in front and drops the one
    // that leaves at the end.
    running = running + z[-i] * z[-i] - z[n - i] * z[n - i];
    energies_[static_cast<std::size_t>(i)] = std::max(0.0f, running);
  }
  int best = t;
  float best_xy = xy;
  float best_yy = energies_[static_cast<std::size_t>(t)];
  const float g0 = pitch_gain(xy, xx, best_yy);
  float g = g0;
  static constexpr int second_check[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
  for (int k = 2; k <= 15; ++k) {
    // Rounded t / k: with t = 200 and k = 3 this is 403 / 6 = 67. It shrinks as k grows, so the
    // first lag that is too short ends the loop.
    int t1 = (2 * t + k) / (2 * k);
    if (t1 < static_cast<int>(PITCH_MIN_PERIOD / 2)) break;
    int t1b;
    if (k == 2) {
      t1b = t + t1 > max_period ? t : t + t1;
    } else {
      // A second multiple of the candidate must correlate too: for t = 200 and k = 3 it is 2t / 3,
      // rounded to 133.
      t1b = (2 * second_check[k] * t + k) / (2 * k);
    }
    float xy1 = (inner_prod(z, z - t1, FRAME_SIZE) + inner_prod(z, z - t1b, FRAME_SIZE)) / 2.0f;
    float yy1 = (energies_[static_cast<std::size_t>(t1)] + energies_[static_cast<std::size_t>(t1b)]) / 2.0f;
    float g1 = pitch_gain(xy1, xx, yy1);
    float cont = 0.0f;
    // A candidate near the previous call's period gets a lower threshold, in proportion to the
    // gain stored then.
    if (std::abs(t1 - prev) <= 1) {
      cont = last_gain_;
    } else if (std::abs(t1 - prev) == 2 && 5 * k * k < t) {
      cont = last_gain_ / 2.0f;
    }
    // Short lags face a stricter test: with g0 = 0.8 and no continuity bonus the threshold is 0.68
    // instead of 0.56.
    float threshold = t1 < 3 * static_cast<int>(PITCH_MIN_PERIOD / 2) ? std::max(0.4f, 0.85f * g0 - cont)
                                                                      : std::max(0.3f, 0.7f * g0 - cont);
    // Candidates are measured against g0, not against the best so far, so the last one to pass,
    // with the largest divisor, wins.
    if (g1 > threshold) {
      best = t1;
      best_xy = xy1;
      best_yy = yy1;
      g = g1;
    }
  }
  best_xy = std::max(0.0f, best_xy);
  float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  float q[3];
  for (int k = 0; k < 3; ++k) q[k] = inner_prod(z, z - (best + k - 1), FRAME_SIZE);
  int fine_offset = 0;
  if (q[2] - q[0] > 0.7f * (q[1] - q[0])) {
    fine_offset = 1;
  } else if (q[0] - q[2] > 0.7f * (q[1] - q[2])) {
    fine_offset = -1;
  }
  // Gain and period are kept for the next call's continuity bonus, so successive frames must go
  // through the same object in order.
  last_gain_ = std::isnan(pg) ? g : std::min(pg, g);
  const int period = std::max(static_cast<int>(PITCH_MIN_PERIOD), 2 * best + fine_offset);
  last_period_ = period;
  return period;
}

}  // namespace tavmir_audio_filter_noise_cancelling::nnnoiseless
