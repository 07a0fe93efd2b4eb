// The encoder writing real files, read back with ffprobe and the decoder: which streams,
// codecs, rates and time bases; when the header is written; picture conversion and its
// warnings; time stamps in several timescales; AAC blocks and WAV values; the failures;
// and what a writer killed mid-recording leaves.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace encoder_test {

using tavmir_test_support::error_text;

namespace fs = std::filesystem;
using nlohmann::json;
using tavmir_encode::AudioFormat;
using tavmir_encode::EncoderOptions;
using tavmir_sample::AudioSampleChannelLayout;
using tavmir_sample::VideoSampleFormat;
using tavmir_test_support::TempDir;
using tavmir_time::Time;

std::shared_ptr<const tavmir_sample::VideoSample> bgra(std::uint32_t width, std::uint32_t height, Time time,
                                                       std::uint8_t shade = 128) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4, shade);
  return tavmir_sample::make_memory_video_sample(VideoSampleFormat::BGRA, width, height, time, {{*bytes, width * 4}},
                                                 bytes);
}

// A picture of `bytes`, or of its own bytes.
std::shared_ptr<const tavmir_sample::VideoSample> nv12(std::uint32_t width, std::uint32_t height, Time time,
                                                       std::shared_ptr<std::vector<std::uint8_t>> bytes = nullptr) {
  if (!bytes) bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 3 / 2, 100);
  const std::span<const std::uint8_t> all(*bytes);
  return tavmir_sample::make_memory_video_sample(
      VideoSampleFormat::NV12, width, height, time,
      {{all.first(std::size_t{width} * height), width}, {all.subspan(std::size_t{width} * height), width}}, bytes);
}

std::shared_ptr<const tavmir_sample::AudioSample> tone(AudioSampleChannelLayout layout, std::uint32_t rate,
                                                       std::size_t frames, Time time, float value = 0.25f) {
  const std::uint32_t channels = tavmir_sample::channel_count(layout);
  std::vector<float> values(frames * channels);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = (i % 2 == 0 ? value : -value);
  return tavmir_sample::make_memory_audio_sample(layout, rate, time, std::move(values));
}

EncoderOptions options(const fs::path& path, bool video, std::optional<AudioFormat> audio, bool fragmented = false) {
  EncoderOptions o;
  o.path = path;
  o.video = video;
  o.audio = audio;
  o.fragmented = fragmented;
  return o;
}

json probe(const fs::path& path) {
  return json::parse(tavmir_test_support::ffprobe(path, {"-show_streams", "-show_packets"}));
}

// The packets of one stream, in presentation order.
std::vector<json> packets(const json& probed, int stream) {
  std::vector<json> out;
  for (const auto& p : probed["packets"]) {
    if (p["stream_index"] == stream) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["pts"] < b["pts"]; });
  return out;
}

std::vector<std::string> messages(tavmir_test_log::Capture& log, const std::string& target, tavmir_log::Level level) {
  std::vector<std::string> out;
  for (const auto& line : log.records()) {
    if (line.target == target && line.level == level) out.push_back(line.message);
  }
  return out;
}

std::vector<std::string> warnings(tavmir_test_log::Capture& log, const std::string& target) {
  return messages(log, target, tavmir_log::Level::Warn);
}

