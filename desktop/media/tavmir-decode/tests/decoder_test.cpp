// The decoder against files made by the ffmpeg command: seeking, picture sizes, formats,
// files without media streams or with streams of other kinds, time stamps in the streams'
// own time bases, the sound's rate and stamps, the pool, and damaged files.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "effempeg/effempeg.hpp"
#include "ffmpeg/timing.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/shm.hpp"

namespace decoder_test {

using tavmir_test_support::error_text;

namespace fs = std::filesystem;
using tavmir_decode::AudioSample;
using tavmir_decode::DecodedSample;
using tavmir_decode::DecoderOptions;
using tavmir_decode::VideoSample;
using tavmir_decode::VideoSampleFormat;
using tavmir_test_support::ffmpeg;
using tavmir_test_support::TempDir;

using Video = std::shared_ptr<const VideoSample>;
using Audio = std::shared_ptr<const AudioSample>;

// Everything but the path stays at the options' defaults; tests that need other settings build
// their own options.
std::unique_ptr<tavmir_decode::Decoder> open(const fs::path& path) {
  DecoderOptions options;
  options.path = path;
  return tavmir_decode::create_decoder(std::move(options));
}

// Runs to the empty sample that marks the end, and lets an error from next_sample() through. All
// samples stay alive together in the result, so no picture buffer can be reused while a test
// compares them.
std::vector<DecodedSample> decode_all(tavmir_decode::Decoder& decoder) {
  std::vector<DecodedSample> out;
  while (auto sample = decoder.next_sample()) out.push_back(std::move(*sample));
  return out;
}

// Picks the samples of one kind and keeps their order. S is one of the shared pointers above, so
// the result shares the samples with the input and copies no pixels or sound.
template <typename S>
std::vector<S> only(const std::vector<DecodedSample>& samples) {
  std::vector<S> out;
  for (const auto& sample : samples) {
    if (const auto* s = std::get_if<S>(&sample)) out.push_back(*s);
  }
  return out;
}

// The cast comes before the division, which would otherwise be one of whole numbers: 1001 / 30000
// would give 0 and not 0.0334.
double seconds(const tavmir_time::Time& t) { return static_cast<double>(t.value) / t.timescale; }

// A picture with a frame counter, `frames` long at `rate`.
fs::path video_file(const TempDir& dir, const std::string& name, const std::string& size, int frames,
                    const std::string& rate = "10") {
  // ffmpeg takes the container from the extension in `name`, so .mp4, .avi and .mkv give different
  // time bases. The codec is named, so it does not vary with the container.
  const auto path = dir / name;
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate, "-frames:v", std::to_string(frames), "-c:v",
          "mpeg4", path.string()});
  return path;
}

TEST(Seek, NegativeAndNotANumberSeekToTheStart) {
  TempDir dir;
  const auto file = video_file(dir, "clip.mp4", "64x48", 5);
  // Both targets must give the whole clip from stamp 0, as if no seek had been made.
  for (const double target : {-3.5, std::numeric_limits<double>::quiet_NaN()}) {
    // A new capture for each target, so that the warning about -3.5 cannot be found again in the
    // round for NaN.
    tavmir_test_log::Capture log;
    auto decoder = open(file);
    decoder->seek(target);
    const auto pictures = only<Video>(decode_all(*decoder));
    ASSERT_EQ(pictures.size(), 5u) << target;
    EXPECT_EQ(pictures.front()->time().value, 0) << target;
    const auto messages = log.messages();
    const bool warned = std::find(messages.begin(), messages.end(),
                                  "Time must be >= 0 for effe decoding, but received -3.5") != messages.end();
    // NaN < 0 is false, so the warning is expected for -3.5 and its absence for NaN, which goes to
    // the start silently.
    EXPECT_EQ(warned, target < 0);
  }
}

// The target itself is kept: the picture stamped exactly 10.0 s is the first one out.
TEST(Seek, PicturesBeforeTheTargetAreDroppedInTheStreamsTimeBase) {
  TempDir dir;
  // Key frames every 2.4 s: the seek lands on the one at 9.6 s, and 9.6 and 9.8 are dropped.
  const auto file = dir / "clip.mp4";
  // Twelve pictures at 5 per second make the 2.4 s between key frames. The 90000 time scale sets
  // the stream's stamps apart from FFmpeg's microseconds: 10 s is 900000 in the one and 10000000
  // in the other, so comparing them unconverted would drop every picture of this clip.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "11", "-c:v", "mpeg4", "-g", "12",
          "-video_track_timescale", "90000", file.string()});
  auto decoder = open(file);
  decoder->seek(10.0);
  auto first = decoder->next_sample();
  ASSERT_TRUE(first);
  const auto picture = std::get<Video>(*first);
  EXPECT_EQ(picture->time().timescale, 90000);
  EXPECT_EQ(picture->time().value, 900000);
}

// The end is a lasting state and not a single answer: each further call gives an empty sample
// again, without an error. A seek leaves that state, and the same decoder then gives the whole
// clip a second time.
TEST(Seek, AfterTheEndNothingComesUntilASeek) {
  TempDir dir;
  const auto file = video_file(dir, "clip.mp4", "64x48", 3);
  auto decoder = open(file);
  EXPECT_EQ(decode_all(*decoder).size(), 3u);
  EXPECT_FALSE(decoder->next_sample());
  EXPECT_FALSE(decoder->next_sample());
  decoder->seek(0.0);
  EXPECT_EQ(decode_all(*decoder).size(), 3u);
}

