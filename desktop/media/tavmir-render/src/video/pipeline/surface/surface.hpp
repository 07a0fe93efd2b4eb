#pragma once

// Where a video frame is drawn and how it leaves as a sample. The accelerated surface needs
// a Direct3D 12 device, which this platform does not have: create_surface_manager logs that
// and takes the CPU surface, our own compositor (video/compositor/). The CPU surface draws
// each frame straight into the buffer that read_pixels then hands out (from the pipeline's
// pool when it has one), so a frame costs no read-back copy.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "allocator.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "video/pipeline/transformers/draw.hpp"

namespace tavmir_render::video::pipeline::surface {

class SurfaceManager {
 public:
  virtual ~SurfaceManager() = default;
  // The surface to draw the next frame on; nothing of the previous frame is kept in it.
  virtual transformers::Canvas canvas() = 0;
  // The frame drawn since the last call: BGRA, premultiplied, rows of width x 4 bytes, in a
  // buffer of `pool` when one is given (its error is thrown unchanged), else on the heap.
  virtual std::shared_ptr<const tavmir_sample::VideoSample> read_pixels(
      const std::optional<tavmir_shared_pool::SharedPool>& pool) = 0;
};

// The accelerated surface: always fails here with "Failed to get hardware adapter and
// device".
class GpuSurfaceManager {
 public:
  static std::unique_ptr<SurfaceManager> create(std::int32_t width, std::int32_t height);
};

class RasterAllocator final : public SurfaceManager {
 public:
  // "Unable to create raster surface with dimensions WxH" for a side of 0 or below, or over
  // 16384. `pool` is where frames are drawn when read_pixels is asked for that pool.
  static std::unique_ptr<RasterAllocator> create_surface(std::int32_t width, std::int32_t height,
                                                         std::optional<tavmir_shared_pool::SharedPool> pool = {});

  transformers::Canvas canvas() override;
  std::shared_ptr<const tavmir_sample::VideoSample> read_pixels(
      const std::optional<tavmir_shared_pool::SharedPool>& pool) override;

 private:
  RasterAllocator(std::int32_t width, std::int32_t height, std::optional<tavmir_shared_pool::SharedPool> pool);

  std::int32_t width_;
  std::int32_t height_;
  std::optional<tavmir_shared_pool::SharedPool> pool_;
  compositor::Compositor engine_;
  // The frame being drawn: a pool buffer, or heap pixels (empty when none).
  std::optional<allocator::SampleBuffer<std::uint8_t>> target_;
  std::vector<std::uint8_t> heap_target_;
  std::shared_ptr<allocator::FrameSpares> spares_ = std::make_shared<allocator::FrameSpares>();
};

// The accelerated surface if it can be made, else (after an error and a warning line) the
// CPU one, whose error is then the result.
std::unique_ptr<SurfaceManager> create_surface_manager(std::int32_t width, std::int32_t height,
                                                       std::optional<tavmir_shared_pool::SharedPool> pool = {});

}  // namespace tavmir_render::video::pipeline::surface
