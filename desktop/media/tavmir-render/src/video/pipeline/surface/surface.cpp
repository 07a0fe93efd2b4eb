/*
 * Chooses a drawing surface and moves each finished frame out of it as a sample. On the CPU
 * surface, canvas() picks a pool or heap buffer and keeps it until read_pixels gives it away,
 * after which the next canvas() picks a new one. Asking read_pixels for another kind of memory
 * than the frame was drawn in costs a copy.
 */
#include "video/pipeline/surface/surface.hpp"

#include <atomic>
#include <cstring>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_render::video::pipeline::surface {

namespace {

constexpr const char* kSurfaceTarget = "tavmir_render::video::pipeline::surface";

// Pools are compared by scope, so two separate handles with equal scopes count as one pool.
bool same_pool(const tavmir_shared_pool::SharedPool& a, const tavmir_shared_pool::SharedPool& b) {
  return a.scope() == b.scope();
}

}  // namespace

std::unique_ptr<SurfaceManager> GpuSurfaceManager::create(std::int32_t, std::int32_t) {
  throw tavmir::Error("no Direct3D 12 device on this platform").context("Failed to get hardware adapter and device");
}

std::unique_ptr<RasterAllocator> RasterAllocator::create_surface(std::int32_t width, std::int32_t height,
                                                                 std::optional<tavmir_shared_pool::SharedPool> pool) {
  if (width <= 0 || height <= 0) {
    throw tavmir::Error::format("Unable to create raster surface with dimensions {}x{}", width, height);
  }
  // Called for its check alone: a side that is too large throws here, before a surface exists or
  // pixels are allocated.
  allocator::checked_picture_bytes(width, height);
  return std::unique_ptr<RasterAllocator>(new RasterAllocator(width, height, std::move(pool)));
}

RasterAllocator::RasterAllocator(std::int32_t width, std::int32_t height,
                                 std::optional<tavmir_shared_pool::SharedPool> pool)
    : width_(width), height_(height), pool_(std::move(pool)) {}

transformers::Canvas RasterAllocator::canvas() {
  // A buffer already being drawn is kept, so repeated calls within one frame return the same
  // pixels.
  if (!target_ && heap_target_.empty()) {
    const std::size_t size = static_cast<std::size_t>(width_) * height_ * 4;
    if (pool_) {
      try {
        target_.emplace(allocator::SampleBuffer<std::uint8_t>::Pooled{pool_->allocate(size)});
      } catch (const std::exception&) {
        // read_pixels tries the pool again and reports its error.
      }
    }
    if (!target_) heap_target_ = spares_->take(size);
  }
  std::uint8_t* pixels = target_ ? target_->values_mut().data() : heap_target_.data();
  return transformers::Canvas{engine_, pixels, width_, height_};
}

std::shared_ptr<const tavmir_sample::VideoSample> RasterAllocator::read_pixels(
    const std::optional<tavmir_shared_pool::SharedPool>& pool) {
  // Without a canvas() call since the last frame there is no buffer yet, and the code below needs
  // one.
  if (!target_ && heap_target_.empty()) canvas();
  const auto* pooled = target_ ? target_->pooled() : nullptr;
  // With a pool asked for, the frame must lie in a buffer of that same pool; without one, it must
  // lie on the heap.
  const bool fits = pool ? pooled != nullptr && pool_ && same_pool(*pool, *pool_) : pooled == nullptr;
  const auto width = static_cast<std::uint32_t>(width_);
  const auto height = static_cast<std::uint32_t>(height_);
  if (!fits) {
    // Drawn elsewhere than asked: one copy into the asked buffer.
    const std::size_t size = static_cast<std::size_t>(width_) * height_ * 4;
    // A pool that refused canvas() is asked again here, and now its error reaches the caller. The
    // drawn buffer stays with the surface and serves the next frame.
    auto buffer = allocator::SampleBuffer<std::uint8_t>::zeroed(size, pool ? &*pool : nullptr);
    std::memcpy(buffer.values_mut().data(), target_ ? target_->values().data() : heap_target_.data(), size);
    return allocator::rendered_video_sample(std::move(buffer), width, height);
  }
  if (!target_) {
    auto sample = allocator::rendered_video_sample(std::move(heap_target_), spares_, width, height);
    // Emptiness is the mark for no frame in progress, which canvas() tests.
    heap_target_ = {};
    return sample;
  }
  auto buffer = std::move(*target_);
  // Moving from the optional leaves it engaged; without this reset canvas() would draw into the
  // buffer just given away.
  target_.reset();
  return allocator::rendered_video_sample(std::move(buffer), width, height);
}

std::unique_ptr<SurfaceManager> create_surface_manager(std::int32_t width, std::int32_t height,
                                                       std::optional<tavmir_shared_pool::SharedPool> pool) {
  try {
    auto gpu = GpuSurfaceManager::create(width, height);
    tavmir_log::info(kSurfaceTarget, "using accelerated GPU surface manager");
    return gpu;
  } catch (const std::exception&) {
    // A machine without such a device is in its ordinary state, not in error: said once a
    // process, not at every surface.
    static std::atomic<bool> said{false};
    // The exchange lets exactly one caller through, even when several threads make surfaces at
    // once.
    if (!said.exchange(true)) {
      tavmir_log::info(kSurfaceTarget, "failed to initialize gpu surface manager: {:#}", tavmir::Error::from_current());
      tavmir_log::warn(kSurfaceTarget, "falling back to cpu surface manager, this will result in slow rendering");
    }
  }
  // Outside the try block, so a bad size or other failure of the CPU surface goes to the caller.
  return RasterAllocator::create_surface(width, height, std::move(pool));
}

}  // namespace tavmir_render::video::pipeline::surface