// The three scales cover truncation, no change and the lower bound: 1080 / 16 is 67.5 and becomes
// 67, and 1920 / 1e9 is far below 1 and becomes 1.
TEST(Pictures, SizeIsTheStreamsDividedByTheScaleWithinBounds) {
  TempDir dir;
  const auto file = video_file(dir, "full-hd.mp4", "1920x1080", 1);
  const struct {
    float scale;
    std::uint32_t width, height;
  } cases[] = {{16.0f, 120, 67}, {1.0f, 1920, 1080}, {1e9f, 1, 1}};
  for (const auto& c : cases) {
    DecoderOptions options;
    options.path = file;
    options.video.scale = c.scale;
    // The decoder is a temporary that is gone at the end of this statement, so what follows also
    // relies on samples outliving the decoder that made them.
    auto pictures = only<Video>(decode_all(*tavmir_decode::create_decoder(options)));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0]->width(), c.width) << c.scale;
    EXPECT_EQ(pictures[0]->height(), c.height) << c.scale;
    const auto view = pictures[0]->data()->view();
    EXPECT_EQ(view->format(), VideoSampleFormat::RGBA);
    const auto planes = view->planes();
    ASSERT_EQ(planes.size(), 1u);
    // Rows may be padded, so the row length has only a lower bound. The plane's size counts the
    // padding of every row, the last one included.
    EXPECT_GE(planes[0].bytes_per_row, c.width * 4);
    EXPECT_EQ(planes[0].data.size(), std::size_t{planes[0].bytes_per_row} * c.height);
  }
  // A scale below 1 enlarges: 1920 / 0.1 is 19200. The result is refused when the decoder is
  // created, before a picture is asked for.
  DecoderOptions huge;
  huge.path = file;
  huge.video.scale = 0.1f;
  EXPECT_EQ(error_text([&] { tavmir_decode::create_decoder(huge); }),
            "Picture size 19200x10800 is too large (at most 8192 pixels each way)");
}

// Picture buffers are reused once no sample holds them: a picture kept while the others go
// keeps its pixels, also after its decoder is gone.
TEST(Pictures, AKeptPictureKeepsItsPixelsWhileBuffersAreReused) {
  TempDir dir;
  const auto file = video_file(dir, "clip.mp4", "64x48", 9);
  // Copies just the visible width x 4 bytes of each row. Padding bytes have no set content, and
  // two equal pictures could differ in them.
  auto pixels = [](const std::shared_ptr<const tavmir_sample::VideoSample>& picture) {
    const auto view = picture->data()->view();
    const auto plane = view->planes()[0];
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < picture->height(); ++y) {
      const auto row = plane.data.subspan(std::size_t{y} * plane.bytes_per_row, std::size_t{picture->width()} * 4);
      out.insert(out.end(), row.begin(), row.end());
    }
    return out;
  };
  DecoderOptions options;
  options.path = file;
  // Declared outside the block below, so that the kept pictures outlive their decoder.
  std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> kept;
  {
    auto decoder = tavmir_decode::create_decoder(options);
    std::size_t index = 0;
    while (auto sample = decoder->next_sample()) {
      if (auto* picture = std::get_if<std::shared_ptr<const tavmir_sample::VideoSample>>(&*sample)) {
        // Keeps pictures 0, 3 and 6. The others lose their last holder when `sample` goes at the
        // end of each round, which is what frees their buffers for the pictures that follow.
        if (index++ % 3 == 0) kept.push_back(*picture);
      }
    }
  }
  // The reference: here all nine pictures are held at once, so none of them can have been
  // overwritten by a later one. Picture i of `kept` is picture i * 3 of this list.
  const auto all = only<Video>(decode_all(*tavmir_decode::create_decoder(options)));
  ASSERT_EQ(all.size(), 9u);
  ASSERT_EQ(kept.size(), 3u);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(pixels(kept[i]), pixels(all[i * 3])) << i;
  // Guards the comparison above: if all pictures looked alike, an overwritten buffer would go
  // unnoticed.
  EXPECT_NE(pixels(all[0]), pixels(all[3]));
}

