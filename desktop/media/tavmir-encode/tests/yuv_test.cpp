// Our BGRA/RGBA to 4:2:0 conversion: the same bytes as libswscale's with its BT.709 tables
// (which the encoder still uses for odd sizes) on every vector path, and the colours and
// order of encoded pictures read back through the decoder.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg/yuv.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_support/process.hpp"

namespace yuv_test {

using tavmir_encode::ffmpeg::video::rgb32_to_i420;

// One 4:2:0 picture without row padding. Members are initialised in the order y, u, v, so u and v
// can take their size from y. Width and height must be even, or the quarter no longer matches half
// a row times half the rows: 34 x 10 gives 340 bytes of luma and 17 x 5 = 85 for each chroma
// plane.
struct Planes {
  std::vector<std::uint8_t> y, u, v;
  Planes(int width, int height)
      : y(static_cast<std::size_t>(width) * height), u(y.size() / 4), v(y.size() / 4) {}
};

TEST(Conversion, GivesTheScalersBytesOnEveryPath) {
  struct Case {
    int width, height, padding;
  };
  // Whole vectors, tails of every length class, padded rows, one pixel pair.
  const Case cases[] = {{2, 2, 0}, {34, 10, 0}, {64, 32, 12}, {1918, 6, 8}, {1920, 4, 0}, {62, 2, 4}};
  // The fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    // Padding is counted in bytes, not pixels: 62 pixels with 4 bytes behind them make rows of 252
    // bytes. The padding is filled with random bytes too, so reading it as pixels would change the
    // result.
    const int stride = c.width * 4 + c.padding;
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(stride) * c.height);
    for (auto& byte : picture) byte = static_cast<std::uint8_t>(random());
    for (const bool rgba : {false, true}) {
      SwsContext* scaler = sws_getContext(c.width, c.height, rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA, c.width,
                                          c.height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
      ASSERT_NE(scaler, nullptr);
      const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
      // A new scaler does not start with the BT.709 tables, so they are set here. The zeros after
      // the tables choose limited range, the third zero leaves brightness alone, and 1 << 16 is
      // 1.0 in 16.16 fixed point for contrast and saturation.
      ASSERT_GE(sws_setColorspaceDetails(scaler, bt709, 0, bt709, 0, 0, 1 << 16, 1 << 16), 0);
      Planes expected(c.width, c.height);
      const std::uint8_t* in[1] = {picture.data()};
      const int in_stride[1] = {stride};
      std::uint8_t* out[3] = {expected.y.data(), expected.u.data(), expected.v.data()};
      const int out_stride[3] = {c.width, c.width / 2, c.width / 2};
      sws_scale(scaler, in, in_stride, 0, c.height, out, out_stride);
      sws_freeContext(scaler);
      // Both settings have to match the same expected planes. The output is allocated anew for
      // each, so bytes that one pass fails to write cannot be covered by the other's.
      for (const bool wide : {true, false}) {
        Planes ours(c.width, c.height);
        rgb32_to_i420(picture.data(), stride, c.width, c.height, rgba, {ours.y.data(), c.width},
                      {ours.u.data(), c.width / 2}, {ours.v.data(), c.width / 2}, wide);
        const auto where = ::testing::Message() << c.width << "x" << c.height << (rgba ? " RGBA" : " BGRA")
                                                << (wide ? " wide" : " plain");
        // Compared byte for byte with no tolerance: a rounding step that differs by one fails.
        EXPECT_EQ(ours.y, expected.y) << where;
        EXPECT_EQ(ours.u, expected.u) << where;
        EXPECT_EQ(ours.v, expected.v) << where;
      }
    }
  }
}

// Each picture a colour of its own, so that a converted picture reused too early shows.
TEST(Conversion, EncodedPicturesKeepTheirColoursInOrder) {
  constexpr std::uint32_t kWidth = 64, kHeight = 48;
  constexpr int kPictures = 12;
  // Red alone tells the pictures apart: over the twelve its values are at least 16 from each
  // other, well beyond the tolerance of 4 used below. Picture 3 is (120, 195, 44), its blue being
  // 300 wrapped to 44.
  const auto colour = [](int i) {
    return std::array<int, 3>{(i * 40) % 256, 255 - (i * 20) % 256, (i * 90 + 30) % 256};
  };
  for (const auto format : {tavmir_sample::VideoSampleFormat::BGRA, tavmir_sample::VideoSampleFormat::RGBA}) {
    tavmir_test_support::TempDir dir;
    const auto path = dir.path() / "colours.mp4";
    {
      tavmir_encode::EncoderOptions options;
      options.path = path;
      options.video = true;
      auto encoder = tavmir_encode::create_encoder(options);
      for (int i = 0; i < kPictures; ++i) {
        const auto [r, g, b] = colour(i);
        const bool bgra = format == tavmir_sample::VideoSampleFormat::BGRA;
        // A new buffer for each picture, not written again once sent, so a wrong colour cannot
        // come from the test changing its own input.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>();
        for (std::uint32_t p = 0; p < kWidth * kHeight; ++p) {
          bytes->insert(bytes->end(), {static_cast<std::uint8_t>(bgra ? b : r), static_cast<std::uint8_t>(g),
                                       static_cast<std::uint8_t>(bgra ? r : b), 255});
        }
        encoder->send_video(tavmir_sample::make_memory_video_sample(format, kWidth, kHeight, {i, 30},
                                                                    {{*bytes, kWidth * 4}}, bytes));
      }
      encoder->finish();
    }
    tavmir_decode::DecoderOptions decode;
    decode.path = path;
    auto decoder = tavmir_decode::create_decoder(decode);
    int i = 0;
    // The counter also picks the expected colour, so a lost or swapped picture fails the colour
    // checks from that point on, and the count after the loop catches one missing at the end.
    while (auto sample = decoder->next_sample()) {
      const auto& picture = std::get<std::shared_ptr<const tavmir_sample::VideoSample>>(*sample);
      const auto view = picture->data()->view();
      const auto planes = view->planes();
      const auto& plane = planes.front();
      // The pixel at (32, 24). The row step comes from the plane, since a decoded row may be
      // longer than 64 * 4 bytes. The decoder's bytes are read as red, green, blue for both input
      // formats.
      const std::uint8_t* centre = plane.data.data() + (kHeight / 2) * plane.bytes_per_row + (kWidth / 2) * 4;
      const auto [r, g, b] = colour(i);
      EXPECT_NEAR(centre[0], r, 4) << "picture " << i;
      EXPECT_NEAR(centre[1], g, 4) << "picture " << i;
      EXPECT_NEAR(centre[2], b, 4) << "picture " << i;
      ++i;
    }
    EXPECT_EQ(i, kPictures);
  }
}

}  // namespace yuv_test
