#pragma once

// Real FFTs of one length on FFTW (single precision), planned once per length and shared
// read-only; plans are made under one process-wide lock, as FFTW's planner is not
// thread-safe. Neither direction scales: a forward and an inverse transform in a row
// multiply by the length. Any buffers may be passed (the plans are made for unaligned
// arrays).

#include <complex>
#include <cstddef>
#include <memory>

namespace tavmir_audio_filter_noise_cancelling {

class RealFft {
 public:
  // The plans of length `n` (at least 2), made on first use under one process-wide lock:
  // FFTW's planner is not thread-safe.
  static std::shared_ptr<const RealFft> of_size(std::size_t n);

  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }

  // `in`: size() samples, left unchanged; `out`: bins() values.
  void forward(const float* in, std::complex<float>* out) const;
  // `in`: bins() values, used as scratch (overwritten); the imaginary parts of the first
  // and the last bin are read as zero. `out`: size() samples.
  void inverse(std::complex<float>* in, float* out) const;

 private:
  RealFft(std::size_t size, void* forward, void* inverse) : size_(size), forward_(forward), inverse_(inverse) {}

  std::size_t size_;
  void* forward_;
  void* inverse_;
};

}  // namespace tavmir_audio_filter_noise_cancelling
