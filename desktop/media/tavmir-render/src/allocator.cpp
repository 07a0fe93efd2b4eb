/*
 * Wraps finished pixels as video samples without copying them. Rendered frames and still pictures
 * end in the same one-plane class, which stores an owner beside a span of its bytes; the data and
 * view objects hold the sample in turn, so the pixels live as long as their last reader. For heap
 * frames the owner's destructor hands the vector back to the spares, where a later take of the
 * same size finds it. Pool frames also carry a reference to their shared buffer.
 */
#include "allocator.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"

namespace tavmir_render::allocator {

namespace {

using tavmir_sample::VideoSample;
using tavmir_sample::VideoSampleData;
using tavmir_sample::VideoSampleFormat;
using tavmir_sample::VideoSamplePlane;
using tavmir_sample::VideoSampleSharedPlanes;
using tavmir_sample::VideoSampleView;

// At this limit a picture is 16384 x 16384 x 4 bytes = 1 GiB and a row 65536 bytes, so sizes and
// strides both fit in 32 bits.
constexpr std::int64_t kMaxSide = 16384;

// One plane of `width` x 4 bytes per row over bytes that `Owner` keeps.
template <typename Owner>
class OnePlaneSample final : public VideoSample, public std::enable_shared_from_this<OnePlaneSample<Owner>> {
 public:
  // `bytes` must point into storage that stays put while `owner` is moved into the member, as the
  // heap block behind a vector or shared_ptr does.
  OnePlaneSample(Owner owner, std::span<const std::uint8_t> bytes, VideoSampleFormat format, std::uint32_t width,
                 std::uint32_t height, std::optional<VideoSampleSharedPlanes> shared)
      : owner_(std::move(owner)), bytes_(bytes), format_(format), width_(width), height_(height),
        shared_(std::move(shared)) {}

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  tavmir_time::Time time() const override { return kSampleTime; }
  // The sample must already be held by a shared_ptr; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  std::unique_ptr<VideoSampleData> data() const override { return std::make_unique<Data>(this->shared_from_this()); }

 private:
  class View final : public VideoSampleView {
   public:
    explicit View(std::shared_ptr<const OnePlaneSample> s) : s_(std::move(s)) {}
    VideoSampleFormat format() const override { return s_->format_; }
    std::vector<VideoSamplePlane> planes() const override { return {VideoSamplePlane{s_->bytes_, s_->width_ * 4}}; }

   private:
    // A strong reference of its own, so a view may outlive both the Data it came from and the
    // caller's pointer to the sample.
    std::shared_ptr<const OnePlaneSample> s_;
  };
  class Data final : public VideoSampleData {
   public:
    explicit Data(std::shared_ptr<const OnePlaneSample> s) : s_(std::move(s)) {}
    std::unique_ptr<VideoSampleView> view() const override { return std::make_unique<View>(s_); }
    std::optional<VideoSampleSharedPlanes> shared_planes() const override { return s_->shared_; }

   private:
    std::shared_ptr<const OnePlaneSample> s_;
  };

  // Not read after construction: it is held to keep bytes_ valid and, with ReturnedPixels, for
  // what its destructor does.
  Owner owner_;
  std::span<const std::uint8_t> bytes_;
  VideoSampleFormat format_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<VideoSampleSharedPlanes> shared_;
};

// Heap pixels that go back to their spares when the sample over them goes.
class ReturnedPixels {
 public:
  ReturnedPixels(std::vector<std::uint8_t> pixels, std::weak_ptr<FrameSpares> spares)
      : pixels_(std::move(pixels)), spares_(std::move(spares)) {}
  ReturnedPixels(ReturnedPixels&&) = default;  // leaves the moved-from one empty
  // Assignment would replace pixels still held here without handing them back.
  ReturnedPixels& operator=(ReturnedPixels&&) = delete;
  ~ReturnedPixels() {
    // The weak reference lets a sample outlive the spares: lock then gives null and the vector is
    // freed as usual. A moved-from object has an empty weak_ptr and hands back nothing.
    if (auto spares = spares_.lock()) spares->give(std::move(pixels_));
  }

 private:
  std::vector<std::uint8_t> pixels_;
  std::weak_ptr<FrameSpares> spares_;
};

constexpr std::size_t kSpareFrames = 3;
constexpr std::size_t kSpareBytes = std::size_t{256} << 20;

}  // namespace

std::vector<std::uint8_t> FrameSpares::take(std::size_t size) {
  {
    // The lock covers just the search. A new frame is allocated and zeroed after its release, so
    // threads giving frames back do not wait for that.
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      // The size must match exactly, since the caller gets the vector as it is, without a resize.
      if (it->size() != size) continue;
      std::vector<std::uint8_t> pixels = std::move(*it);
      kept_.erase(it);
      return pixels;
    }
  }
  return std::vector<std::uint8_t>(size);
}