// Pictures of random bytes in a lossless file: with `convert_on_read`, a picture written
// straight as BGRA holds exactly the bytes of its RGBA reading, red and blue swapped, at odd
// sizes and scaled alike; one with alpha, or one read already, is not written.
TEST(Pictures, DeferredPicturesWrittenAsBgraAreTheirRgbaReading) {
  TempDir dir;
  // The odd sizes leave a last column and row whose chroma sample is not shared by a full block of
  // four pixels, and 1x1 is nothing but that edge. 65x37 at scale 2 comes out as 32x18.
  const struct {
    int width, height;
    const char* format;
    float scale;
    bool written;
  } cases[] = {{33, 17, "yuv420p", 1.0f, true},  {641, 361, "yuv420p", 1.0f, true},
               {1, 1, "yuv420p", 1.0f, true},    {65, 37, "yuv420p", 2.0f, true},
               {64, 36, "yuv444p", 1.0f, true},  {31, 9, "yuva420p", 1.0f, false}};
  // A fixed seed makes every run use the same bytes. The generator relies on unsigned arithmetic
  // wrapping around, and the top byte is taken because the low bits of such a generator repeat
  // after a short period.
  std::uint32_t seed = 7;
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + c.format;
    // In 4:2:0 the chroma sides are halved and rounded up, so 33x17 has chroma planes of 17 x 9 =
    // 153 bytes. In 4:4:4 they are as large as the luma plane.
    const int chroma = std::string(c.format) == "yuv444p" ? c.width * c.height
                                                         : ((c.width + 1) / 2) * ((c.height + 1) / 2);
    const int planes = std::string(c.format) == "yuva420p" ? 4 : 3;
    // planes - 2 counts the full-size planes: luma alone, or luma and alpha. The last factor is
    // the two pictures in the file. For 33x17 that is (561 + 2 x 153) x 2 = 1734 bytes; a wrong
    // total would change the number of pictures ffmpeg reads.
    std::string bytes(static_cast<std::size_t>(c.width * c.height * (planes - 2) + 2 * chroma) * 2, '\0');
    for (char& b : bytes) b = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    const auto raw = dir / (name + ".yuv");
    tavmir_test_support::write_file(raw, bytes);
    const auto file = dir / (name + ".mkv");
    // Raw video has no header, so format and size must be given before the input. FFV1 is lossless
    // and keeps the random bytes as they are.
    ffmpeg({"-f", "rawvideo", "-pix_fmt", c.format, "-s", std::to_string(c.width) + "x" + std::to_string(c.height),
            "-i", raw.string(), "-c:v", "ffv1", file.string()});
    DecoderOptions options;
    options.path = file;
    options.video.scale = c.scale;
    options.video.convert_on_read = true;
    const auto pictures = only<Video>(decode_all(*tavmir_decode::create_decoder(options)));
    ASSERT_EQ(pictures.size(), 2u) << name;
    for (const auto& picture : pictures) {
      const auto* deferred = dynamic_cast<const tavmir_decode::DeferredPicture*>(picture.get());
      ASSERT_NE(deferred, nullptr) << name;
      // Twelve spare bytes a row make the stride differ from the width, so a writer that ignored
      // the stride would put its rows in the wrong place. The 0x5a filling lets the refused case
      // show that nothing was written.
      const std::size_t row = std::size_t{picture->width()} * 4 + 12;
      std::vector<std::uint8_t> bgra(row * picture->height(), 0x5a);
      const std::vector<std::uint8_t> untouched = bgra;
      // The write has to come before data() below: reading a picture converts it, and after that
      // it is no longer written.
      EXPECT_EQ(deferred->write_opaque_bgra(bgra.data(), row), c.written) << name;
      const auto view = picture->data()->view();
      ASSERT_EQ(view->format(), VideoSampleFormat::RGBA);
      const auto plane = view->planes()[0];
      std::size_t wrong = 0;
      for (std::uint32_t y = 0; y < picture->height(); ++y) {
        for (std::uint32_t x = 0; x < picture->width(); ++x) {
          const std::uint8_t* a = plane.data.data() + y * plane.bytes_per_row + x * 4;
          const std::uint8_t* b = bgra.data() + y * row + x * 4;
          // Red and blue change places between the two layouts, and alpha must be 255 in both.
          // Differences are counted and checked once per picture, since 641x361 alone has 231401
          // pixels and a failure for each would bury the log. A refused picture has nothing to
          // compare.
          wrong += c.written ? (a[0] != b[2] || a[1] != b[1] || a[2] != b[0] || a[3] != b[3] || b[3] != 255) : 0;
        }
      }
      EXPECT_EQ(wrong, 0u) << name;
      if (!c.written) {
        // A refusal must leave the caller's buffer as it was, so that the caller can fill it
        // another way.
        EXPECT_EQ(bgra, untouched) << name;
      }
      // Read once, it is a picture like any other.
      EXPECT_FALSE(deferred->write_opaque_bgra(bgra.data(), row)) << name;
    }
  }
}

