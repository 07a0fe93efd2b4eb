// The picture of a display or window capture source: a screenshot at half its size, as an
// 8-bit RGB PNG. The listing, the screenshot and the encoding run on the blocking pool, so
// the worker goes on reading its messages meanwhile.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tasks/kinds.hpp"
#include "tasks/source_picture.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_capture/screenshot.hpp"
#include "tavmir_capture/source_manager.hpp"

namespace tavmir::tasks::source_thumbnail {

namespace {

// State shared by the libpng callbacks: the encoder registers one object both as the error pointer
// and as the write pointer. It has to outlive the png structure that points to it.
struct PngWrite {
  std::vector<std::uint8_t>* out;
  std::string error;
};

// libpng delivers the file in pieces and in order, so appending them yields the whole PNG.
void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* state = static_cast<PngWrite*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + size);
}

// libpng does not allow an error handler to return. The message is therefore copied out first, and
// the jump then lands at the setjmp in encode_png_rgb, which throws it as an exception.
void png_failed(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWrite*>(png_get_error_ptr(png));
  state->error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}

// An empty handler keeps warnings quiet; with none given, libpng would print them to stderr.
void png_warned(png_structp, png_const_charp) {}

}  // namespace

// Handles the two formats with four bytes per pixel, drops the fourth byte and any padding at the
// row ends, and refuses every other format before it touches the pixels.
std::vector<std::uint8_t> rgb_of(const tavmir_sample::VideoSample& sample) {
  const std::uint32_t width = sample.width();
  const std::uint32_t height = sample.height();
  std::unique_ptr<tavmir_sample::VideoSampleData> data = sample.data();
  std::unique_ptr<tavmir_sample::VideoSampleView> view = data->view();
  const tavmir_sample::VideoSampleFormat format = view->format();
  if (format != tavmir_sample::VideoSampleFormat::BGRA && format != tavmir_sample::VideoSampleFormat::RGBA) {
    throw tavmir::Error(std::string("Unsupported format: ") +
                        (format == tavmir_sample::VideoSampleFormat::NV12 ? "NV12" : "unknown"));
  }
  const std::vector<tavmir_sample::VideoSamplePlane> planes = view->planes();
  if (planes.empty()) throw tavmir::Error("Screenshot has no picture");
  const tavmir_sample::VideoSamplePlane& plane = planes[0];
  const std::size_t stride = plane.bytes_per_row;
  // The last row may lack its padding: a 3 x 2 picture with a stride of 16 needs 16 + 12 = 28
  // bytes, not 32. The test for height comes first because height - 1 would wrap around at zero;
  // an empty picture passes and gives no bytes.
  if (height > 0 && (stride < std::size_t{width} * 4 || plane.data.size() < stride * (height - 1) + std::size_t{width} * 4)) {
    throw tavmir::Error("Screenshot is smaller than its size says");
  }
  // BGRA and RGBA differ in the places of red and blue: the BGRA bytes 10, 20, 30, 255 come out as
  // 30, 20, 10.
  const bool bgra = format == tavmir_sample::VideoSampleFormat::BGRA;
  // Widening to size_t before multiplying keeps the product from wrapping at 32 bits.
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  std::uint8_t* out = rgb.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = plane.data.data() + std::size_t{y} * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + std::size_t{x} * 4;
      *out++ = bgra ? p[2] : p[0];
      *out++ = p[1];
      *out++ = bgra ? p[0] : p[2];
    }
  }
  return rgb;
}

// Expects `rgb` to hold width * height * 3 bytes without row padding, as rgb_of makes them; the
// size is not checked here.
std::vector<std::uint8_t> encode_png_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                         std::uint32_t height) {
  std::vector<std::uint8_t> out;
  PngWrite state{&out, {}};
  // Returns null when the structure cannot be made, for instance when the header's version does
  // not suit the library.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_failed, png_warned);
  if (!png) throw tavmir::Error("Failed to create PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw tavmir::Error("Failed to create PNG encoder");
  }
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // libpng's writer takes non-const rows but leaves them unchanged. In a picture 100 pixels
    // wide, row 2 starts at byte 600.
    rows[y] = const_cast<png_bytep>(rgb.data() + std::size_t{y} * width * 3);
  }
  // No object with a destructor is made between here and the end of the encoding: libpng
  // leaves by longjmp.
  if (setjmp(png_jmpbuf(png))) {
    // Reached by the jump out of png_failed. Both pointers were set before setjmp and not changed
    // since, so they still hold their values and can be freed before the throw.
    png_destroy_write_struct(&png, &info);
    throw tavmir::Error(state.error.empty() ? std::string("PNG encoding failed") : state.error);
  }
  png_set_write_fn(png, &state, png_append, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

SourceThumbnailTaskResult source_picture(const std::string& source_id) {
  tavmir_capture::source::SourceManager manager;
  const std::vector<tavmir_capture::SourceEntry> entries = manager.sources();
  tavmir_capture::SharedSource source;
  for (const tavmir_capture::SourceEntry& entry : entries) {
    // An entry may come without a source and is passed over. The first match wins.
    if (entry.source && entry.source->id() == source_id) {
      source = entry.source;
      break;
    }
  }
  if (!source) throw tavmir::Error("Source not found");
  tavmir_capture::screenshot::set_process_dpi_awareness();
  auto images = tavmir_capture::screenshot::take_screenshot({source}, 2.0f);
  // The screenshots come back keyed by source id; a missing entry and an empty one are treated as
  // the same failure.
  auto image = images.find(source->id());
  if (image == images.end() || !image->second) {
    throw tavmir::Error("Unable to generate thumbnail for source " + source->id());
  }
  // Refers into `images`, which therefore has to stay alive until the encoding below is done.
  const tavmir_sample::VideoSample& sample = *image->second;
  std::vector<std::uint8_t> rgb = rgb_of(sample);
  return SourceThumbnailTaskResult{encode_png_rgb(rgb, sample.width(), sample.height())};
}

tavmir_async::Task<SourceThumbnailTaskResult> SourceThumbnailTask::execute(std::shared_ptr<TaskContext>,
                                                                           const SourceThumbnailTaskArgs& args) {
  auto job = tavmir_async::spawn_blocking([id = args.source_id] { return source_picture(id); });
  co_return co_await job.join();
}

}  // namespace tavmir::tasks::source_thumbnail
