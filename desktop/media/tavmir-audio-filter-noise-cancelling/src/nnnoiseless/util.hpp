#pragma once

// Small vector routines of the RNN denoiser.

#include <cstddef>

namespace tavmir_audio_filter_noise_cancelling::nnnoiseless {

inline float inner_prod(const float* x, const float* y, std::size_t length) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < length; ++i) sum += x[i] * y[i];
  return sum;
}

}  // namespace tavmir_audio_filter_noise_cancelling::nnnoiseless