// YUV becomes RGB through the matrix the stream is tagged with; an untagged stream is taken
// as BT.601, as ffmpeg takes it. Both ways out: RGBA pictures and deferred ones written as BGRA.
TEST(Pictures, YuvIsConvertedWithTheStreamsOwnMatrix) {
  TempDir dir;
  // (0, 191, 0) at limited range in each matrix.
  const struct {
    // The wrong matrix is easy to tell: the BT.709 values read as BT.601 give a green of about 223
    // where 191 is expected, far outside the tolerance of 4. The untagged case has the BT.601
    // values, so it fails if the decoder guesses BT.709.
    const char* name;
    const char* colorspace;  // none: untagged
    std::uint8_t y, u, v;
  } cases[] = {{"bt709", "bt709", 133, 63, 52}, {"smpte170m", "smpte170m", 112, 72, 58}, {"untagged", nullptr, 112, 72, 58}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kWidth = 32, kHeight = 16;
    // One picture of one colour: 512 luma bytes, then 128 each for U and V. With every pixel
    // alike, the way chroma is spread over the pixels cannot affect the result.
    std::string bytes(kWidth * kHeight, static_cast<char>(c.y));
    bytes += std::string(kWidth * kHeight / 4, static_cast<char>(c.u));
    bytes += std::string(kWidth * kHeight / 4, static_cast<char>(c.v));
    const auto raw = dir / (std::string(c.name) + ".yuv");
    tavmir_test_support::write_file(raw, bytes);
    const auto file = dir / (std::string(c.name) + ".mkv");
    std::vector<std::string> args{"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "32x16"};
    // The input tagged too: FFmpeg 7's ffmpeg converts pictures whose tags differ from the output's.
    const std::vector<std::string> tags{"-colorspace", c.colorspace == nullptr ? "" : c.colorspace, "-color_range", "tv"};
    // ffmpeg applies options to the file named after them, so the same tags go in once before the
    // input and once before the output.
    if (c.colorspace != nullptr) args.insert(args.end(), tags.begin(), tags.end());
    args.insert(args.end(), {"-i", raw.string(), "-c:v", "ffv1"});
    if (c.colorspace != nullptr) args.insert(args.end(), tags.begin(), tags.end());
    args.push_back(file.string());
    ffmpeg(args);
    for (const bool deferred : {false, true}) {
      DecoderOptions options;
      options.path = file;
      options.video.convert_on_read = deferred;
      const auto pictures = only<Video>(decode_all(*tavmir_decode::create_decoder(options)));
      ASSERT_FALSE(pictures.empty());
      std::uint8_t rgb[3] = {};
      std::vector<std::uint8_t> bgra(kWidth * kHeight * 4);
      if (deferred) {
        const auto* picture = dynamic_cast<const tavmir_decode::DeferredPicture*>(pictures[0].get());
        ASSERT_NE(picture, nullptr);
        ASSERT_TRUE(picture->write_opaque_bgra(bgra.data(), kWidth * 4));
        // A pixel in the middle, away from the edges: row 8, column 16, at byte (8 x 32 + 16) x 4
        // = 1088. The buffer has no padding, as the row length passed above is exactly the width.
        const std::uint8_t* p = bgra.data() + (kHeight / 2 * kWidth + kWidth / 2) * 4;
        // Put back into red, green, blue order, so that both ways out share the checks below.
        rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
      } else {
        const auto view = pictures[0]->data()->view();
        const auto plane = view->planes()[0];
        // Here the row length is the view's own, as the decoder may pad its rows.
        const std::uint8_t* p = plane.data.data() + kHeight / 2 * plane.bytes_per_row + kWidth / 2 * 4;
        rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
      }
      // A few steps of tolerance cover the rounding of the colour to whole limited-range YUV
      // values and back.
      EXPECT_NEAR(rgb[0], 0, 4) << (deferred ? "BGRA" : "RGBA");
      EXPECT_NEAR(rgb[1], 191, 4) << (deferred ? "BGRA" : "RGBA");
      EXPECT_NEAR(rgb[2], 0, 4) << (deferred ? "BGRA" : "RGBA");
    }
  }
}

// A reader that reads its pictures gets the next ones converted by the decoder, ahead; one
// that has them written gets them as decoded again.
TEST(Pictures, DeferredPicturesFollowHowTheReaderTakesThem) {
  TempDir dir;
  const auto file = video_file(dir, "clip.mp4", "64x48", 6);
  DecoderOptions options;
  options.path = file;
  options.video.convert_on_read = true;
  auto decoder = tavmir_decode::create_decoder(options);
  // The order of the calls is the test: how one picture is taken decides how the next is prepared,
  // so no picture may be decoded before the previous one was read or written.
  auto next = [&] {
    auto sample = decoder->next_sample();
    EXPECT_TRUE(sample);
    return std::get<Video>(*sample);
  };
  std::vector<std::uint8_t> bgra(64 * 48 * 4);
  auto written = [&](const Video& picture) {
    // The cast to a reference throws if the sample is no DeferredPicture. The samples keep that
    // type even when the decoder has already converted them; only the write is then refused.
    return dynamic_cast<const tavmir_decode::DeferredPicture&>(*picture).write_opaque_bgra(bgra.data(), 64 * 4);
  };
  const Video first = next();
  (void)first->data();                // read: converted on this thread
  const Video second = next();        // decoded after a read: converted by the decoder
  EXPECT_FALSE(written(second));      // and so not written, which asks for deferral again
  // The refused write of `second` counts as a wish for writing, so this picture comes as decoded.
  // Its own write succeeds and keeps `fourth` that way too.
  const Video third = next();
  EXPECT_TRUE(written(third));
  const Video fourth = next();
  EXPECT_TRUE(written(fourth));
  // Every one reads the same pixels as without deferral.
  options.video.convert_on_read = false;
  const auto plain = only<Video>(decode_all(*tavmir_decode::create_decoder(options)));
  ASSERT_EQ(plain.size(), 6u);
  const Video taken[] = {first, second, third, fourth};
  // Covers each way to the pixels: `first` converted by its reader, `second` by the decoder, and
  // the other two read after they were written, which must still work.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto a = taken[i]->data()->view()->planes()[0];
    const auto b = plain[i]->data()->view()->planes()[0];
    for (std::uint32_t y = 0; y < 48; ++y) {
      EXPECT_TRUE(std::equal(a.data.begin() + y * a.bytes_per_row, a.data.begin() + y * a.bytes_per_row + 64 * 4,
                             b.data.begin() + y * b.bytes_per_row))
          << i << " row " << y;
    }
  }
}

