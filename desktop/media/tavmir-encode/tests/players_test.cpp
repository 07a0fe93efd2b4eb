// Our files as other programs read them: the colour tags of the stream and its container,
// the colours that ffmpeg and GStreamer show when they follow those tags, the index before
// the media for files that are not fragmented, and the H.264 level the stream signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavmir_decode/decoder.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace players_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tavmir_sample::VideoSampleFormat;
using tavmir_test_support::TempDir;
using Rgb = std::array<int, 3>;

// 75 % colour bars and black, across the picture.
const std::vector<Rgb> kBars = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

std::size_t bar_at(std::uint32_t x, std::uint32_t width) { return std::size_t{x} * kBars.size() / width; }

std::shared_ptr<const tavmir_sample::VideoSample> bars(VideoSampleFormat format, std::uint32_t width,
                                                       std::uint32_t height, tavmir_time::Time time) {
  const bool bgra = format == VideoSampleFormat::BGRA;
  std::vector<std::uint8_t> row;
  for (std::uint32_t x = 0; x < width; ++x) {
    const auto [r, g, b] = kBars[bar_at(x, width)];
    row.insert(row.end(), {static_cast<std::uint8_t>(bgra ? b : r), static_cast<std::uint8_t>(g),
                           static_cast<std::uint8_t>(bgra ? r : b), 255});
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(row.size() * height);
  for (std::uint32_t y = 0; y < height; ++y) bytes->insert(bytes->end(), row.begin(), row.end());
  return tavmir_sample::make_memory_video_sample(format, width, height, time, {{*bytes, width * 4}}, bytes);
}

// Pictures of one solid colour given as BT.601 limited-range Y, U and V, as cameras give them.
std::shared_ptr<const tavmir_sample::VideoSample> nv12(std::uint32_t width, std::uint32_t height,
                                                       tavmir_time::Time time, std::array<std::uint8_t, 3> yuv) {
  const std::size_t luma = std::size_t{width} * height;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(luma, yuv[0]);
  for (std::size_t i = 0; i < luma / 4; ++i) bytes->insert(bytes->end(), {yuv[1], yuv[2]});
  const std::span<const std::uint8_t> all(*bytes);
  return tavmir_sample::make_memory_video_sample(VideoSampleFormat::NV12, width, height, time,
                                                 {{all.first(luma), width}, {all.subspan(luma), width}}, bytes);
}

struct Encoded {
  fs::path path;
  std::uint32_t width = 0;  // the stream's, even
  std::uint32_t height = 0;
};

json video_stream(const fs::path& path) {
  const json probed = json::parse(tavmir_test_support::ffprobe(path, {"-show_streams", "-select_streams", "v"}));
  return probed["streams"].at(0);
}

// A reader's colour at (x, y) of the first picture.
using Pixels = std::function<Rgb(std::size_t x, std::size_t y)>;

// Through ffmpeg, which follows the stream's tags.
Pixels ffmpeg_rgb(const fs::path& file, const fs::path& out, std::uint32_t width, std::uint32_t height) {
  tavmir_test_support::ffmpeg({"-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                               out.string()});
  auto bytes = std::make_shared<const std::string>(tavmir_test_support::read_file(out));
  EXPECT_EQ(bytes->size(), std::size_t{width} * height * 3);
  return [bytes, width](std::size_t x, std::size_t y) {
    Rgb rgb{};
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<unsigned char>(bytes->at((y * width + x) * 3 + c));
    return rgb;
  };
}

bool has_program(const std::string& name) {
  return tavmir_test_support::run({"sh", "-c", "command -v " + name}).exit_code == 0;
}

// Through GStreamer's own demuxer, decoder and converter (in 16 bits a channel, its exact
// conversion: the 8-bit one rounds off up to 5).
Pixels gstreamer_rgb(const fs::path& file, const fs::path& out, std::uint32_t width,
                                        std::uint32_t height) {
  const auto result = tavmir_test_support::run({"gst-launch-1.0", "-q", "filesrc", "location=" + file.string(), "!",
                                                "qtdemux", "!", "avdec_h264", "!", "videoconvert", "!",
                                                "video/x-raw,format=RGBA64_LE", "!", "filesink",
                                                "location=" + out.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto bytes = std::make_shared<const std::string>(tavmir_test_support::read_file(out));
  // Every picture of the file, one after the other.
  EXPECT_GE(bytes->size(), std::size_t{width} * height * 8);
  return [bytes, width](std::size_t x, std::size_t y) {
    Rgb rgb{};
    const std::size_t at = (y * width + x) * 8;
    for (int c = 0; c < 3; ++c) {
      const unsigned value = static_cast<unsigned char>(bytes->at(at + 2 * c)) |
                             static_cast<unsigned char>(bytes->at(at + 2 * c + 1)) << 8;
      rgb[c] = static_cast<int>((value + 128) / 257);
    }
    return rgb;
  };
}

// The centre of each bar against the colour that was sent.
void expect_bars(const Pixels& pixels, std::uint32_t width, std::uint32_t height, const std::string& reader) {
  for (std::size_t bar = 0; bar < kBars.size(); ++bar) {
    const Rgb pixel = pixels((2 * bar + 1) * width / (2 * kBars.size()), height / 2);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], kBars[bar][c], 4) << reader << ": bar " << bar << " channel " << c;
  }
}

struct BarsCase {
  const char* name;
  VideoSampleFormat format;
  std::uint32_t width, height;  // an odd size goes through libswscale, an even one through our converter
  bool fragmented;
};
// HD: players take untagged HD pictures as BT.709, smaller ones as BT.601.
const BarsCase kBarsCases[] = {{"an export (BGRA)", VideoSampleFormat::BGRA, 1280, 720, false},
                               {"a recording (RGBA)", VideoSampleFormat::RGBA, 1280, 720, true},
                               {"an odd-sized screen", VideoSampleFormat::BGRA, 1279, 719, true}};

// Four pictures of bars; the stream's size (even) is returned with the path.
Encoded encode_bars(const BarsCase& c, const TempDir& dir) {
  Encoded out{dir / "bars.mp4"};
  tavmir_encode::EncoderOptions options;
  options.path = out.path;
  options.video = true;
  options.fragmented = c.fragmented;
  auto encoder = tavmir_encode::create_encoder(options);
  for (int i = 0; i < 4; ++i) encoder->send_video(bars(c.format, c.width, c.height, {i, 60}));
  encoder->finish();
  out.width = c.width + (c.width & 1);
  out.height = c.height + (c.height & 1);
  return out;
}

TEST(Colours, BarsKeepTheirColoursInFfmpegAndOurDecoderThroughTheTags) {
  for (const BarsCase& c : kBarsCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Encoded encoded = encode_bars(c, dir);
    const json stream = video_stream(encoded.path);
    EXPECT_EQ(stream.value("color_range", ""), "tv");
    EXPECT_EQ(stream.value("color_space", ""), "bt709");
    EXPECT_EQ(stream.value("color_transfer", ""), "bt709");
    EXPECT_EQ(stream.value("color_primaries", ""), "bt709");
    // The container says so too (`colr`, nclx: primaries, transfer, matrix 1, limited range).
    const std::string bytes = tavmir_test_support::read_file(encoded.path);
    EXPECT_NE(bytes.find(std::string("colrnclx\0\x01\0\x01\0\x01\0", 15)), std::string::npos);
    expect_bars(ffmpeg_rgb(encoded.path, dir / "ffmpeg.rgb", encoded.width, encoded.height), encoded.width,
                encoded.height, "ffmpeg");

    // Our own decoder (thumbnails, playback, the renderer) takes the same matrix.
    tavmir_decode::DecoderOptions decode;
    decode.path = encoded.path;
    auto decoder = tavmir_decode::create_decoder(decode);
    const auto sample = decoder->next_sample();
    ASSERT_TRUE(sample);
    const auto& picture = std::get<std::shared_ptr<const tavmir_sample::VideoSample>>(*sample);
    const auto view = picture->data()->view();
    const auto plane = view->planes().front();
    const Pixels ours = [&plane](std::size_t x, std::size_t y) {
      const std::uint8_t* p = plane.data.data() + y * plane.bytes_per_row + x * 4;
      return Rgb{p[0], p[1], p[2]};
    };
    expect_bars(ours, picture->width(), picture->height(), "our decoder");
  }
}

// GStreamer takes untagged HD as BT.709: before the tags it showed 75 % green as 157.
TEST(Colours, GStreamerSeesBt709AndShowsTheBarsAsSent) {
  if (!has_program("gst-launch-1.0") || !has_program("gst-discoverer-1.0") || !has_program("gst-inspect-1.0")) {
    GTEST_SKIP() << "GStreamer's tools are not installed (gstreamer1.0-tools)";
  }
  for (const char* element : {"qtdemux", "avdec_h264", "videoconvert"}) {
    if (tavmir_test_support::run({"gst-inspect-1.0", "--exists", element}).exit_code != 0) {
      GTEST_SKIP() << "GStreamer has no " << element
                   << " (gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav)";
    }
  }
  for (const BarsCase& c : kBarsCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Encoded encoded = encode_bars(c, dir);
    const auto found = tavmir_test_support::run({"gst-discoverer-1.0", "-v", encoded.path.string()});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_NE(found.out.find("colorimetry=(string)bt709"), std::string::npos) << found.out;
    expect_bars(gstreamer_rgb(encoded.path, dir / "gst.rgb", encoded.width, encoded.height), encoded.width,
                encoded.height, "GStreamer");
  }
}

// NV12 goes to the codec as it came: its matrix is a camera's, BT.601, and the stream says so.
TEST(Colours, CameraPicturesAreTaggedAsTheBt601TheyAre) {
  TempDir dir;
  const fs::path path = dir / "camera.mp4";
  {
    tavmir_encode::EncoderOptions options;
    options.path = path;
    options.video = true;
    options.fragmented = true;
    options.frame_rate = 30;
    auto encoder = tavmir_encode::create_encoder(options);
    // (0, 191, 0) in BT.601 at limited range.
    for (int i = 0; i < 4; ++i) encoder->send_video(nv12(64, 32, {i, 30}, {112, 72, 58}));
    encoder->finish();
  }
  const json stream = video_stream(path);
  EXPECT_EQ(stream.value("color_range", ""), "tv");
  EXPECT_EQ(stream.value("color_space", ""), "smpte170m");
  const Rgb rgb = ffmpeg_rgb(path, dir / "ffmpeg.rgb", 64, 32)(32, 16);
  EXPECT_NEAR(rgb[0], 0, 4);
  EXPECT_NEAR(rgb[1], 191, 4);
  EXPECT_NEAR(rgb[2], 0, 4);
}

using Box = tavmir_test_support::Mp4Box;

// The top-level boxes of an MP4 file.
std::vector<Box> boxes(const fs::path& path) { return tavmir_test_support::mp4_top_boxes(path); }

std::string order(const std::vector<Box>& all) {
  std::string out;
  for (const Box& box : all) out += (out.empty() ? "" : " ") + box.type;
  return out;
}

TEST(Index, AFileThatIsNotFragmentedHasItsIndexFirst) {
  TempDir dir;
  const fs::path path = dir / "export.mp4";
  {
    tavmir_encode::EncoderOptions options;
    options.path = path;
    options.video = true;
    options.audio = tavmir_encode::AudioFormat::Aac;
    auto encoder = tavmir_encode::create_encoder(options);
    for (int i = 0; i < 30; ++i) {
      encoder->send_video(bars(VideoSampleFormat::BGRA, 128, 32, {i, 30}));
      std::vector<float> sound(1600 * 2, 0.1f);
      encoder->send_audio(tavmir_sample::make_memory_audio_sample(tavmir_sample::AudioSampleChannelLayout::Stereo{},
                                                                  48000, {i * 1600, 48000}, std::move(sound)));
    }
    encoder->finish();
  }
  const auto all = boxes(path);
  ASSERT_GE(all.size(), 3u) << order(all);
  EXPECT_EQ(all[0].type, "ftyp") << order(all);
  EXPECT_EQ(all[1].type, "moov") << order(all);
  EXPECT_EQ(all.back().type, "mdat") << order(all);
  // The second pass leaves no file of its own beside the output, and the moved index points
  // at the moved media: every picture and block decodes.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(path), "");
  const json probed = json::parse(tavmir_test_support::ffprobe(path, {"-count_frames", "-show_streams"}));
  EXPECT_EQ(probed["streams"][0]["nb_read_frames"], "30");

  // A recording keeps its fragments: the index of each comes with it.
  const fs::path recording = dir / "recording.mp4";
  {
    tavmir_encode::EncoderOptions options;
    options.path = recording;
    options.video = true;
    options.fragmented = true;
    auto encoder = tavmir_encode::create_encoder(options);
    for (int i = 0; i < 3; ++i) encoder->send_video(bars(VideoSampleFormat::BGRA, 128, 32, {i, 30}));
    encoder->finish();
  }
  const auto fragmented = boxes(recording);
  ASSERT_GE(fragmented.size(), 3u);
  EXPECT_EQ(fragmented[1].type, "moov");
  EXPECT_EQ(fragmented[2].type, "moof") << order(fragmented);
}

TEST(Level, A1080p60StreamSignalsALevelThatFitsIt) {
  struct Case {
    std::uint32_t frame_rate;
    int level;
  };
  // 1080p at 60 pictures a second fits level 4.2; at 30 the 30 Mbit/s of the best quality
  // need 4.1 (4.0 allows 20).
  const Case cases[] = {{60, 42}, {30, 41}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_rate);
    TempDir dir;
    const fs::path path = dir / "hd.mp4";
    {
      tavmir_encode::EncoderOptions options;
      options.path = path;
      options.video = true;
      options.frame_rate = c.frame_rate;
      auto encoder = tavmir_encode::create_encoder(options);
      const auto picture = bars(VideoSampleFormat::BGRA, 1920, 1080, {0, 60});
      for (int i = 0; i < 3; ++i) {
        encoder->send_video(tavmir_sample::retime_video_sample(picture, {i, static_cast<std::int32_t>(c.frame_rate)}));
      }
      encoder->finish();
    }
    const json stream = video_stream(path);
    EXPECT_EQ(stream.value("level", 0), c.level);
    EXPECT_EQ(stream.value("profile", ""), "High");
  }
}

}  // namespace players_test
