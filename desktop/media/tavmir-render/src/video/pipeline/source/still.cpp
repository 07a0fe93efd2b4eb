/*
 * Answers requests for pictures that never change, so the time asked for is ignored and the black
 * source is simply zeroed pixels.
 */
#include "video/pipeline/source/source.hpp"

namespace tavmir_render::video::pipeline::source {

tavmir_async::Task<VideoSamplePtr> StillSource::frame_at(double) { co_return sample(); }

std::shared_ptr<StillSource> make_black_source(std::uint32_t width, std::uint32_t height) {
  return std::make_shared<StillSource>(allocator::StillPicture::zeroed(width, height));
}

}  // namespace tavmir_render::video::pipeline::source