void FrameSpares::give(std::vector<std::uint8_t> pixels) {
  if (pixels.empty()) return;
  std::lock_guard lock(mutex_);
  // The incoming buffer counts too. Two 7680x4320 frames make 265,420,800 bytes and fit under the
  // limit of 268,435,456; a third is dropped although a slot is free.
  std::size_t bytes = pixels.size();
  for (const auto& kept : kept_) bytes += kept.size();
  if (kept_.size() < kSpareFrames && bytes <= kSpareBytes) kept_.push_back(std::move(pixels));
}

std::shared_ptr<const VideoSample> rendered_video_sample(std::vector<std::uint8_t> pixels,
                                                         std::weak_ptr<FrameSpares> spares, std::uint32_t width,
                                                         std::uint32_t height) {
  // Taken before the move: moving a vector keeps its heap block, so the span stays valid, while
  // `pixels` itself is empty afterwards.
  const std::span<const std::uint8_t> bytes(pixels.data(), pixels.size());
  return std::make_shared<OnePlaneSample<ReturnedPixels>>(ReturnedPixels(std::move(pixels), std::move(spares)), bytes,
                                                          VideoSampleFormat::BGRA, width, height, std::nullopt);
}

std::shared_ptr<const VideoSample> rendered_video_sample(SampleBuffer<std::uint8_t> buffer, std::uint32_t width,
                                                         std::uint32_t height) {
  const auto bytes = buffer.bytes();
  std::optional<VideoSampleSharedPlanes> shared;
  // The pool reference has to be taken before `buffer` is moved into the sample. Owned and Shared
  // buffers have none, and their samples report no shared planes.
  if (const auto* pooled = buffer.pooled()) {
    shared = VideoSampleSharedPlanes{
        VideoSampleFormat::BGRA,
        pooled->ref(),
        {{0, static_cast<std::uint32_t>(bytes.size()), width * 4}},
    };
  }
  return std::make_shared<OnePlaneSample<SampleBuffer<std::uint8_t>>>(std::move(buffer), bytes,
                                                                      VideoSampleFormat::BGRA, width, height,
                                                                      std::move(shared));
}

StillPicture StillPicture::over(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
  // Read while `owner` is still set. The result is an aliasing shared_ptr: it shares the vector's
  // reference count but points at its first byte.
  const std::uint8_t* data = owner->data();
  return StillPicture{std::shared_ptr<const std::uint8_t>(std::move(owner), data), width, height};
}

StillPicture StillPicture::zeroed(std::uint32_t width, std::uint32_t height) {
  // Throws for a side out of range before anything is allocated.
  const std::uint64_t size = checked_picture_bytes(width, height);
  // calloc of a large block maps fresh zero pages; at least one byte so that the data is
  // never null.
  auto* data = static_cast<std::uint8_t*>(std::calloc(std::max<std::uint64_t>(size, 1), 1));
  if (data == nullptr) tavmir::fatal("out of memory");
  // Memory from calloc has to go back through free, which the default deleter would not do.
  return StillPicture{std::shared_ptr<const std::uint8_t>(data, [](const std::uint8_t* p) {
                        std::free(const_cast<std::uint8_t*>(p));
                      }),
                      width, height};
}

std::shared_ptr<const VideoSample> still_sample(const StillPicture& picture) {
  // The length comes from the picture's width and height, so they must agree with what `pixels`
  // holds.
  std::span<const std::uint8_t> bytes(picture.pixels.get(), picture.size());
  return std::make_shared<OnePlaneSample<std::shared_ptr<const std::uint8_t>>>(
      picture.pixels, bytes, VideoSampleFormat::RGBA, picture.width, picture.height, std::nullopt);
}

// Signed 64-bit parameters let a negative side arrive as such instead of as a huge unsigned
// number. Zero is accepted and gives 0 bytes; 1920x1080 gives 8,294,400.
std::uint64_t checked_picture_bytes(std::int64_t width, std::int64_t height) {
  if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide) {
    throw tavmir::Error::format("Unable to create raster surface with dimensions {}x{}", width, height);
  }
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
}

}  // namespace tavmir_render::allocator