TEST(Streams, EachKindOfFileHasItsCodecsAndRates) {
  TempDir dir;
  {
    auto encoder = tavmir_encode::create_encoder(options(dir / "screen.mp4", true, std::nullopt));
    for (int i = 0; i < 10; ++i) encoder->send_video(bgra(64, 48, {i, 30}, static_cast<std::uint8_t>(i * 20)));
    encoder->finish();
  }
  {
    // The recording service sets fragmented for sound too; WAV ignores the option.
    auto encoder = tavmir_encode::create_encoder(options(dir / "mic.wav", false, AudioFormat::Wav, true));
    for (int i = 0; i < 4; ++i) encoder->send_audio(tone(AudioSampleChannelLayout::Mono{}, 44100, 441, {i * 441, 44100}));
    encoder->finish();
  }
  {
    auto encoder = tavmir_encode::create_encoder(options(dir / "export.mp4", true, AudioFormat::Aac));
    for (int i = 0; i < 10; ++i) {
      encoder->send_video(bgra(64, 48, {i, 30}));
      encoder->send_audio(tone(AudioSampleChannelLayout::Stereo{}, 48000, 1600, {i * 1600, 48000}));
    }
    encoder->finish();
  }

  const auto screen = probe(dir / "screen.mp4");
  ASSERT_EQ(screen["streams"].size(), 1u);
  EXPECT_EQ(screen["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(screen["streams"][0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(screen["streams"][0]["width"], 64);
  EXPECT_EQ(packets(screen, 0).size(), 10u);
  // Every picture plays back, the last one too (it lasts as long as the one before).
  tavmir_decode::DecoderOptions decode;
  decode.path = dir / "screen.mp4";
  auto decoder = tavmir_decode::create_decoder(decode);
  std::size_t pictures = 0;
  while (decoder->next_sample()) ++pictures;
  EXPECT_EQ(pictures, 10u);

  const auto mic = probe(dir / "mic.wav");
  ASSERT_EQ(mic["streams"].size(), 1u);
  EXPECT_EQ(mic["streams"][0]["codec_name"], "pcm_f32le");
  EXPECT_EQ(mic["streams"][0]["sample_rate"], "44100");
  EXPECT_EQ(mic["streams"][0]["channels"], 1);

  const auto both = probe(dir / "export.mp4");
  ASSERT_EQ(both["streams"].size(), 2u);
  EXPECT_EQ(both["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(both["streams"][1]["codec_name"], "aac");
  EXPECT_EQ(both["streams"][1]["sample_rate"], "48000");
  EXPECT_EQ(both["streams"][1]["channels"], 2);
  EXPECT_EQ(both["streams"][1]["time_base"], "1/48000");
}

TEST(Queues, SamplesWaitForTheFirstOfEveryStream) {
  TempDir dir;
  const auto path = dir / "export.mp4";
  auto encoder = tavmir_encode::create_encoder(options(path, true, AudioFormat::Aac));
  for (int i = 0; i < 3; ++i) encoder->send_video(bgra(64, 48, {i, 30}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(error_text([&] { encoder->send_video(bgra(64, 48, {3, 25})); }),
            "Sample timescale 25 does not match the stream's 30");
  for (int i = 0; i < 10; ++i) encoder->send_audio(tone(AudioSampleChannelLayout::Mono{}, 48000, 1024, {i * 1024, 48000}));
  for (int i = 3; i < 10; ++i) encoder->send_video(bgra(64, 48, {i, 30}));
  encoder->finish();

  const auto probed = probe(path);
  const auto video = packets(probed, 0);
  ASSERT_EQ(video.size(), 10u);
  for (std::size_t i = 0; i < video.size(); ++i) {
    EXPECT_NEAR(std::stod(video[i]["pts_time"].get<std::string>()), i / 30.0, 1e-3) << i;
  }
  EXPECT_NEAR(std::stod(packets(probed, 1).back()["pts_time"].get<std::string>()), 9 * 1024 / 48000.0, 1e-3);
}

TEST(Queues, AnEncoderWithoutAllItsStreamsNeitherFinishesNorLeavesAFile) {
  TempDir dir;
  const auto path = dir / "export.mp4";
  {
    auto encoder = tavmir_encode::create_encoder(options(path, true, AudioFormat::Aac));
    for (int i = 0; i < 600; ++i) encoder->send_video(bgra(16, 16, {i, 30}));
    EXPECT_EQ(error_text([&] { encoder->send_video(bgra(16, 16, {600, 30})); }),
              "Encoder queue is full: no audio sample arrived");
    EXPECT_EQ(error_text([&] { encoder->finish(); }),
              "Encoder has not been initialized correctly, this usually means some outputs did not receive any "
              "sample.");
    EXPECT_EQ(error_text([&] { encoder->send_audio(tone(AudioSampleChannelLayout::Mono{}, 48000, 10, {0, 48000})); }),
              "no error");
  }
  {
    auto video_only = tavmir_encode::create_encoder(options(path, true, std::nullopt));
    EXPECT_EQ(error_text([&] { video_only->send_audio(tone(AudioSampleChannelLayout::Mono{}, 48000, 10, {0, 48000})); }),
              "Sent audio sample, but audio is not enabled");
    video_only->send_video(bgra(16, 16, {0, 30}));
    // Dropped without finish.
  }
  EXPECT_EQ(error_text([&] { tavmir_encode::create_encoder(options(path, false, std::nullopt)); }),
            "At least one of audio or video must be enabled");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Pictures, ConversionIsWarnedAboutOnceAtTheStart) {
  TempDir dir;
  {
    tavmir_test_log::Capture log;
    auto encoder = tavmir_encode::create_encoder(options(dir / "odd.mp4", true, std::nullopt));
    encoder->send_video(bgra(1919, 1079, {0, 30}));
    encoder->send_video(bgra(1919, 1079, {1, 30}));
    EXPECT_EQ(warnings(log, "tavmir_encode::ffmpeg::video"),
              (std::vector<std::string>{
                  "using adjusted width and height for window, this might result in artifacts",
                  "Encoding requires explicit conversion, this will require more resources:",
                  " - width and height are different from the encoder's (1919x1079) vs target (1920x1080)",
                  " - pixel format is different from the encoder's (source=BGRA, target=YUV420P)",
              }));
    EXPECT_EQ(error_text([&] { encoder->send_video(bgra(640, 480, {2, 30})); }),
              "Could not convert pixel format for encoding: EffempegError(InputChanged:-1668179713)");
    encoder->finish();
    const auto probed = probe(dir / "odd.mp4");
    EXPECT_EQ(probed["streams"][0]["width"], 1920);
    EXPECT_EQ(probed["streams"][0]["height"], 1080);
  }
  tavmir_test_log::Capture log;
  auto encoder = tavmir_encode::create_encoder(options(dir / "nv12.mp4", true, std::nullopt));
  encoder->send_video(nv12(1920, 1080, {0, 30}));
  encoder->send_video(nv12(1920, 1080, {1, 30}));
  EXPECT_EQ(error_text([&] { encoder->send_video(nv12(640, 480, {2, 30})); }),
            "Could not convert pixel format for encoding: EffempegError(InputChanged:-1668179713)");
  encoder->finish();
  EXPECT_EQ(warnings(log, "tavmir_encode::ffmpeg::video"), std::vector<std::string>{});
  EXPECT_EQ(probe(dir / "nv12.mp4")["streams"][0]["width"], 1920);
}

// A picture that moves: its bytes differ from pixel to pixel and from picture to picture.
std::shared_ptr<const tavmir_sample::VideoSample> moving(std::uint32_t width, std::uint32_t height, int index) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    (*bytes)[i] = static_cast<std::uint8_t>(i * 7 + (i / (width * 4)) * 3 + static_cast<std::size_t>(index) * 11);
  }
  return tavmir_sample::make_memory_video_sample(VideoSampleFormat::BGRA, width, height, {index, 30},
                                                 {{*bytes, width * 4}}, bytes);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This process's threads of that name.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

std::vector<std::string> infos(tavmir_test_log::Capture& log, const std::string& target) {
  return messages(log, target, tavmir_log::Level::Info);
}

// A recording of 39 moving pictures, some of them never sent (the caller dropped them), given
// ahead `ahead` sends before their own: the file is the one of the same sends without any
// picture given ahead, every picture given ahead goes with its send or the first send after
// it, and none is left held once the encoder has finished.
TEST(Pictures, PicturesGivenAheadAreThePicturesOfTheirSends) {
  constexpr int kCount = 39;
  constexpr std::uint32_t kWidth = 320, kHeight = 180;
  struct Road {
    const char* name;
    int ahead;                // 0: converted at the send
    std::set<int> dropped;    // given ahead, never sent
    const char* told;         // the encoder's count
  };
  const Road roads[] = {
      {"at-the-send", 0, {}, nullptr},
      {"one-ahead", 1, {}, "Pictures converted ahead of their sends: 37 of 39"},
      // The one behind the next too: a third waiting would be one too many, so each send
      // still finds its own picture given ahead.
      {"two-ahead", 2, {}, "Pictures converted ahead of their sends: 37 of 39"},
      {"at-the-send-dropped", 0, {5, 6, 20}, nullptr},
      // While two wait, one of them dropped, the next is not taken: 7 and 8 are given while 5
      // and 6 wait, 22 while 20 and 21 do; each is converted at its send.
      {"one-ahead-dropped", 1, {5, 6, 20}, "Pictures converted ahead of their sends: 31 of 36"},
  };
  TempDir dir;
  std::map<std::string, std::string> files;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    tavmir_test_log::Capture log;
    auto o = options(dir / (std::string(road.name) + ".mp4"), true, std::nullopt, true);
    o.convert_ahead = road.ahead > 0;
    auto encoder = tavmir_encode::create_encoder(o);
    std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> pictures;
    std::vector<std::weak_ptr<const tavmir_sample::VideoSample>> held;
    for (int i = 0; i < kCount; ++i) {
      pictures.push_back(moving(kWidth, kHeight, i));
      held.push_back(pictures.back());
    }
    for (int i = 0; i < kCount; ++i) {
      for (int k = 1; k <= road.ahead && i + k < kCount; ++k) encoder->prepare_video(pictures[i + k]);
      if (road.dropped.contains(i)) {
        pictures[i].reset();
        continue;
      }
      encoder->send_video(std::move(pictures[i]));
      // A dropped picture given ahead goes at the first send after it.
      for (int d : road.dropped) {
        if (d < i) { EXPECT_TRUE(held[d].expired()) << "picture " << d << " after the send of " << i; }
      }
      if (road.ahead > 0 && i == 2) { EXPECT_EQ(threads_named("picture-convert"), 1u); }
    }
    encoder->finish();
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(held[i].expired()) << "picture " << i;
    // The convert thread ends with the stream.
    EXPECT_EQ(threads_named("picture-convert"), 0u);
    const auto told = infos(log, "tavmir_encode::ffmpeg::video");
    if (road.told != nullptr) {
      EXPECT_EQ(told, std::vector<std::string>{road.told});
    } else {
      EXPECT_EQ(told, std::vector<std::string>{});
    }
    files[road.name] = file_bytes(o.path);
  }
  ASSERT_GT(files["at-the-send"].size(), 1000u);
  EXPECT_TRUE(files["one-ahead"] == files["at-the-send"]);
  EXPECT_TRUE(files["two-ahead"] == files["at-the-send"]);
  EXPECT_TRUE(files["at-the-send-dropped"] != files["at-the-send"]);
  EXPECT_TRUE(files["one-ahead-dropped"] == files["at-the-send-dropped"]);
  // Decoded, the pictures are the recording's: every one sent, in its colours.
  EXPECT_EQ(packets(probe(dir / "one-ahead.mp4"), 0).size(), static_cast<std::size_t>(kCount));
}

// Pictures given ahead that no send takes go at a flush and when the encoder goes unfinished,
// its convert thread with it; an encoder without the option gives nothing ahead.
TEST(Pictures, PicturesGivenAheadThatNoSendTakesAreLetGo) {
  TempDir dir;
  for (const bool convert_ahead : {true, false}) {
    SCOPED_TRACE(convert_ahead);
    auto o = options(dir / (convert_ahead ? "ahead.mp4" : "plain.mp4"), true, std::nullopt, true);
    o.convert_ahead = convert_ahead;
    auto encoder = tavmir_encode::create_encoder(o);
    encoder->send_video(moving(64, 48, 0));
    auto next = moving(64, 48, 1);
    std::weak_ptr<const tavmir_sample::VideoSample> held = next;
    encoder->prepare_video(next);
    next.reset();
    EXPECT_EQ(held.expired(), !convert_ahead);
    encoder->flush();
    EXPECT_TRUE(held.expired());
    // One of another size is the send's to refuse.
    auto other = bgra(32, 32, {2, 30});
    encoder->prepare_video(other);
    EXPECT_EQ(other.use_count(), 1);
    auto last = moving(64, 48, 3);
    held = last;
    encoder->prepare_video(last);
    last.reset();
    encoder.reset();
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(threads_named("picture-convert"), 0u);
  }
}

// A screen's picture that tells where it differs from the one before it.
class Told final : public tavmir_sample::VideoSample {
 public:
  Told(std::shared_ptr<const tavmir_sample::VideoSample> inner, tavmir_sample::VideoSampleChanges changes)
      : inner_(std::move(inner)), changes_(changes) {}
  std::uint32_t width() const override { return inner_->width(); }
  std::uint32_t height() const override { return inner_->height(); }
  Time time() const override { return inner_->time(); }
  std::unique_ptr<tavmir_sample::VideoSampleData> data() const override { return inner_->data(); }
  std::optional<tavmir_sample::VideoSampleChanges> changes() const override { return changes_; }

 private:
  std::shared_ptr<const tavmir_sample::VideoSample> inner_;
  tavmir_sample::VideoSampleChanges changes_;
};

// Pictures that tell their changes (a still picture with a band of rows that moves, from an
// odd row or an even one) are converted at their sends, the rows that changed alone, into
// the picture converted before: the file is the one of the same pictures converted whole,
// when some are never sent (the next one sent is converted whole), when one is sent again
// (the last picture of a take), when one tells a band that the picture kept does not
// follow, and with pictures given ahead (those of a few changed rows are not).
TEST(Pictures, PicturesThatTellTheirChangesAreThoseConvertedWhole) {
  constexpr int kCount = 30;
  constexpr std::uint32_t kWidth = 320, kHeight = 180, kBand = 15;
  const auto band_at = [](int i) { return static_cast<std::uint32_t>(i * 7) % (kHeight - kBand); };
  const auto picture = [&](int i) {
    auto still = moving(kWidth, kHeight, 0);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kWidth} * kHeight * 4);
    const auto plane = still->data()->view()->planes().at(0);
    std::copy(plane.data.begin(), plane.data.end(), bytes->begin());
    for (std::uint32_t row = band_at(i); row < band_at(i) + kBand; ++row) {
      for (std::uint32_t x = 0; x < kWidth * 4; ++x) (*bytes)[row * kWidth * 4 + x] = static_cast<std::uint8_t>(x + i * 40);
    }
    return tavmir_sample::make_memory_video_sample(VideoSampleFormat::BGRA, kWidth, kHeight, {i, 30},
                                                   {{*bytes, kWidth * 4}}, bytes);
  };
  struct Road {
    const char* name;
    bool told;
    std::set<int> dropped;
    int again = -1;          // sent once more, a tick after it
    int wrong_since = -1;    // tells a band since a picture that is not the one before
    bool ahead = false;
  };
  const Road roads[] = {
      {"whole", false, {}},
      {"told", true, {}},
      {"whole-dropped", false, {4, 11, 12}},
      {"told-dropped", true, {4, 11, 12}},
      {"whole-again", false, {}, 29},
      {"told-again", true, {}, 29},
      {"told-wrong-since", true, {}, -1, 17},
      {"told-ahead", true, {}, -1, -1, true},
  };
  TempDir dir;
  std::map<std::string, std::string> files;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    tavmir_test_log::Capture log;
    auto o = options(dir / (std::string(road.name) + ".mp4"), true, std::nullopt, true);
    o.convert_ahead = road.ahead;
    auto encoder = tavmir_encode::create_encoder(o);
    auto at = [&](int i) -> std::shared_ptr<const tavmir_sample::VideoSample> {
      auto p = picture(i);
      if (!road.told) return p;
      const std::uint32_t first = i == 0 ? 0 : std::min(band_at(i - 1), band_at(i));
      const std::uint32_t end = i == 0 ? kHeight : std::max(band_at(i - 1), band_at(i)) + kBand;
      // Nothing changed, it says, since a picture that the one kept is not.
      if (i == road.wrong_since) {
        return std::make_shared<Told>(std::move(p), tavmir_sample::VideoSampleChanges{7, static_cast<std::uint64_t>(i) + 1,
                                                                                      static_cast<std::uint64_t>(i) - 1, 0, 0});
      }
      return std::make_shared<Told>(std::move(p), tavmir_sample::VideoSampleChanges{7, static_cast<std::uint64_t>(i) + 1,
                                                                                    static_cast<std::uint64_t>(i), first, end});
    };
    std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> pictures;
    for (int i = 0; i < kCount; ++i) pictures.push_back(at(i));
    std::shared_ptr<const tavmir_sample::VideoSample> last;
    for (int i = 0; i < kCount; ++i) {
      if (road.ahead && i + 1 < kCount) encoder->prepare_video(pictures[i + 1]);
      if (road.dropped.contains(i)) continue;
      last = pictures[i];
      encoder->send_video(std::move(pictures[i]));
    }
    if (road.again >= 0) encoder->send_video(tavmir_sample::retime_video_sample(last, {kCount, 30}));
    encoder->finish();
    files[road.name] = file_bytes(o.path);
    const auto told = infos(log, "tavmir_encode::ffmpeg::video");
    if (road.told && !road.ahead) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_TRUE(told[0].starts_with("Rows converted of the pictures' changes: ")) << told[0];
    }
  }
  ASSERT_GT(files["whole"].size(), 1000u);
  EXPECT_TRUE(files["whole"] != files["whole-dropped"]);
  EXPECT_TRUE(files["told"] == files["whole"]);
  EXPECT_TRUE(files["told-dropped"] == files["whole-dropped"]);
  EXPECT_TRUE(files["told-again"] == files["whole-again"]);
  EXPECT_TRUE(files["told-wrong-since"] == files["whole"]);
  EXPECT_TRUE(files["told-ahead"] == files["whole"]);
}