// Without conversion ahead, pictures kept by a reader (as the renderer's buffers keep ten)
// hold no converted picture each: one read is converted then, and goes back to the pool
// once nothing holds it and two others were read since; read again, it is converted again,
// to the same bytes. With conversion ahead every kept picture holds its own.
TEST(Pictures, WithoutConversionAheadKeptPicturesHoldOnlyTheLastReadConverted) {
  TempDir dir;
  const auto file = video_file(dir, "clip.mp4", "64x48", 8);
  DecoderOptions options;
  options.path = file;
  options.video.convert_on_read = false;
  const auto plain = only<Video>(decode_all(*tavmir_decode::create_decoder(options)));
  ASSERT_EQ(plain.size(), 8u);
  // Gathers the visible bytes without row padding. It calls data() anew each time, so on a kept
  // picture whose converted pixels were given back it causes a new conversion.
  auto rows_of = [](const Video& picture) {
    const auto view = picture->data()->view();
    const auto plane = view->planes()[0];
    std::vector<std::uint8_t> rows;
    for (std::uint32_t y = 0; y < picture->height(); ++y) {
      const auto* row = plane.data.data() + y * plane.bytes_per_row;
      rows.insert(rows.end(), row, row + picture->width() * 4);
    }
    return rows;
  };
  // Both rounds read the same eight pictures in the same way and differ only in where the
  // converted pixels are kept.
  for (const bool ahead : {false, true}) {
    options.video.convert_on_read = true;
    options.video.convert_ahead = ahead;
    auto decoder = tavmir_decode::create_decoder(options);
    std::vector<Video> kept;
    // Plane addresses stand for buffers: an address seen twice means that a buffer was used again.
    std::set<const std::uint8_t*> buffers;
    for (int i = 0; i < 8; ++i) {
      auto sample = decoder->next_sample();
      ASSERT_TRUE(sample);
      kept.push_back(std::get<Video>(*sample));
      // The view is dropped at once, so only the decoder's own rule decides how long the converted
      // pixels stay. Holding it would keep the buffer out of the pool.
      buffers.insert(kept.back()->data()->view()->planes()[0].data.data());
    }
    // A converted picture stays until two others were read, so three buffers take turns for the
    // eight pictures. With conversion ahead each of the kept pictures has its own, which makes
    // eight.
    EXPECT_EQ(buffers.size(), ahead ? 8u : 3u) << ahead;
    // By now most of the shared buffers have been filled again by later pictures, so the right
    // bytes can only come from converting the kept, decoded picture once more.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(rows_of(kept[i]), rows_of(plain[i])) << ahead << " " << i;
  }
}

// Without conversion ahead a picture decoded after a read still waits as decoded, and can
// be written; one read cannot.
TEST(Pictures, WithoutConversionAheadAPictureAfterAReadIsStillWritten) {
  TempDir dir;
  const auto file = video_file(dir, "clip.mp4", "64x48", 3);
  DecoderOptions options;
  options.path = file;
  options.video.convert_on_read = true;
  options.video.convert_ahead = false;
  auto decoder = tavmir_decode::create_decoder(options);
  std::vector<std::uint8_t> bgra(64 * 48 * 4);
  // Takes the next sample without a check for the end: the clip has three pictures and two are
  // asked for.
  auto next = [&] { return std::get<Video>(*decoder->next_sample()); };
  auto written = [&](const Video& picture) {
    return dynamic_cast<const tavmir_decode::DeferredPicture&>(*picture).write_opaque_bgra(bgra.data(), 64 * 4);
  };
  const Video first = next();
  (void)first->data();
  // The read above converted this picture, so it can no longer be written.
  EXPECT_FALSE(written(first));
  // Here lies the difference to conversion ahead, where the picture decoded after a read is
  // already converted and its write is refused.
  EXPECT_TRUE(written(next()));
}

// The list of formats matters only once there is a picture stream to convert. The same options
// that fail on the video file open the sound file and give its blocks.
TEST(Pictures, FormatsWithoutRgbaOpenOnlyFilesWithoutPictures) {
  TempDir dir;
  const auto video = video_file(dir, "clip.mp4", "64x48", 1);
  const auto sound = dir / "sound.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=r=8000:d=0.2", sound.string()});
  for (const auto& path : {video, sound}) {
    DecoderOptions options;
    options.path = path;
    options.video.formats = {VideoSampleFormat::NV12, VideoSampleFormat::BGRA};
    if (path == video) {
      EXPECT_EQ(error_text([&] { tavmir_decode::create_decoder(options); }),
                "Unsupported video format. Effempeg decoder only supports RGBA");
    } else {
      EXPECT_FALSE(only<Audio>(decode_all(*tavmir_decode::create_decoder(options))).empty());
    }
  }
}

TEST(Streams, OnlyTheChosenVideoAndSoundStreamsAreDecoded) {
  TempDir dir;
  // A minimal subtitle file: number, time span, text. It supplies the stream kind that the decoder
  // has to pass over.
  tavmir_test_support::write_file(dir / "subs.srt", "1\n00:00:00,000 --> 00:00:00,400\nHello\n");
  const auto timecode = dir / "timecode.mov";
  // The timecode option makes ffmpeg add a data track to the MOV file, a stream that is neither
  // picture nor sound.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "5", "-timecode", "00:00:00:00", "-c:v",
          "mpeg4", timecode.string()});
  const auto two_tracks = dir / "two-tracks.mkv";
  // The maps are needed because ffmpeg by default takes just one stream of each kind, which would
  // leave out the second sound track. Half a second at 10 pictures a second gives the 5 expected
  // below.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=f=300:r=8000", "-f", "lavfi",
          "-i", "sine=f=600:r=8000", "-i", (dir / "subs.srt").string(), "-map", "0", "-map", "1", "-map", "2", "-map",
          "3", "-t", "0.5", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-c:s", "srt", two_tracks.string()});
  const auto subtitles_only = dir / "subtitles.mkv";
  ffmpeg({"-i", (dir / "subs.srt").string(), "-c:s", "srt", subtitles_only.string()});

  const auto tc = decode_all(*open(timecode));
  EXPECT_EQ(only<Video>(tc).size(), 5u);
  const auto tracks = decode_all(*open(two_tracks));
  EXPECT_EQ(only<Video>(tracks).size(), 5u);
  EXPECT_FALSE(only<Audio>(tracks).empty());
  // A file with neither kind of stream opens and ends at once.
  auto none = open(subtitles_only);
  // Having nothing to decode is no error: opening succeeds and the first call already reports the
  // end.
  EXPECT_FALSE(none->next_sample());
}

