// Waveforms of files made by ffmpeg: the bytes of known sound, their count, files without
// sound, and a file that fails to decode part way.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_waveform/waveform.hpp"

namespace waveform_test {

using tavmir_test_support::error_text;

namespace fs = std::filesystem;
using tavmir_test_support::ffmpeg;
using tavmir_test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Mono 32-bit floats at 16000 Hz from an expression of the sample index n.
fs::path sound(const TempDir& dir, const std::string& name, const std::string& expression, int samples) {
  const auto path = dir / name;
  // The inner quotes keep commas in the expression from ending the filter. The source lasts 10 s,
  // so `samples` can be at most 160000; atrim then cuts to the exact count, and float PCM stores
  // the values without rounding to integers.
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc='" + expression + "':s=16000:d=10", "-af",
          "atrim=end_sample=" + std::to_string(samples), "-c:a", "pcm_f32le", path.string()});
  return path;
}

Bytes repeat(std::initializer_list<std::uint8_t> pair, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), pair);
  return out;
}

TEST(Waveforms, PeaksOnTheCurve) {
  TempDir dir;
  // 0.1 s each: silence, then +-1.0, +-0.5 and +-0.1 alternating.
  const auto path = sound(dir, "steps.wav",
                          "if(lt(n,1600),0,if(lt(n,3200),if(mod(n,2),1,-1),if(lt(n,4800),if(mod(n,2),0.5,-0.5),"
                          "if(mod(n,2),0.1,-0.1))))",
                          6400);
  // At 100 points a window is 160 samples, so each section of 1600 fills ten windows and none
  // straddles two sections. For the 0.1 section the low is 0.9 cubed * 127.5 = 92.9, stored as 92,
  // and the high is (2 - 0.729) * 127.5 = 162.05, stored as 162.
  Bytes expected = repeat({127, 127}, 10);
  for (const auto& pair : {Bytes{0, 255}, Bytes{15, 239}, Bytes{92, 162}}) {
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), pair.begin(), pair.end());
  }
  EXPECT_EQ(tavmir_waveform::compute_waveform({path, 100}), expected);
}

TEST(Waveforms, TwoBytesPerWindowTheLastOneShort) {
  TempDir dir;
  // 16080 samples make 100 full windows and one of 80, so 101 pairs. 16001 points make the window
  // 0 samples long and the result empty. 100 samples never fill a window of 160 but still give one
  // pair.
  const struct {
    int samples;
    std::uint64_t points;
    std::size_t bytes;
  } cases[] = {{16000, 100, 200}, {16080, 100, 202}, {16000, 16001, 0}, {16000, 1, 2}, {100, 100, 2}};
  for (const auto& c : cases) {
    const auto path = sound(dir, std::to_string(c.samples) + ".wav", "0.5*sin(n)", c.samples);
    EXPECT_EQ(tavmir_waveform::compute_waveform({path, c.points}).size(), c.bytes) << c.samples << " " << c.points;
  }
  // The zero is refused before a decoder is created, so the file plays no part.
  EXPECT_EQ(error_text([&] { tavmir_waveform::compute_waveform({dir / "16000.wav", 0}); }),
            "Points per second must be at least 1");
}

TEST(Waveforms, FilesWithoutSoundOrThatCannotBeOpened) {
  TempDir dir;
  const auto video = dir / "screen.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "5", "-c:v", "mpeg4", video.string()});
  EXPECT_EQ(tavmir_waveform::compute_waveform({video, 100}), Bytes{});
  // Only the sound is opened: pictures without a format or too large to decode are no
  // concern of a waveform's.
  tavmir_test_support::make_recording_cut_before_first_fragment(dir / "cut.mp4");
  tavmir_test_support::make_png_declaring(dir / "huge.png", 16000, 16000);
  for (const char* name : {"cut.mp4", "huge.png"}) {
    EXPECT_EQ(tavmir_waveform::compute_waveform({dir / name, 100}), Bytes{}) << name;
  }
  // The decoder's own message follows the added context after a colon.
  EXPECT_EQ(error_text([&] { tavmir_waveform::compute_waveform({dir / "missing.wav", 100}); }),
            "unable to open decoder: Input file does not exist");
}

TEST(Waveforms, AFileFailingPartWayGivesThePeaksBeforeTheFailure) {
  TempDir dir;
  const auto good = dir / "tone.mp4";
  // faststart puts the index ahead of the sound data, so overwriting the file's tail damages the
  // sound and leaves the file openable.
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=4", "-c:a", "aac", "-movflags", "+faststart", good.string()});
  std::string bytes = tavmir_test_support::read_file(good);
  const auto mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // From about 2 s on the sound's bytes are garbage.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat + (bytes.size() - mdat) / 2), bytes.end(), '\xff');
  const auto bad = dir / "bad.mp4";
  tavmir_test_support::write_file(bad, bytes);

  // 4 s at 100 windows of two bytes is 800; the margin of 10 bytes is five windows, room for the
  // codec's padding.
  EXPECT_NEAR(static_cast<double>(tavmir_waveform::compute_waveform({good, 100}).size()), 800, 10);
  const auto peaks = tavmir_waveform::compute_waveform({bad, 100});
  // About half the sound survives, 400 bytes, give or take 0.2 s.
  EXPECT_NEAR(static_cast<double>(peaks.size()), 400, 40);
  // Even indices are low bytes. A 440 Hz tone passes through more than four periods in a window,
  // so each low must lie below silence; the first ten windows are left out.
  for (std::size_t i = 20; i < peaks.size(); i += 2) EXPECT_LT(peaks[i], 127) << i;
}

}  // namespace waveform_test