TEST(Times, PicturesAreStampedOnA120thOfASecondFromTheOrigin) {
  TempDir dir;
  const struct {
    std::int32_t timescale;
    std::vector<std::int64_t> values;  // after the origin of 1000
    std::vector<double> seconds;
    std::vector<std::string> warnings;
  } cases[] = {
      {30, {0, 1, 2, 3}, {0, 1 / 30.0, 2 / 30.0, 3 / 30.0}, {}},
      {10'000'000, {0, 40'000, 400'000}, {0, 1 / 120.0, 5 / 120.0},
       {"PTS is not monotonic, compensating (received 0, setting 1)"}},
      // Before the origin: one tick after the last.
      {1000, {0, -500, 100}, {0, 1 / 120.0, 12 / 120.0},
       {"PTS is not monotonic, compensating (received -60, setting 1)"}},
  };
  for (const auto& c : cases) {
    tavmir_test_log::Capture log;
    const auto path = dir / ("t" + std::to_string(c.timescale) + ".mp4");
    auto encoder = tavmir_encode::create_encoder(options(path, true, std::nullopt));
    for (const auto value : c.values) encoder->send_video(nv12(32, 32, {1000 + value, c.timescale}));
    encoder->finish();
    EXPECT_EQ(warnings(log, "tavmir_encode::ffmpeg::video"), c.warnings) << c.timescale;
    const auto video = packets(probe(path), 0);
    ASSERT_EQ(video.size(), c.seconds.size());
    for (std::size_t i = 0; i < video.size(); ++i) {
      EXPECT_NEAR(std::stod(video[i]["pts_time"].get<std::string>()), c.seconds[i], 1e-4) << c.timescale << " " << i;
    }
  }
}

