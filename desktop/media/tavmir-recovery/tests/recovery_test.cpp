// Recovery of recordings cut short: files made by ffmpeg and cut at several points,
// recordings of a writer killed with SIGKILL, the refused inputs, progress, and the repair
// in place.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_recovery/recovery.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace recovery_test {

using tavmir_test_support::error_text;

namespace fs = std::filesystem;
using nlohmann::json;
using tavmir_recovery::RecoverMediaArgs;
using tavmir_test_support::ffmpeg;
using tavmir_test_support::TempDir;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Played {
  std::size_t pictures = 0;
  std::uint64_t frames = 0;  // of sound
  std::size_t errors = 0;
};

// Everything the decoder gets out of the file.
Played play(const fs::path& path) {
  tavmir_decode::DecoderOptions options;
  options.path = path;
  options.audio.sample_rate = 48000;
  auto decoder = tavmir_decode::create_decoder(options);
  Played played;
  for (int calls = 0; calls < 100000; ++calls) {
    try {
      auto sample = decoder->next_sample();
      if (!sample) break;
      if (std::holds_alternative<std::shared_ptr<const tavmir_sample::VideoSample>>(*sample)) {
        ++played.pictures;
      } else {
        played.frames += std::get<std::shared_ptr<const tavmir_sample::AudioSample>>(*sample)->samples();
      }
    } catch (const std::exception&) {
      ++played.errors;
    }
  }
  return played;
}

void cut_share(const fs::path& from, const fs::path& to, double share) {
  const std::string bytes = tavmir_test_support::read_file(from);
  tavmir_test_support::write_file(to, bytes.substr(0, static_cast<std::size_t>(bytes.size() * share)));
}

int probed_packets(const fs::path& path) {
  const auto probed = json::parse(tavmir_test_support::ffprobe(path, {"-show_packets", "-show_streams"}));
  return static_cast<int>(probed["packets"].size());
}

// The repaired file's length, as other programs read it.
// The length a repaired MP4 or MOV file declares, from 0 as it counts (its leading empty edit
// included): its movie header's. ffprobe's format duration leaves that edit out from FFmpeg 7
// on, and counts it before.
double expected_length(const fs::path& path) { return tavmir_test_support::mp4_header_lengths(path).movie; }

using Box = tavmir_test_support::Mp4Box;

// The top-level boxes of an MP4 or MOV file.
std::vector<Box> boxes(const fs::path& path) { return tavmir_test_support::mp4_top_boxes(path); }

std::uint64_t nth(const std::vector<Box>& all, const std::string& type, int n) {
  for (const auto& box : all) {
    if (box.type == type && n-- == 0) return box.offset;
  }
  ADD_FAILURE() << "no " << type;
  return 0;
}

std::uint64_t last_size(const std::vector<Box>& all, const std::string& type) {
  std::uint64_t size = 0;
  for (const auto& box : all) {
    if (box.type == type) size = box.size;
  }
  return size;
}

