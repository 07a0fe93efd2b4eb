// Thumbnails of files made by ffmpeg, their JPEG decoded back: sizes fitted into the box,
// colours, the picture at a time, and files without a picture soon enough.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_thumbnail/create_thumbnail.hpp"

namespace create_thumbnail_test {

using tavmir_test_support::error_text;

namespace fs = std::filesystem;
using tavmir_test_support::ffmpeg;
using tavmir_test_support::TempDir;
using tavmir_thumbnail::ThumbnailArgs;

// Rows are packed without padding, three bytes to a pixel, so stepping by 3 from a channel's index
// visits that channel alone.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // Channels are 0 red, 1 green, 2 blue. An image without pixels gives NaN, which fails the
  // comparisons in the tests instead of passing as black.
  double mean(int channel) const {
    double sum = 0;
    for (std::size_t i = channel; i < rgb.size(); i += 3) sum += rgb[i];
    return sum / (rgb.size() / 3);
  }
};

Image decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  tjhandle handle = tjInitDecompress();
  Image image;
  int subsampling = 0, colorspace = 0;
  // The header is read first because the pixel buffer must be sized before decoding. EXPECT is
  // used since ASSERT cannot be placed in a function that returns a value.
  EXPECT_EQ(tjDecompressHeader3(handle, bytes.data(), bytes.size(), &image.width, &image.height, &subsampling,
                                &colorspace),
            0);
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  // The 0 after the width is the row pitch and stands for tightly packed rows, as Image needs
  // them.
  EXPECT_EQ(tjDecompress2(handle, bytes.data(), bytes.size(), image.rgb.data(), image.width, 0, image.height, TJPF_RGB,
                          0),
            0);
  tjDestroy(handle);
  return image;
}

TEST(Thumbnails, PicturesFitTheBoxKeepingTheirProportions) {
  TempDir dir;
  // The expected sizes follow from the picture decoded at a sixteenth. For 1920x1080 that is 120 x
  // 67, and 200 x 67 / 120 = 111.67 rounds to 112. 640x640 has the same aspect as the box and
  // fills it, and 32x16 shows that small pictures are enlarged.
  const struct {
    std::string size;
    std::uint32_t width, height;
  } cases[] = {{"1920x1080", 200, 112}, {"1080x1920", 112, 200}, {"3840x2160", 200, 112}, {"640x640", 200, 200},
               {"32x16", 200, 100}};
  for (const auto& c : cases) {
    const auto path = dir / (c.size + ".mp4");
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=" + c.size, "-frames:v", "1", "-c:v", "mpeg4", path.string()});
    const auto thumbnail = tavmir_thumbnail::create_thumbnail(ThumbnailArgs{path, 0.0, 200, 200});
    EXPECT_EQ(thumbnail.format, tavmir_thumbnail::ThumbnailFormat::Jpeg);
    EXPECT_EQ(thumbnail.width, c.width) << c.size;
    EXPECT_EQ(thumbnail.height, c.height) << c.size;
    const Image image = decode_jpeg(thumbnail.bytes);
    EXPECT_EQ(image.width, static_cast<int>(c.width)) << c.size;
    EXPECT_EQ(image.height, static_cast<int>(c.height)) << c.size;
    // Video and JPEG coding both lose a little, so red is recognised by wide limits and not by
    // exact values.
    EXPECT_GT(image.mean(0), 200) << c.size;
    EXPECT_LT(image.mean(1), 60) << c.size;
    EXPECT_LT(image.mean(2), 60) << c.size;
  }
}

TEST(Thumbnails, ThePictureAtOrAfterTheTime) {
  TempDir dir;
  // 2 s at 10 pictures per second, picture n of brightness 12n.
  const auto path = dir / "ramp.mp4";
  // Chroma fixed at 128 makes each picture a plain grey. The last one, number 19, has luma 228,
  // still inside the video range that ends at 235.
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=10:d=2", "-vf", "geq=lum='N*12':cb=128:cr=128,format=yuv420p",
          "-c:v", "mpeg4", "-q:v", "2", path.string()});
  // Red, green and blue are about equal in a grey picture, so the mean of one channel is enough.
  auto brightness = [&](double time) {
    return decode_jpeg(tavmir_thumbnail::create_thumbnail(ThumbnailArgs{path, time, 200, 200}).bytes).mean(1);
  };
  const double start = brightness(0.0);
  // A time below 0 must give the same picture as the start of the file.
  EXPECT_NEAR(brightness(-1.0), start, 1.0);
  EXPECT_LT(start, 20);
  // Picture 15: (12 x 15 - 16) x 255 / 219.
  EXPECT_NEAR(brightness(1.5), (12 * 15 - 16) * 255.0 / 219, 8);
}

TEST(Thumbnails, NoPictureSoonEnough) {
  TempDir dir;
  const auto sound = dir / "sound.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=r=8000:d=0.5", sound.string()});
  // Five seconds of sound before the first picture.
  const auto late = dir / "late.mkv";
  // -itsoffset applies to the input that follows it, so the picture stream is shifted by five
  // seconds while the sound starts at 0.
  ffmpeg({"-f", "lavfi", "-i", "sine=r=8000:d=6", "-itsoffset", "5", "-f", "lavfi", "-i",
          "color=c=red:s=64x48:r=10:d=1", "-c:v", "mpeg4", "-c:a", "pcm_s16le", late.string()});
  // One file has no picture at all and the other has one too late; both must end in the same
  // message.
  for (const auto& path : {sound, late}) {
    EXPECT_EQ(error_text([&] { tavmir_thumbnail::create_thumbnail(ThumbnailArgs{path, 0.0, 200, 200}); }),
              "no video sample found")
        << path;
  }
  // A missing file is reported by the decoder's own error, before any sample is looked for.
  EXPECT_EQ(error_text([&] { tavmir_thumbnail::create_thumbnail(ThumbnailArgs{dir / "missing.mp4", 0.0, 200, 200}); }),
            "Input file does not exist");
}

// A recording cut before its first fragment, a PNG without a size and one declaring more
// than the decoder takes: each an error of its own, the process going on.
TEST(Thumbnails, PicturesWithoutAFormatOrUsableSize) {
  // The huge PNG declares 16000 x 16000 = 256000000 pixels, well over the limit of 67108864, which
  // is 8192 x 8192. It shares its message with the PNG of size 0 x 0.
  TempDir dir;
  tavmir_test_support::make_recording_cut_before_first_fragment(dir / "cut.mp4");
  tavmir_test_support::make_png_declaring(dir / "sizeless.png", 0, 0);
  tavmir_test_support::make_png_declaring(dir / "huge.png", 16000, 16000);
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"cut.mp4", "Video stream has no known pixel format"},
      {"sizeless.png", "Video stream has no known picture size (or is over 67108864 pixels)"},
      {"huge.png", "Video stream has no known picture size (or is over 67108864 pixels)"},
  };
  // All three run in one process, so a crash on one file would also keep the later ones from being
  // checked.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { tavmir_thumbnail::create_thumbnail(ThumbnailArgs{dir / c.name, 0.0, 200, 200}); }),
              c.error)
        << c.name;
  }
}

}  // namespace create_thumbnail_test