TEST(Sound, AacTakesBlocksOf1024AndStampsFollowTheSamples) {
  TempDir dir;
  const auto path = dir / "sound.mp4";
  auto encoder = tavmir_encode::create_encoder(options(path, false, AudioFormat::Aac));
  for (int i = 0; i < 20; ++i) encoder->send_audio(tone(AudioSampleChannelLayout::Stereo{}, 48000, 700, {i * 700, 48000}));
  encoder->finish();
  const auto sound = packets(probe(path), 0);
  ASSERT_GE(sound.size(), 14u);
  for (std::size_t i = 0; i + 1 < sound.size(); ++i) {
    EXPECT_EQ(sound[i]["duration"], 1024) << i;
    EXPECT_EQ(sound[i + 1]["pts"].get<int>() - sound[i]["pts"].get<int>(), 1024) << i;
  }
}

std::vector<float> decoded_values(const fs::path& path, std::uint32_t rate, AudioSampleChannelLayout layout) {
  tavmir_decode::DecoderOptions o;
  o.path = path;
  o.audio.sample_rate = rate;
  o.audio.channel_layout = layout;
  auto decoder = tavmir_decode::create_decoder(o);
  std::vector<float> values;
  while (auto sample = decoder->next_sample()) {
    const auto& block = std::get<std::shared_ptr<const tavmir_sample::AudioSample>>(*sample);
    const auto data = block->data()->samples();
    values.insert(values.end(), data.begin(), data.end());
  }
  return values;
}