TEST(Cut, FragmentedRecordingsPlayToTheirLastWholePacket) {
  TempDir dir;
  for (const std::string name : {"screen.mp4", "camera.mov"}) {
    // Eight fragments of 15 pictures.
    const auto whole = dir / ("whole-" + name);
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-t", "4", "-c:v", "libx264", "-g", "15", "-movflags",
            "frag_keyframe+empty_moov", whole.string()});
    const auto all = boxes(whole);
    const struct {
      std::uint64_t at;
      std::size_t min, max;
    } cuts[] = {
        // Inside the second fragment's last pictures: the whole ones of it are kept.
        {nth(all, "moof", 2) - 40, 16, 29},
        // Inside the third fragment's header, which FFmpeg refuses the whole file for.
        {nth(all, "moof", 2) + 20, 30, 30},
        // Inside the size of the sixth fragment's header.
        {nth(all, "moof", 5) + 3, 75, 75},
        // Inside the last picture.
        {nth(all, "mdat", 7) + last_size(all, "mdat") - 10, 106, 119},
    };
    for (const auto& c : cuts) {
      const auto damaged = dir / name;
      tavmir_test_support::write_file(damaged, tavmir_test_support::read_file(whole).substr(0, c.at));
      const auto output = dir / ("recovery-" + name);
      const double length = tavmir_recovery::recover_media(RecoverMediaArgs{damaged, output, std::nullopt});
      const Played played = play(output);
      EXPECT_EQ(played.errors, 0u) << name << " " << c.at;
      EXPECT_GE(played.pictures, c.min) << name << " " << c.at;
      EXPECT_LE(played.pictures, c.max) << name << " " << c.at;
      EXPECT_EQ(probed_packets(output), static_cast<int>(played.pictures)) << name << " " << c.at;
      EXPECT_NEAR(length, expected_length(output), 1e-3) << name << " " << c.at;
    }
  }
}

TEST(Cut, WavRecordingsKeepTheirWholeFramesAndTheirStamps) {
  TempDir dir;
  const auto whole = dir / "whole.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=r=48000:d=2", "-c:a", "pcm_s16le", whole.string()});
  const std::uint64_t header = 78;
  // Bytes of sound left: inside the first block of 4096 bytes (with half a frame), then
  // inside later ones.
  for (const std::uint64_t data : {std::uint64_t{1001}, std::uint64_t{48'000}, std::uint64_t{96'001}, std::uint64_t{191'000}}) {
    const auto damaged = dir / "mic.wav";
    tavmir_test_support::write_file(damaged, tavmir_test_support::read_file(whole).substr(0, header + data));
    const auto output = dir / "recovery-mic.wav";
    const double length = tavmir_recovery::recover_media(RecoverMediaArgs{damaged, output, std::nullopt});
    // Packets of the reader's block (4096 bytes in FFmpeg 5, 8192 in FFmpeg 7); the cut one
    // keeps its whole frames.
    const std::uint64_t frames = data / 2;
    EXPECT_EQ(play(output).frames, frames) << data;
    EXPECT_NEAR(length, frames / 48000.0, 0.05) << data;
    const auto original = json::parse(tavmir_test_support::ffprobe(damaged, {"-show_packets"}))["packets"];
    const auto copied = json::parse(tavmir_test_support::ffprobe(output, {"-show_packets"}))["packets"];
    ASSERT_FALSE(original.empty()) << data;
    const std::uint64_t block = original.size() == 1 ? 4096 : std::stoull(original[0]["size"].get<std::string>());
    ASSERT_EQ(copied.size(), (frames * 2 + block - 1) / block) << data;
    for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i]["pts"], original[i]["pts"]) << i;
  }
}

TEST(Killed, RecordingsOfAKilledWriterAreRepaired) {
  TempDir dir;
  // The sound's blocks are cut short at the kill, the only one too when it was the first.
  const struct {
    std::string name, kind, count;
  } cases[] = {{"screen.mp4", "video", "400"}, {"mic.wav", "audio", "100"}, {"first.wav", "audio", "1"}};
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    tavmir_test_support::Child writer({TAVMIR_ENCODE_WRITER, path.string(), c.kind, c.count});
    ASSERT_TRUE(writer.wait_for_out("written", std::chrono::seconds(60))) << writer.err();
    writer.kill(SIGKILL);
    writer.wait();
    const Played damaged = play(path);
    const auto output = dir / ("recovery-" + c.name);
    const double length = tavmir_recovery::recover_media(RecoverMediaArgs{path, output, std::nullopt});
    const Played repaired = play(output);
    EXPECT_EQ(repaired.errors, 0u) << c.name;
    if (c.kind == "video") {
      EXPECT_GE(repaired.pictures, 240u);
      EXPECT_EQ(repaired.pictures, damaged.pictures);
      EXPECT_NEAR(length, expected_length(output), 1e-3);
    } else {
      const std::uint64_t frames = std::stoul(c.count) * 1000;
      EXPECT_EQ(repaired.frames, frames) << c.name;
      EXPECT_NEAR(length, frames / 48000.0, 0.05) << c.name;
    }
  }
}

