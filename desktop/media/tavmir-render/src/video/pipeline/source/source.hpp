#pragma once

// The frame sources of layer loading: a media file's video source (video.hpp) and still
// pictures (a black frame, a decoded picture file, a cursor picture).

#include <cstdint>
#include <memory>

#include "allocator.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir_render::video::pipeline::source {

using VideoSamplePtr = std::shared_ptr<const tavmir_sample::VideoSample>;

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The picture for media time `t` (seconds).
  virtual tavmir_async::Task<VideoSamplePtr> frame_at(double t) = 0;
};

// A picture that does not change with time; every request gets a new sample over the same
// pixels.
class StillSource final : public FrameSource {
 public:
  explicit StillSource(allocator::StillPicture picture) : picture_(std::move(picture)) {}
  tavmir_async::Task<VideoSamplePtr> frame_at(double t) override;
  VideoSamplePtr sample() const { return allocator::still_sample(picture_); }
  const allocator::StillPicture& picture() const { return picture_; }

 private:
  allocator::StillPicture picture_;
};

// A fully transparent black picture: drawn, it shows nothing and casts no shadow. Its size
// is worked out in 64 bits; a side over 16384 pixels fails with "Unable to create raster
// surface with dimensions WxH".
std::shared_ptr<StillSource> make_black_source(std::uint32_t width, std::uint32_t height);

}  // namespace tavmir_render::video::pipeline::source