// A recording cut before its first fragment has a picture size and no pixel format; a PNG
// whose header declares no size has neither. Either is an error of the opening, never a
// stop of the process in FFmpeg's scaler, and a reader of the sound alone never opens them.
TEST(Damage, PictureStreamsWithoutAFormatOrSizeAreErrorsOfTheOpening) {
  TempDir dir;
  tavmir_test_support::make_recording_cut_before_first_fragment(dir / "cut.mp4");
  tavmir_test_support::make_png_declaring(dir / "sizeless.png", 0, 0);
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=r=8000", "-t", "0.5", "-c:v",
          "libx264", (dir / "both.mp4").string()});
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"cut.mp4", "Video stream has no known pixel format"},
      {"sizeless.png", "Video stream has no known picture size (or is over 67108864 pixels)"},
  };
  for (const auto& c : cases) {
    // The two scales also switch convert_on_read, so that the error is shown to come at opening
    // for plain, reduced pictures and for deferred ones at full size.
    for (const float scale : {1.0f, 16.0f}) {
      DecoderOptions options;
      options.path = dir / c.name;
      options.video.scale = scale;
      options.video.convert_on_read = scale == 1.0f;
      EXPECT_EQ(error_text([&] { tavmir_decode::create_decoder(options); }), c.error) << c.name;
    }
    // The same damaged files open when pictures are switched off, because the checks that fail
    // above concern the picture stream alone. There is no sound in them either, so the first call
    // is the end.
    DecoderOptions sound_only;
    sound_only.path = dir / c.name;
    sound_only.video.enabled = false;
    auto decoder = tavmir_decode::create_decoder(sound_only);
    EXPECT_FALSE(decoder->video_size());
    EXPECT_FALSE(decoder->next_sample()) << c.name;
  }
  // The sound of a file whose pictures are unusable is still read by itself.
  DecoderOptions sound_only;
  // The pictures in this file are usable, so their absence from the samples comes from `enabled`
  // alone and not from damage.
  sound_only.path = dir / "both.mp4";
  sound_only.video.enabled = false;
  const auto samples = decode_all(*tavmir_decode::create_decoder(sound_only));
  EXPECT_TRUE(only<Video>(samples).empty());
  EXPECT_FALSE(only<Audio>(samples).empty());
}

// A picture over the decoder's bound is refused before anything is decoded: a size the
// container declares (H.264 in MP4) is named, a size only decoding would tell (a PNG's
// header) is not learnt at the cost of the picture. The stream's own size is what
// video_size() gives.
TEST(Pictures, SourcesOverThePixelBoundAreRefusedBeforeDecoding) {
  TempDir dir;
  // 16000 x 16000 is 256000000 pixels, far over the bound. The 8200x8200 file below is just over
  // it, with 67240000 against 8192 x 8192 = 67108864.
  tavmir_test_support::make_png_declaring(dir / "huge.png", 16000, 16000);
  ffmpeg({"-f", "lavfi", "-i", "color=black:s=8200x8200", "-frames:v", "1", "-c:v", "libx264", "-preset", "ultrafast",
          (dir / "huge.mp4").string()});
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"huge.png", "Video stream has no known picture size (or is over 67108864 pixels)"},
      {"huge.mp4", "Video stream of 8200x8200 pictures is too large to decode (at most 67108864 pixels)"},
  };
  for (const auto& c : cases) {
    DecoderOptions options;
    options.path = dir / c.name;
    // At this scale the outputs would be only 1000x1000 and 512x512. The refusal shows that the
    // bound applies to the source, whatever size is asked for.
    options.video.scale = 16.0f;
    EXPECT_EQ(error_text([&] { tavmir_decode::create_decoder(options); }), c.error) << c.name;
  }
  const auto file = video_file(dir, "clip.mp4", "320x180", 1);
  DecoderOptions options;
  options.path = file;
  // The pictures would come out at 80x45, while video_size() must still give 320x180.
  options.video.scale = 4.0f;
  auto decoder = tavmir_decode::create_decoder(options);
  EXPECT_EQ(decoder->video_size(), (std::pair<std::uint32_t, std::uint32_t>{320, 180}));
}

// JPEG decodes at a half, a quarter or an eighth of its size itself: a decoder asked for a
// picture that much smaller uses it, and the pictures come out at the size asked for.
TEST(Pictures, ACodecThatDecodesSmallerDoesSoForAReducedPicture) {
  TempDir dir;
  const auto file = dir / "camera.mkv";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1024x768", "-frames:v", "1", "-c:v", "mjpeg", file.string()});
  // The codec's reduction never goes below the size asked for. At scale 3 the target is 341x256: a
  // half, 512x384, still covers it, but a quarter, 256x192, would have to be enlarged. At 16 the
  // eighth, 128x96, is the smallest on offer and the rest is scaled down to 64x48.
  const struct {
    float scale;
    std::uint32_t width, height;
    const char* line;  // empty: none
  } cases[] = {
      {1.0f, 1024, 768, ""},
      {3.0f, 341, 256, "Decoding the pictures at 1/2 of their size"},
      {16.0f, 64, 48, "Decoding the pictures at 1/8 of their size"},
  };
  for (const auto& c : cases) {
    // Captured from before the decoder is created, so that the line is caught whether it is logged
    // at opening or at the first picture.
    tavmir_test_log::Capture log;
    DecoderOptions options;
    options.path = file;
    options.video.scale = c.scale;
    const auto pictures = only<Video>(decode_all(*tavmir_decode::create_decoder(options)));
    ASSERT_EQ(pictures.size(), 1u) << c.scale;
    EXPECT_EQ(pictures[0]->width(), c.width) << c.scale;
    EXPECT_EQ(pictures[0]->height(), c.height) << c.scale;
    const auto messages = log.messages();
    const auto said = std::find_if(messages.begin(), messages.end(),
                                   [](const std::string& m) { return m.starts_with("Decoding the pictures at"); });
    // A missing line counts as an empty string, so the full-size case also checks that nothing was
    // said.
    EXPECT_EQ(said == messages.end() ? std::string() : *said, c.line) << c.scale;
  }
}