TEST(Sound, WavKeepsTheValuesAndTheFirstSamplesLayout) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  auto encoder = tavmir_encode::create_encoder(options(path, false, AudioFormat::Wav));
  std::vector<float> sent;
  std::int64_t at = 0;
  for (const std::size_t frames : {300u, 1000u, 17u}) {
    std::vector<float> values(frames * 2);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(sent.size() + i) / 4096.0f;
    sent.insert(sent.end(), values.begin(), values.end());
    encoder->send_audio(
        tavmir_sample::make_memory_audio_sample(AudioSampleChannelLayout::Stereo{}, 22050, {at, 22050}, values));
    at += static_cast<std::int64_t>(frames);
  }
  // A mono block after a stereo one is read as stereo: 1000 values are 500 frames.
  std::vector<float> mono(1000, 0.5f);
  sent.insert(sent.end(), mono.begin(), mono.end());
  encoder->send_audio(tavmir_sample::make_memory_audio_sample(AudioSampleChannelLayout::Mono{}, 22050, {at, 22050}, mono));
  encoder->finish();

  const auto probed = probe(path);
  EXPECT_EQ(probed["streams"][0]["sample_rate"], "22050");
  EXPECT_EQ(probed["streams"][0]["channels"], 2);
  EXPECT_EQ(decoded_values(path, 22050, AudioSampleChannelLayout::Stereo{}), sent);
}

// The sound keeps to its stamps: a block stamped after the end of the sound so far (a stall,
// a block lost on the way) follows silence of the difference, one stamped over sound
// already written loses the part that overlaps, and a few milliseconds either way are
// taken up. A recording's sound and pictures stay in line whatever its source did.
TEST(Sound, GapsInTheStampsAreSilenceAndOverlapsAreLeftOut) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  constexpr std::int64_t kRate = 48000;
  struct Block {
    std::int64_t at;  // frames, from the first block
    std::size_t frames;
    float value;
  };
  const Block blocks[] = {
      {0, 480, 0.1f},                  // the first
      {480, 480, 0.2f},                // right after it
      {960 + kRate / 2, 480, 0.3f},    // half a second late: silence before it
      {kRate / 2 + 1080, 480, 0.4f},   // 360 frames over the last: those left out
      {kRate / 2 + 1680, 480, 0.5f},   // 2.5 ms late: taken up
      {kRate / 2 + 1000, 480, 0.6f},   // wholly over sound written: left out
  };
  auto encoder = tavmir_encode::create_encoder(options(path, false, AudioFormat::Wav, true));
  for (const Block& b : blocks) {
    encoder->send_audio(tavmir_sample::make_memory_audio_sample(AudioSampleChannelLayout::Mono{}, kRate,
                                                                {(b.at + kRate) * 1'000'000'000 / kRate, 1'000'000'000},
                                                                std::vector<float>(b.frames, b.value)));
  }
  encoder->finish();

  std::vector<float> expected;
  auto add = [&](std::size_t frames, float value) { expected.insert(expected.end(), frames, value); };
  add(480, 0.1f);
  add(480, 0.2f);
  add(kRate / 2, 0.0f);
  add(480, 0.3f);
  add(120, 0.4f);
  add(480, 0.5f);
  const auto decoded = decoded_values(path, kRate, AudioSampleChannelLayout::Mono{});
  ASSERT_EQ(decoded.size(), expected.size());
  EXPECT_EQ(decoded, expected);
  EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(path), "");
}

// A source whose clock runs apart from the stamps' (0.3 ms a second, both ways), its stamps
// following its clock in small steps, as a microphone's do: the file follows the stamps by
// resampling, and keeps every value (no silence put in, nothing left out).
TEST(Sound, ADriftOfTheStampsIsTakenUpByResampling) {
  for (const double drift : {3e-4, -3e-4}) {
    SCOPED_TRACE(drift);
    TempDir dir;
    const auto path = dir / "mic.wav";
    constexpr std::int64_t kRate = 44100;
    constexpr std::size_t kBlock = 882;  // 20 ms
    constexpr int kBlocks = 50 * 60;     // a minute
    tavmir_test_log::Capture log;
    auto encoder = tavmir_encode::create_encoder(options(path, false, AudioFormat::Wav, true));
    std::int64_t sent = 0;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<float> values(kBlock);
      for (std::size_t i = 0; i < kBlock; ++i) {
        values[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(sent + i) / kRate));
      }
      // The stamps of the card's frames on a clock that runs `drift` the other way.
      const auto at = static_cast<std::int64_t>(static_cast<double>(sent) / kRate * (1 - drift) * 1e9);
      encoder->send_audio(tavmir_sample::make_memory_audio_sample(AudioSampleChannelLayout::Mono{}, kRate,
                                                                  {1'000'000'000 + at, 1'000'000'000}, values));
      sent += kBlock;
    }
    encoder->finish();
    for (const auto& line : log.messages()) {
      EXPECT_FALSE(line.starts_with("Filling") || line.starts_with("Leaving")) << line;
    }
    const auto decoded = decoded_values(path, kRate, AudioSampleChannelLayout::Mono{});
    const double stamped = static_cast<double>(sent) / kRate * (1 - drift);
    EXPECT_NEAR(static_cast<double>(decoded.size()) / kRate, stamped, 0.005);
    // A sine throughout: no run of silence, no step.
    std::size_t zeros = 0, most_zeros = 0;
    float largest_step = 0;
    for (std::size_t i = 1; i < decoded.size(); ++i) {
      zeros = decoded[i] == 0.0f ? zeros + 1 : 0;
      most_zeros = std::max(most_zeros, zeros);
      largest_step = std::max(largest_step, std::fabs(decoded[i] - decoded[i - 1]));
    }
    EXPECT_LT(most_zeros, 2u);
    EXPECT_LT(largest_step, 0.04f);  // a 440-Hz sine of 0.5 moves 0.031 a sample at most
  }
}