// A screen's pictures come as it changes: a second of them at 30 a second, then a still
// stretch of two a second. The length told is the repaired file's, within a frame, however
// unevenly its pictures lie (its last one lasts until the picture after it was sent).
TEST(Killed, TheLengthToldIsTheRepairedFilesWhateverThePicturesSpacing) {
  TempDir dir;
  const auto path = dir / "screen.mp4";
  {
    tavmir_encode::EncoderOptions options;
    options.path = path;
    options.video = true;
    options.fragmented = true;
    auto encoder = tavmir_encode::create_encoder(options);
    std::vector<std::int64_t> ticks;  // of 1/120 s
    for (std::int64_t t = 0; t < 120; t += 4) ticks.push_back(t);
    for (std::int64_t t = 120; t < 120 * 8; t += 60) ticks.push_back(t);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      const std::uint8_t shade = ticks[i] < 120 ? static_cast<std::uint8_t>(i * 7) : 200;
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, shade);
      encoder->send_video(tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 64, 48,
                                                                  {ticks[i], 120}, {{*bytes, 64 * 4}}, bytes));
    }
    // Dropped unfinished, as a killed writer leaves it.
  }
  const double length = tavmir_recovery::recover_media_in_place(path);
  const double file = tavmir_test_support::ffprobe_duration(path);
  EXPECT_GT(file, 2.0);
  EXPECT_NEAR(length, file, 1 / 120.0);
}

TEST(Refused, InputsThatAreNotOneStreamOfTheirKindLeaveNoOutput) {
  TempDir dir;
  const auto both = dir / "both.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-f", "lavfi", "-i", "sine=r=8000", "-t", "0.5",
          both.string()});
  const auto picture = dir / "picture.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.5", picture.string()});
  const auto sound = dir / "sound.mp4";
  ffmpeg({"-f", "lavfi", "-i", "sine=r=8000", "-t", "0.5", sound.string()});
  fs::copy_file(picture, dir / "picture.wav");
  fs::copy_file(picture, dir / "clip.MP4");
  tavmir_test_support::write_file(dir / "recovery-both.mp4", "stale");

  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"both.mp4", "Expected a single stream, found 2"},
      {"picture.wav", "No audio stream found"},
      {"sound.mp4", "No video stream found"},
      {"clip.MP4", "Unsupported file type"},
      {"missing.mp4", "Input file does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] {
                tavmir_recovery::recover_media(RecoverMediaArgs{dir / c.input, dir / ("recovery-" + c.input), std::nullopt});
              }),
              c.error);
  }
  // The stale copy of an earlier attempt went too.
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"both.mp4", "clip.MP4", "picture.mp4", "picture.wav", "sound.mp4"}));
}

// What the decoder would refuse to open is not called repaired: a WAV whose header says 1 Hz
// is refused with the decoder's own words, and no output is left.
TEST(Refused, StreamsTheDecoderRefusesLeaveNoOutput) {
  TempDir dir;
  const auto whole = dir / "whole.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=r=8000:d=1", "-c:a", "pcm_s16le", whole.string()});
  std::string bytes = tavmir_test_support::read_file(whole);
  fs::remove(whole);
  const auto format = bytes.find("fmt ");
  ASSERT_NE(format, std::string::npos);
  // The rate, then the bytes per second (2 for 16-bit mono), little-endian.
  bytes.replace(format + 12, 8, std::string("\x01\0\0\0\x02\0\0\0", 8));
  tavmir_test_support::write_file(dir / "mic.wav", bytes);
  const std::string refused = "Unsupported sample rate: 1 Hz (from 1000 to 768000 Hz)";
  EXPECT_EQ(error_text([&] {
              tavmir_recovery::recover_media(RecoverMediaArgs{dir / "mic.wav", dir / "recovery-mic.wav", std::nullopt});
            }),
            refused);
  EXPECT_EQ(error_text([&] { play(dir / "mic.wav"); }), refused);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"mic.wav"});
}

