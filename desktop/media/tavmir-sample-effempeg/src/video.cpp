/*
 * Wraps a video sample in an FFmpeg frame that borrows its planes. The view supplies the planes
 * and the format, which ffmpeg_pixel_format translates, and the sample supplies the width and
 * height.
 */
#include "tavmir_sample_effempeg/video.hpp"

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace tavmir_sample_effempeg::video {

using tavmir_sample::VideoSampleFormat;

int ffmpeg_pixel_format(VideoSampleFormat format) {
  switch (format) {
    case VideoSampleFormat::BGRA:
      return AV_PIX_FMT_BGRA;
    case VideoSampleFormat::RGBA:
      return AV_PIX_FMT_RGBA;
    case VideoSampleFormat::NV12:
      return AV_PIX_FMT_NV12;
  }
  // Reached only by a value that none of the cases above names.
  return AV_PIX_FMT_NONE;
}

effempeg::Frame sample_to_frame(const std::shared_ptr<const tavmir_sample::VideoSample>& sample) {
  const auto view = sample->data()->view();
  const auto planes = view->planes();
  effempeg::Frame frame;
  // A frame has AV_NUM_DATA_POINTERS plane slots; those past the sample's last plane stay null.
  for (std::size_t i = 0; i < planes.size() && i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = const_cast<std::uint8_t*>(planes[i].data.data());
    frame->linesize[i] = static_cast<int>(planes[i].bytes_per_row);
  }
  frame->width = static_cast<int>(sample->width());
  frame->height = static_cast<int>(sample->height());
  frame->format = ffmpeg_pixel_format(view->format());
  return frame;
}

}  // namespace tavmir_sample_effempeg::video