TEST(Sound, ThreeChannelsFailTheStartForGood) {
  TempDir dir;
  auto encoder = tavmir_encode::create_encoder(options(dir / "sound.wav", false, AudioFormat::Wav));
  const auto three = tone(AudioSampleChannelLayout::Custom{3}, 48000, 100, {0, 48000});
  EXPECT_EQ(error_text([&] { encoder->send_audio(three); }), "Custom layout is not supported for encoder: 3");
  EXPECT_EQ(error_text([&] { encoder->send_audio(tone(AudioSampleChannelLayout::Mono{}, 48000, 100, {100, 48000})); }),
            "Custom layout is not supported for encoder: 3");
  EXPECT_EQ(error_text([&] { encoder->finish(); }), "Custom layout is not supported for encoder: 3");
}

TEST(Sound, AnOriginInAnotherTimescaleIsConvertedFirst) {
  TempDir dir;
  const auto path = dir / "export.mp4";
  auto encoder = tavmir_encode::create_encoder(options(path, true, AudioFormat::Aac));
  // A recording's clock: pictures in nanoseconds, sound in samples, both from 5 s on.
  for (int i = 0; i < 30; ++i) {
    encoder->send_video(bgra(32, 32, {5'000'000'000LL + i * 33'333'333LL, 1'000'000'000}));
    encoder->send_audio(tone(AudioSampleChannelLayout::Mono{}, 48000, 1600, {5 * 48000 + i * 1600, 48000}));
  }
  encoder->finish();
  const auto probed = probe(path);
  const auto sound = packets(probed, 1);
  const auto video = packets(probed, 0);
  EXPECT_NEAR(std::stod(sound.back()["pts_time"].get<std::string>()), 29 * 1600 / 48000.0, 0.03);
  EXPECT_NEAR(std::stod(video.back()["pts_time"].get<std::string>()), 29 / 30.0, 0.01);
}

// A screen recording gets pictures only when the screen changes: their stamps, gaps and
// all, are the file's, the first one at 0 (a delay there would put the video after its
// sound).
TEST(Fragmented, PicturesKeepTheirStampsFromZeroWhateverTheGaps) {
  TempDir dir;
  const std::vector<std::int64_t> ticks = {0, 1, 16, 17, 18, 40, 41, 70, 71, 72, 73, 100};
  {
    auto encoder = tavmir_encode::create_encoder(options(dir / "screen.mp4", true, std::nullopt, true));
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      encoder->send_video(bgra(64, 48, {ticks[i] + 300, 30}, static_cast<std::uint8_t>(i * 20)));
    }
    encoder->finish();
  }
  const auto video = packets(probe(dir / "screen.mp4"), 0);
  ASSERT_EQ(video.size(), ticks.size());
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_NEAR(std::stod(video[i]["pts_time"].get<std::string>()), ticks[i] / 30.0, 0.001) << i;
  }
}

