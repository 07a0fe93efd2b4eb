/*
 * Hands out one shared pair of single-precision real FFT plans per length. The first request for a
 * length plans both directions and stores them in a map; later requests get the same object. The
 * transforms then run those plans on the caller's own arrays. One mutex guards planning, the map
 * and plan destruction, because FFTW's planner is not thread-safe, while execution takes no lock.
 */
#include "tavmir_audio_filter_noise_cancelling/fft.hpp"

#include <fftw3.h>

#include <map>
#include <mutex>

#include "tavmir_base/error.hpp"

namespace tavmir_audio_filter_noise_cancelling {

namespace {

std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::shared_ptr<const RealFft> RealFft::of_size(std::size_t n) {
  // The upper bound of 2^24 also keeps the cast to int below lossless.
  if (n < 2 || n > (1u << 24)) throw tavmir::Error::format("Unsupported FFT length {}", n);
  std::lock_guard lock(planner_mutex());
  // Plans live for the process: every state of a length shares them.
  static std::map<std::size_t, std::shared_ptr<const RealFft>> plans;
  if (auto found = plans.find(n); found != plans.end()) return found->second;
  float* real = fftwf_alloc_real(n);
  fftwf_complex* complex = fftwf_alloc_complex(n / 2 + 1);
  const int size = static_cast<int>(n);
  // These arrays serve planning only and are freed at once; FFTW_UNALIGNED lets the plan run later
  // on arrays of any alignment.
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(size, real, complex, FFTW_ESTIMATE | FFTW_UNALIGNED);
  fftwf_plan inverse = fftwf_plan_dft_c2r_1d(size, complex, real, FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_DESTROY_INPUT);
  fftwf_free(real);
  fftwf_free(complex);
  if (forward == nullptr || inverse == nullptr) {
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
    throw tavmir::Error::format("Could not plan an FFT of length {}", n);
  }
  auto plan = std::shared_ptr<const RealFft>(new RealFft(n, forward, inverse));
  plans.emplace(n, plan);
  return plan;
}

RealFft::~RealFft() {
  std::lock_guard lock(planner_mutex());
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
}

void RealFft::forward(const float* in, std::complex<float>* out) const {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), const_cast<float*>(in),
                        reinterpret_cast<fftwf_complex*>(out));
}

// May overwrite in. FFTW does not normalise, so forward followed by inverse multiplies the samples
// by the length.
void RealFft::inverse(std::complex<float>* in, float* out) const {
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(in), out);
}

}  // namespace tavmir_audio_filter_noise_cancelling
