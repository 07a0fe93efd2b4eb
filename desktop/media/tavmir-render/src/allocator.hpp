#pragma once

// The buffers of every sample the renderer makes, and the samples over them: rendered BGRA
// frames, still pictures (RGBA, premultiplied) and, in audio/frame.hpp, audio blocks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tavmir_base/fatal.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir_render::allocator {

// Every sample the renderer makes answers this time; the render loop retimes its frames.
inline constexpr tavmir_time::Time kSampleTime{0, 1000000000};

// Owned (heap, writable), Shared (reference-counted, read only) or Pooled (a buffer of the
// shared-memory pool, writable). Elements are bytes for frames, floats for audio blocks.
template <typename T>
class SampleBuffer {
 public:
  struct Owned {
    std::vector<T> values;
  };
  struct Shared {
    std::shared_ptr<const std::vector<T>> values;
  };
  struct Pooled {
    tavmir_shared_pool::SharedBuffer buffer;
  };

  explicit SampleBuffer(Owned owned) : value_(std::move(owned)) {}
  explicit SampleBuffer(Shared shared) : value_(std::move(shared)) {}
  explicit SampleBuffer(Pooled pooled) : value_(std::move(pooled)) {}

  // A zero-filled buffer of `count` elements, in the pool when one is given.
  static SampleBuffer zeroed(std::size_t count, const tavmir_shared_pool::SharedPool* pool) {
    if (pool == nullptr) return SampleBuffer(Owned{std::vector<T>(count)});
    SampleBuffer out(Pooled{pool->allocate(count * sizeof(T))});
    auto bytes = std::get<Pooled>(out.value_).buffer.as_mut_slice();
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return out;
  }

  std::span<const T> values() const {
    if (const auto* owned = std::get_if<Owned>(&value_)) return owned->values;
    if (const auto* shared = std::get_if<Shared>(&value_)) return *shared->values;
    const auto bytes = std::get<Pooled>(value_).buffer.as_slice();
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }
  // A shared buffer is never written.
  std::span<T> values_mut() {
    if (auto* owned = std::get_if<Owned>(&value_)) return owned->values;
    if (auto* pooled = std::get_if<Pooled>(&value_)) {
      const auto bytes = pooled->buffer.as_mut_slice();
      return {reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)};
    }
    tavmir::fatal("A shared sample buffer cannot be written");
  }
  std::span<const std::uint8_t> bytes() const {
    const auto v = values();
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size_bytes()};
  }
  const tavmir_shared_pool::SharedBuffer* pooled() const {
    const auto* pooled = std::get_if<Pooled>(&value_);
    return pooled == nullptr ? nullptr : &pooled->buffer;
  }

 private:
  std::variant<Owned, Shared, Pooled> value_;
};

// A frame read back from the surface: BGRA, premultiplied, rows of width x 4 bytes.
std::shared_ptr<const tavmir_sample::VideoSample> rendered_video_sample(SampleBuffer<std::uint8_t> buffer,
                                                                        std::uint32_t width, std::uint32_t height);

// Heap frames handed back once no sample holds them, for the surface to draw its next frames
// into: a frame then costs no fresh allocation, zeroing and faulting in of its pages. Every
// frame draws all of its pixels, so what an old one held never shows.
class FrameSpares {
 public:
  // A kept buffer of `size` bytes (with old pixels), else a new one.
  std::vector<std::uint8_t> take(std::size_t size);
  // Kept while there are fewer than three, of 256 MiB in all; otherwise freed.
  void give(std::vector<std::uint8_t> pixels);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
};

// A frame over heap pixels that go back to `spares` (while they live) when the last sample
// over them is gone.
std::shared_ptr<const tavmir_sample::VideoSample> rendered_video_sample(std::vector<std::uint8_t> pixels,
                                                                        std::weak_ptr<FrameSpares> spares,
                                                                        std::uint32_t width, std::uint32_t height);

// A still picture: RGBA (premultiplied), rows of width x 4 bytes, shared without copying.
struct StillPicture {
  std::shared_ptr<const std::uint8_t> pixels;  // width x height x 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::size_t size() const { return static_cast<std::size_t>(width) * height * 4; }
  // Over a vector of exactly that size.
  static StillPicture over(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);
  // All zero (transparent black), in pages the system gives zeroed: a large one costs
  // nothing until it is read.
  static StillPicture zeroed(std::uint32_t width, std::uint32_t height);
};

std::shared_ptr<const tavmir_sample::VideoSample> still_sample(const StillPicture& picture);

// width x height x 4 in 64 bits; "Unable to create raster surface with dimensions WxH" for a
// side over 16384 pixels (or below 0).
std::uint64_t checked_picture_bytes(std::int64_t width, std::int64_t height);

}  // namespace tavmir_render::allocator