// The time base here is 1001/30000 s, so a stamp of n frames must become n x 1001 with a time
// scale of 30000. Without the numerator the second picture would be at 1/30000 s.
TEST(Times, PicturesKeepTheNumeratorOfTheirTimeBase) {
  TempDir dir;
  const auto file = video_file(dir, "ntsc.avi", "64x48", 6, "30000/1001");
  // ffprobe's times serve as an independent reference.
  const auto probe = nlohmann::json::parse(
      tavmir_test_support::ffprobe(file, {"-select_streams", "v", "-show_frames", "-show_entries", "frame=pts_time"}));
  const auto pictures = only<Video>(decode_all(*open(file)));
  ASSERT_EQ(pictures.size(), probe["frames"].size());
  // Together with the check above, this rules out that both readers lost the same pictures.
  ASSERT_EQ(pictures.size(), 6u);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i]->time().timescale, 30000);
    // ffprobe prints its times with six decimals, hence a tolerance of a microsecond.
    EXPECT_NEAR(seconds(pictures[i]->time()), std::stod(probe["frames"][i]["pts_time"].get<std::string>()), 1e-6);
  }
  EXPECT_EQ(pictures[1]->time().value, 1001);
}

// The file is 44100 Hz mono, so both rates need resampling, once up and once down, and the stereo
// layout adds a channel.
TEST(Sound, BlocksAtTheRequestedRateFollowOneAnother) {
  TempDir dir;
  // Matroska stamps its blocks in milliseconds.
  const auto file = dir / "tone.mkv";
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=1", "-c:a", "flac", file.string()});
  for (const std::uint32_t rate : {48000u, 16000u}) {
    DecoderOptions options;
    options.path = file;
    options.audio.sample_rate = rate;
    options.audio.channel_layout = tavmir_sample::AudioSampleChannelLayout::Stereo{};
    const auto blocks = only<Audio>(decode_all(*tavmir_decode::create_decoder(options)));
    ASSERT_GT(blocks.size(), 2u);
    // Starts at 0, so the first block must lie at the start of the sound. The permitted error is
    // one millisecond and a sample: 49 samples at 48000 Hz, 17 at 16000 Hz.
    std::int64_t next = 0;
    std::uint64_t frames = 0;
    for (const auto& block : blocks) {
      EXPECT_EQ(block->time().timescale, static_cast<std::int32_t>(rate));
      EXPECT_EQ(block->sample_rate(), rate);
      EXPECT_EQ(block->channel_layout(), tavmir_sample::AudioSampleChannelLayout{tavmir_sample::AudioSampleChannelLayout::Stereo{}});
      // The container's stamps are whole milliseconds.
      EXPECT_NEAR(static_cast<double>(block->time().value), static_cast<double>(next), rate / 1000.0 + 1) << rate;
      // samples() of the block counts moments in time, while the data holds one value for each of
      // the two channels.
      EXPECT_EQ(block->data()->samples().size(), block->samples() * 2);
      // Taken from the block's own stamp and not from a running sum, so the rounding of the
      // millisecond stamps does not add up over the file.
      next = block->time().value + static_cast<std::int64_t>(block->samples());
      // The total is compared with one second of sound within one percent, 48000 give or take 480
      // at the higher rate. Blocks lost or given twice would show there even if their stamps
      // fitted together.
      frames += block->samples();
    }
    // What the resampler holds back at the end is not handed out.
    EXPECT_NEAR(static_cast<double>(frames), rate * 1.0, rate * 0.01) << rate;
  }
}

TEST(Sound, CapacityStampsAndSnapping) {
  using namespace tavmir_decode::ffmpeg;
  // Going up, 1024 x 48000 / 44100 is 1114.56, and ten more, truncated, make 1124. Going down the
  // output is never longer than the input, so 1024 is enough.
  EXPECT_EQ(output_capacity(44100, 48000, 1024), 1124);
  EXPECT_EQ(output_capacity(48000, 44100, 1024), 1024);
  // All three stamps mean one second in their own time base, so each must give exactly one second
  // of output samples.
  EXPECT_EQ(audio_stamp(44100, {1, 44100}, 16000), 16000);
  EXPECT_EQ(audio_stamp(1000, {1, 1000}, 16000), 16000);
  EXPECT_EQ(audio_stamp(90000, {1, 90000}, 48000), 48000);
  // Only the stamp exactly one below the expected 1000 is moved. 998 is a real gap and 1001 lies
  // after the expected one, so both stay, and with snapping off 999 stays too.
  const struct {
    std::int64_t value;
    bool snapping;
    std::int64_t out;
  } cases[] = {{999, true, 1000}, {998, true, 998}, {1001, true, 1001}, {999, false, 999}};
  for (const auto& c : cases) EXPECT_EQ(snap(c.value, 1000, c.snapping), c.out) << c.value;
}