// A writer killed mid-recording leaves whole fragments: at any picture rate all it sent but
// at most its last two seconds, a still screen's (the same picture twice a second) as a
// moving one's.
TEST(Fragmented, AWriterKilledMidRecordingLosesAtMostItsLastTwoSeconds) {
  const struct {
    std::string kind;
    int count;
    double interval;
  } cases[] = {{"video", 400, 1 / 30.0}, {"still", 40, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const auto path = dir / "screen.mp4";
    tavmir_test_support::Child writer({TAVMIR_ENCODE_WRITER, path.string(), c.kind, std::to_string(c.count)});
    ASSERT_TRUE(writer.wait_for_out("written", std::chrono::seconds(60))) << writer.err();
    writer.kill(SIGKILL);
    EXPECT_EQ(writer.wait().signal, SIGKILL);

    tavmir_decode::DecoderOptions o;
    o.path = path;
    auto decoder = tavmir_decode::create_decoder(o);
    std::size_t pictures = 0;
    double last = -1;
    while (auto sample = decoder->next_sample()) {
      const auto& picture = std::get<std::shared_ptr<const tavmir_sample::VideoSample>>(*sample);
      const double at = static_cast<double>(picture->time().value) / picture->time().timescale;
      EXPECT_GT(at, last);
      last = at;
      ++pictures;
    }
    // Up to the end of the last picture sent, against the end of the last one kept; the
    // pictures the encoder still held are lost.
    EXPECT_GE(last + c.interval, c.count * c.interval - 2.0) << pictures << " pictures";
    EXPECT_LT(pictures, static_cast<std::size_t>(c.count));
    EXPECT_EQ(packets(probe(path), 0).size(), pictures);
  }
}

// A recording's key pictures, where its fragments start, come at least every two seconds of
// its stamps whatever its picture rate, its pictures stamped as they were sent.
TEST(Fragmented, KeyPicturesAtLeastEveryTwoSecondsAtAnyRate) {
  const struct {
    const char* what;
    std::int64_t step;  // between two pictures, in 120ths of a second
    bool still;
  } cases[] = {{"60 a second", 2, false},
               {"a 4K screen's dozen", 10, false},
               {"a still screen's two", 60, true},
               {"one every 1.5 s", 180, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "screen.mp4";
    const std::int64_t step = c.step;
    const std::int64_t end = 120 * 9;
    {
      auto encoder = tavmir_encode::create_encoder(options(path, true, std::nullopt, true));
      for (std::int64_t t = 0; t < end; t += step) {
        encoder->send_video(bgra(64, 48, {t, 120}, static_cast<std::uint8_t>(c.still ? 90 : t)));
      }
      encoder->finish();
    }
    const auto video = packets(probe(path), 0);
    ASSERT_EQ(static_cast<std::int64_t>(video.size()), (end + step - 1) / step);
    double key = 0;
    for (std::size_t i = 0; i < video.size(); ++i) {
      const double at = std::stod(video[i]["pts_time"].get<std::string>());
      // A fragment written early lasts up to the next picture: the stamps stay as sent.
      EXPECT_NEAR(at, static_cast<double>(i * step) / 120, 0.001) << i;
      if (video[i]["flags"].get<std::string>().starts_with("K")) {
        EXPECT_LE(at - key, 2.0 + 1e-6) << i;
        key = at;
      }
    }
    EXPECT_LE(static_cast<double>(end) / 120 - key, 2.0 + 1e-6) << "from the last key picture to the end";
    EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(path), "");
  }
}

// How often the file's video codec was opened: x264 writes its settings before the first
// picture of each codec.
std::size_t codec_opens(const fs::path& path) {
  const std::string bytes = tavmir_test_support::read_file(path);
  std::size_t opens = 0;
  for (auto at = bytes.find("x264 - core"); at != std::string::npos; at = bytes.find("x264 - core", at + 1)) ++opens;
  return opens;
}

// A recording's codec shown many processors holds a few pictures, not a fragment's worth:
// a camera's 30 pictures a second, or 15 in dim light, go through one codec that is never
// drained for its own threads. x264 alone takes one and a half frame threads a processor, each
// holding a picture: on 16 processors 0.8 s of pictures at 30 a second.
TEST(Fragmented, ACodecShownManyProcessorsIsNeverDrainedAtACamerasRates) {
  const struct {
    std::uint32_t processors;
    std::int64_t rate;
  } cases[] = {{16, 30}, {24, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors, " + std::to_string(c.rate) + " a second");
    TempDir dir;
    const auto path = dir / "camera.mp4";
    const std::int64_t count = 4 * c.rate;
    {
      auto o = options(path, true, std::nullopt, true);
      o.frame_rate = 30;
      o.processors = c.processors;
      auto encoder = tavmir_encode::create_encoder(o);
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{640} * 360 * 3 / 2, 100);
      for (std::int64_t i = 0; i < count; ++i) {
        encoder->send_video(nv12(640, 360, {i, static_cast<std::int32_t>(c.rate)}, bytes));
      }
      encoder->finish();
    }
    EXPECT_EQ(codec_opens(path), 1u);
    const auto video = packets(probe(path), 0);
    ASSERT_EQ(static_cast<std::int64_t>(video.size()), count);
    std::size_t keys = 0;
    for (const auto& p : video) keys += p["flags"].get<std::string>().starts_with("K") ? 1 : 0;
    // A fragment a second, each at a key picture asked for by time.
    EXPECT_GE(keys, 4u);
  }
}

// A recording's codec in a memory that does not hold its frame threads' pictures (a small
// memory group, an 8K screen) takes sliced threads, which hold none each; given room, or no
// bound, it keeps its frame threads. x264 writes its settings into the stream.
TEST(Fragmented, ACodecWhoseFrameThreadsDoNotFitItsMemoryTakesSlicedThreads) {
  EXPECT_EQ(tavmir_encode::recording_frame_threads(2), 3u);
  EXPECT_EQ(tavmir_encode::recording_frame_threads(16), 6u);
  const std::uint64_t sliced = tavmir_encode::recording_codec_bytes(640, 360, 0);
  const std::uint64_t three = tavmir_encode::recording_codec_bytes(640, 360, 3);
  EXPECT_LT(sliced, three);
  EXPECT_LT(tavmir_encode::recording_codec_bytes(640, 360, 1), tavmir_encode::recording_codec_bytes(7680, 4320, 1));
  for (const auto& [memory, setting] :
       {std::pair{std::uint64_t{0}, "sliced_threads=0"}, std::pair{three, "sliced_threads=0"},
        std::pair{three - 1, "sliced_threads=1"}, std::pair{sliced, "sliced_threads=1"}}) {
    SCOPED_TRACE(memory);
    TempDir dir;
    const auto path = dir / "screen.mp4";
    {
      auto o = options(path, true, std::nullopt, true);
      o.processors = 2;
      o.memory = memory;
      auto encoder = tavmir_encode::create_encoder(o);
      for (std::int64_t i = 0; i < 10; ++i) encoder->send_video(nv12(640, 360, {i, 30}));
      encoder->finish();
    }
    const std::string bytes = tavmir_test_support::read_file(path);
    EXPECT_NE(bytes.find(setting), std::string::npos);
    EXPECT_NE(bytes.find(" threads=3 "), std::string::npos);
  }
}

// A recording's codec whose processors would take its pictures too slowly for its frame
// threads to hold them (an 8K screen on two) starts with sliced threads, not with frame
// threads that its first fragment would drain into a second codec; a 4K or 5K screen on two
// processors, or an 8K one on eight, keeps its frame threads, and a codec on one processor
// has one thread either way.
TEST(Fragmented, ACodecWhoseProcessorsWouldTakeItsPicturesSlowlyStartsWithSlicedThreads) {
  const struct {
    std::uint32_t width, height, processors;
    bool sliced;
  } cases[] = {{7680, 4320, 2, true},  {7680, 4320, 4, true},   {7680, 4320, 8, false}, {5120, 2880, 2, false},
               {3840, 2160, 2, false}, {1280, 720, 2, false},   {3840, 2160, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " on " << c.processors);
    EXPECT_EQ(tavmir_encode::recording_starts_sliced(c.width, c.height, c.processors), c.sliced);
  }
}

// A codec whose pictures come too far apart for its frame threads (a still screen's two a
// second, an encoder that keeps up with a few a second) would be drained and opened again at
// every fragment: it is opened again once, with sliced threads, which hold the latest picture
// only and are never drained for it, and takes frame threads back once its pictures come
// close together again. A lone hole in a quick pace is drained, and the codec keeps its
// frame threads.
TEST(Fragmented, ACodecWhosePicturesComeFarApartIsOpenedAgainOnceNotAtEveryFragment) {
  // The time to the next picture from one at `t` (the `i`th), in 120ths of a second.
  using Step = std::function<std::int64_t(std::int64_t t, std::size_t i)>;
  const struct {
    const char* what;
    Step step;
    std::size_t opens;
    bool ends_sliced;
  } cases[] = {
      {"a still screen's two a second", [](std::int64_t, std::size_t) { return 60; }, 2, true},
      {"a slow encoder's three a second, one in three late",
       [](std::int64_t, std::size_t i) { return i % 3 == 2 ? 72 : 24; }, 2, true},
      {"a still screen that starts moving", [](std::int64_t t, std::size_t) { return t < 600 ? 60 : 2; }, 3, false},
      {"60 a second with a hole of a second", [](std::int64_t t, std::size_t) { return t == 400 ? 120 : 2; }, 2,
       false},
      // Sliced threads hold only the latest picture, handed out at the next send.
      {"a still screen's two a second with a hole of 1.2 s",
       [](std::int64_t t, std::size_t) { return t == 600 ? 144 : 60; }, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "screen.mp4";
    const std::int64_t end = 120 * 12;
    std::vector<std::int64_t> sent;
    {
      auto o = options(path, true, std::nullopt, true);
      o.processors = 2;  // three frame threads
      auto encoder = tavmir_encode::create_encoder(o);
      for (std::int64_t t = 0; t < end; t += c.step(t, sent.size() - 1)) {
        encoder->send_video(bgra(640, 360, {t, 120}, static_cast<std::uint8_t>(t)));
        sent.push_back(t);
      }
      encoder->finish();
    }
    EXPECT_EQ(codec_opens(path), c.opens);
    const std::string bytes = tavmir_test_support::read_file(path);
    const auto sliced = bytes.rfind("sliced_threads=1"), framed = bytes.rfind("sliced_threads=0");
    // The settings of the latest codec are the last in the file (sliced threads take the
    // same count where the picture has the rows for them).
    EXPECT_NE(c.ends_sliced ? sliced : framed, std::string::npos);
    EXPECT_EQ(sliced != std::string::npos && (framed == std::string::npos || sliced > framed), c.ends_sliced);
    // The same pictures at the same stamps, a key one at least every two seconds.
    const auto video = packets(probe(path), 0);
    ASSERT_EQ(video.size(), sent.size());
    double key = 0;
    for (std::size_t i = 0; i < video.size(); ++i) {
      const double at = std::stod(video[i]["pts_time"].get<std::string>());
      EXPECT_NEAR(at, static_cast<double>(sent[i]) / 120, 0.001) << i;
      if (video[i]["flags"].get<std::string>().starts_with("K")) {
        EXPECT_LE(at - key, 2.0 + 1e-6) << i;
        key = at;
      }
    }
    EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(path), "");
  }
}

std::size_t decoded_pictures(const fs::path& path) {
  tavmir_decode::DecoderOptions o;
  o.path = path;
  auto decoder = tavmir_decode::create_decoder(o);
  std::size_t pictures = 0;
  while (auto sample = decoder->next_sample()) {
    if (std::holds_alternative<std::shared_ptr<const tavmir_sample::VideoSample>>(*sample)) ++pictures;
  }
  return pictures;
}

// A pause of a recording: what was sent before the flush is in the file however the writer
// ends, and what comes after it follows in the same stream.
TEST(Fragmented, AFlushWritesEverythingSentAndTheStreamGoesOn) {
  TempDir dir;
  const auto path = dir / "screen.mp4";
  tavmir_test_support::Child writer({TAVMIR_ENCODE_WRITER, path.string(), "video", "50", "flush"});
  ASSERT_TRUE(writer.wait_for_out("written", std::chrono::seconds(60))) << writer.err();
  writer.kill(SIGKILL);
  EXPECT_EQ(writer.wait().signal, SIGKILL);
  EXPECT_EQ(decoded_pictures(path), 50u);
  EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(path), "");

  // Pictures go on after a flush, stamped as they were sent, the first of them a key frame.
  const auto whole = dir / "paused.mp4";
  const std::vector<std::int64_t> ticks = {0, 1, 2, 3, 4, 30, 31, 32, 90, 91};
  {
    auto encoder = tavmir_encode::create_encoder(options(whole, true, std::nullopt, true));
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      encoder->send_video(bgra(64, 48, {ticks[i], 30}, static_cast<std::uint8_t>(i * 20)));
      if (ticks[i] == 4 || ticks[i] == 32) encoder->flush();
    }
    encoder->finish();
  }
  const auto video = packets(probe(whole), 0);
  ASSERT_EQ(video.size(), ticks.size());
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_NEAR(std::stod(video[i]["pts_time"].get<std::string>()), ticks[i] / 30.0, 0.001) << i;
    const bool key = video[i]["flags"].get<std::string>().starts_with("K");
    EXPECT_EQ(key, i == 0 || ticks[i - 1] == 4 || ticks[i - 1] == 32) << i;
  }
  EXPECT_EQ(decoded_pictures(whole), ticks.size());
  EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(whole), "");
}

}  // namespace encoder_test