// Cut before the first fragment, or before the first sound: nothing is ready to play, and
// the recovery says so rather than give a media of no length.
TEST(Refused, RecordingsCutBeforeTheirFirstPacketLeaveNoOutput) {
  TempDir dir;
  const auto whole_video = dir / "whole.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-t", "1", "-c:v", "libx264", "-g", "15", "-movflags",
          "frag_keyframe+empty_moov", whole_video.string()});
  const auto whole_sound = dir / "whole.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=r=48000:d=1", "-c:a", "pcm_s16le", whole_sound.string()});
  tavmir_test_support::write_file(
      dir / "screen.mp4", tavmir_test_support::read_file(whole_video).substr(0, nth(boxes(whole_video), "moof", 0)));
  tavmir_test_support::write_file(dir / "mic.wav", tavmir_test_support::read_file(whole_sound).substr(0, 78));
  fs::remove(whole_video);
  fs::remove(whole_sound);
  for (const std::string name : {"screen.mp4", "mic.wav"}) {
    EXPECT_EQ(error_text([&] {
                tavmir_recovery::recover_media(RecoverMediaArgs{dir / name, dir / ("recovery-" + name), std::nullopt});
              }),
              "No packets to recover")
        << name;
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"mic.wav", "screen.mp4"}));
}

TEST(Progress, FractionsOfTheStreamsDuration) {
  TempDir dir;
  const auto input = dir / "screen.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=30", "-t", "2", "-c:v", "libx264", input.string()});
  tavmir_async::broadcast::Sender<float> sender(256);
  auto receiver = sender.subscribe();
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  const double length = tavmir_recovery::detail::recover_media(
      RecoverMediaArgs{input, dir / "recovery-screen.mp4", tavmir_async::ProgressSender(sender)},
      [t] { return *t += std::chrono::milliseconds(501); });
  EXPECT_NEAR(length, 2.0, 0.05);
  std::vector<float> fractions;
  while (auto value = receiver.try_recv()) fractions.push_back(*value);
  ASSERT_GT(fractions.size(), 50u);
  EXPECT_GT(fractions.back(), 0.9f);
  EXPECT_LE(fractions.back(), 1.0f);

  // Nobody listening stops nothing.
  { auto gone = std::move(receiver); }
  EXPECT_NEAR(tavmir_recovery::detail::recover_media(
                  RecoverMediaArgs{input, dir / "again.mp4", tavmir_async::ProgressSender(sender)},
                  [t] { return *t += std::chrono::milliseconds(501); }),
              2.0, 0.05);
}

TEST(InPlace, TheRepairedFileTakesTheRecordingsPlace) {
  TempDir dir;
  const auto path = dir / "screen.mp4";
  tavmir_test_support::Child writer({TAVMIR_ENCODE_WRITER, path.string(), "video", "300"});
  ASSERT_TRUE(writer.wait_for_out("written", std::chrono::seconds(60))) << writer.err();
  writer.kill(SIGKILL);
  writer.wait();
  const Played damaged = play(path);

  // Done only once the repaired file's name is on the drive: the folder is synced last, when
  // the copy has taken the recording's place.
  std::vector<std::vector<std::string>> at_folder_syncs;
  tavmir::detail::set_sync_hook([&](int, tavmir::detail::SyncStep step) {
    if (step == tavmir::detail::SyncStep::Folder) at_folder_syncs.push_back(entries(dir.path()));
    return 0;
  });
  const double length = tavmir_recovery::recover_media_in_place(path);
  tavmir::detail::set_sync_hook({});
  ASSERT_FALSE(at_folder_syncs.empty());
  EXPECT_EQ(at_folder_syncs.back(), std::vector<std::string>{"screen.mp4"});
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"screen.mp4"});
  const auto probed = json::parse(tavmir_test_support::ffprobe(path, {"-show_format"}));
  EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), length, 0.05);
  EXPECT_EQ(play(path).pictures, damaged.pictures);
}