// The values lie one step outside each end of the range. The file's own 8000 Hz is within it, so
// the refusal comes from the rate asked for, and already at creation.
TEST(Sound, RatesOutsideTheBoundsAreRefused) {
  TempDir dir;
  const auto file = dir / "tone.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=r=8000:d=0.1", file.string()});
  for (const std::uint32_t rate : {999u, 768001u}) {
    DecoderOptions options;
    options.path = file;
    options.audio.sample_rate = rate;
    EXPECT_EQ(error_text([&] { tavmir_decode::create_decoder(options); }),
              "Unsupported sample rate: " + std::to_string(rate) + " Hz (from 1000 to 768000 Hz)");
  }
}

class PooledPictures : public tavmir_test_support::PoolTest {};

// With a pool in the options, a picture's bytes can be named by a shared reference, and all of its
// rows lie in a single plane.
TEST_F(PooledPictures, EachPictureLiesInOneBuffer) {
  TempDir dir;
  const auto file = video_file(dir, "clip.mp4", "64x48", 2);
  tavmir_shared_pool::SharedPool pool(tavmir_shared_pool::SharedPoolConfig{"decode-test", 0, false});
  track(pool.scope());
  {
    // The options and the pictures end with this block, while the pool is still there.
    DecoderOptions options;
    options.path = file;
    options.pool = pool;
    const auto pictures = only<Video>(decode_all(*tavmir_decode::create_decoder(options)));
    ASSERT_EQ(pictures.size(), 2u);
    for (const auto& picture : pictures) {
      // Empty for a picture whose bytes do not lie in shared memory, so this is the check that the
      // pool was used at all.
      const auto shared = picture->data()->shared_planes();
      ASSERT_TRUE(shared);
      EXPECT_EQ(shared->format, VideoSampleFormat::RGBA);
      ASSERT_EQ(shared->planes.size(), 1u);
      EXPECT_EQ(shared->planes[0].size, shared->planes[0].bytes_per_row * 48);
    }
    // Both pictures are held at this point, so they must not share a buffer. Had the first been
    // released, its buffer could rightly have been used again.
    EXPECT_NE(pictures[0]->data()->shared_planes()->shared_ref, pictures[1]->data()->shared_planes()->shared_ref);
  }
}

// Errors and blocks may alternate: a call that throws does not end the decoding, and the caller
// may simply call again until the empty sample.
TEST(Damage, AFailureIsAnErrorOfThatCallAndTheDecoderGoesOn) {
  TempDir dir;
  const auto good = dir / "tone.mp4";
  // faststart moves the index in front of the sound data. With the index at the end, overwriting
  // the tail would destroy it and the file would not open at all.
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=4", "-c:a", "aac", "-movflags", "+faststart", good.string()});
  // The second half of the sound's bytes overwritten.
  std::string bytes = tavmir_test_support::read_file(good);
  const auto mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // Halfway between the mdat mark and the end: with the mark at 1000 in a file of 9000 bytes,
  // everything from 5000 on is overwritten. The first half of the sound stays decodable.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat + (bytes.size() - mdat) / 2), bytes.end(), '\xff');
  const auto bad = dir / "bad.mp4";
  tavmir_test_support::write_file(bad, bytes);

  auto decoder = open(bad);
  std::size_t blocks = 0;
  std::vector<std::string> errors;
  // The limit keeps a decoder that fails forever from hanging the test. Four seconds at 16000 Hz
  // in AAC blocks of 1024 are about 63 packets, so a sound run ends long before it.
  for (int calls = 0; calls < 1000; ++calls) {
    try {
      if (!decoder->next_sample()) break;
      ++blocks;
    } catch (const tavmir::Error& e) {
      errors.push_back(e.alternate_form());
    }
  }
  // About 31 blocks lie in the undamaged half, so more than 20 shows that decoding went well up to
  // the damage.
  EXPECT_GT(blocks, 20u);
  ASSERT_FALSE(errors.empty());
  // rfind with position 0 can match only at the start, so this tests the beginning of the text and
  // leaves FFmpeg's own error details open.
  EXPECT_EQ(errors.front().rfind("Failed to send packet to audio decoder.: EffempegError(", 0), 0u) << errors.front();
  // The errors before it do not change the end either: it is still reported on a further call.
  EXPECT_FALSE(decoder->next_sample());
}

TEST(Diagnostics, LinesForTheFileAndEachStream) {
  TempDir dir;
  const auto file = dir / "both.mkv";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=r=8000", "-t", "0.3", "-c:v",
          "mpeg4", file.string()});
  auto decoder = open(file);
  // The duration comes from the container, where the last sound block may reach a little past 0.3
  // s.
  EXPECT_NEAR(decoder->duration(), 0.3, 0.05);
  // Starts only after the opening, so that lines logged there do not get into the exact list
  // below.
  tavmir_test_log::Capture log;
  decoder->diagnostics();
  std::vector<std::string> lines;
  for (const auto& line : log.records()) lines.push_back(line.target + " " + line.message);
  // Order, targets and indentation are all part of the check. The duration is formatted from the
  // decoder's own number, as its exact value is only known roughly.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tavmir_decode::ffmpeg Decoder diagnostics:",
                       "tavmir_decode::ffmpeg  - Input file: " + file.string(),
                       "tavmir_decode::ffmpeg  - Duration: " + fmt::format("{}", decoder->duration()) + " seconds",
                       "tavmir_decode::ffmpeg::video  - Video diagnostics:",
                       "tavmir_decode::ffmpeg::video   - Stream index: 0",
                       "tavmir_decode::ffmpeg::audio  - Audio diagnostics:",
                       "tavmir_decode::ffmpeg::audio   - Stream index: 1",
                   }));
}

}  // namespace decoder_test