// A repaired recording is a plain MP4 whose header holds its length: other players than
// ffmpeg (GStreamer) see it whole, whether the writer was killed or the file cut mid-fragment.
TEST(InPlace, TheRepairedFileTellsItsLengthToOtherPlayers) {
  TempDir dir;
  const auto killed = dir / "screen.mp4";
  tavmir_test_support::Child writer({TAVMIR_ENCODE_WRITER, killed.string(), "video", "300"});
  ASSERT_TRUE(writer.wait_for_out("written", std::chrono::seconds(60))) << writer.err();
  writer.kill(SIGKILL);
  writer.wait();
  const auto cut = dir / "camera.mp4";
  // No reordered pictures, as in a recording.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-t", "4", "-c:v", "libx264", "-g", "15", "-bf", "0",
          "-movflags", "frag_keyframe+empty_moov", cut.string()});
  cut_share(cut, cut, 0.7);
  const std::string gstreamer = tavmir_test_support::gstreamer_missing();
  if (!gstreamer.empty()) std::cout << "GStreamer's length is not checked: " << gstreamer << std::endl;
  for (const auto& path : {killed, cut}) {
    SCOPED_TRACE(path.filename().string());
    (void)tavmir_recovery::recover_media_in_place(path);
    const double length = tavmir_test_support::ffprobe_duration(path);
    // The last picture lasts from 1/120 s (a writer's flush) to the 1/30 s of the others.
    EXPECT_NEAR(length, static_cast<double>(play(path).pictures) / 30, 1 / 30.0);
    EXPECT_NEAR(tavmir_test_support::mp4_header_lengths(path).movie, length, 0.002);
    if (gstreamer.empty()) {
      EXPECT_NEAR(*tavmir_test_support::gstreamer_duration(path), length, 0.002);
    }
  }
}

TEST(InPlace, RefusedAndFailedRecoveriesLeaveTheRecordingAsItWas) {
  TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.5", (dir / "clip.MP4").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-f", "lavfi", "-i", "sine=r=8000", "-t", "0.5",
          (dir / "both.mp4").string()});
  const std::string clip = tavmir_test_support::read_file(dir / "clip.MP4");
  EXPECT_EQ(error_text([&] { tavmir_recovery::recover_media_in_place(dir / "clip.MP4"); }), "Unsupported file type");
  EXPECT_EQ(tavmir_test_support::read_file(dir / "clip.MP4"), clip);
  // A failure, then a fresh start under the same recovery name.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_text([&] { tavmir_recovery::recover_media_in_place(dir / "both.mp4"); }),
              "Expected a single stream, found 2");
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"both.mp4", "clip.MP4"}));
  EXPECT_EQ(error_text([&] { tavmir_recovery::recover_media_in_place("/"); }), "Failed to get input file directory");
  EXPECT_EQ(error_text([&] { tavmir_recovery::recover_media_in_place(dir / ".."); }), "Failed to get input file name");
}

TEST(InPlace, ABareNameIsInTheCurrentFolder) {
  TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "1", "-c:v", "libx264", "-movflags",
          "frag_keyframe+empty_moov", (dir / "cam.mp4").string()});
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const double length = tavmir_recovery::recover_media_in_place("cam.mp4");
  fs::current_path(before);
  EXPECT_NEAR(length, expected_length(dir / "cam.mp4"), 1e-3);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cam.mp4"});
}

}  // namespace recovery_test
