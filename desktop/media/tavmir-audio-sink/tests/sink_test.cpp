/*
 * Checks the audio sink in two ways. The functions that choose a configuration, convert, fill, mix
 * and align are called directly with scripted input and need no sound server. The sink itself
 * plays into the null sink of a private server, whose monitor is recorded and searched for the
 * tones and clicks that were pushed. Those tests share one server but each makes its own recorder
 * and sink, and they are skipped when the server does not run. The last test points the sink at a
 * socket that does not exist.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_audio_sink/sink.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/process.hpp"

namespace sink_test {

using tavmir_audio_sink::ConfigRange;
using tavmir_audio_sink::OutputSampleFormat;
using F = OutputSampleFormat;

// Each case lists the ranges a device offers as channels, lowest rate, highest rate and format,
// then the one configuration expected. A range holding 44100 Hz yields 44100 (8000 to 192000),
// while one that ends below it yields its highest rate (22050 to 32000 gives 32000). The format
// counts before the rate: F32 at 96000 Hz beats I16 at 44100 Hz.
TEST(AudioSinkConfig, PreferenceOverScriptedRanges) {
  struct Case {
    const char* name;
    std::vector<ConfigRange> ranges;
    std::uint16_t channels;
    std::uint32_t rate;
    F format;
  };
  const std::vector<Case> cases = {
      {"only F32 stereo 48k", {{2, 48000, 48000, std::nullopt, F::F32}}, 2, 48000, F::F32},
      {"format outranks rate", {{2, 44100, 44100, std::nullopt, F::I16}, {2, 96000, 96000, std::nullopt, F::F32}}, 2, 96000, F::F32},
      {"stereo 48k before mono 44.1k", {{1, 44100, 44100, std::nullopt, F::F32}, {2, 48000, 48000, std::nullopt, F::F32}}, 2, 48000, F::F32},
      {"wide range", {{2, 8000, 192000, std::nullopt, F::F32}}, 2, 44100, F::F32},
      {"the maximum", {{2, 22050, 32000, std::nullopt, F::F32}}, 2, 32000, F::F32},
      {"six channels", {{6, 48000, 48000, std::nullopt, F::F32}}, 6, 48000, F::F32},
      {"U64 before F64 before I64", {{2, 48000, 48000, std::nullopt, F::I64}, {2, 48000, 48000, std::nullopt, F::F64}, {2, 48000, 48000, std::nullopt, F::U64}}, 2, 48000, F::U64},
      {"F64 before I64", {{2, 48000, 48000, std::nullopt, F::I64}, {2, 48000, 48000, std::nullopt, F::F64}}, 2, 48000, F::F64},
      {"earlier range wins", {{2, 44100, 48000, std::nullopt, F::F32}, {2, 44100, 44100, std::nullopt, F::F32}}, 2, 44100, F::F32},
  };
  for (const auto& c : cases) {
    auto chosen = tavmir_audio_sink::choose_output_config([&] { return c.ranges; });
    EXPECT_EQ(chosen.config.channels, c.channels) << c.name;
    EXPECT_EQ(chosen.config.sample_rate, c.rate) << c.name;
    EXPECT_EQ(chosen.format, c.format) << c.name;
  }

  tavmir_test_log::Capture log;
  EXPECT_EQ(tavmir_test_support::error_of([] { tavmir_audio_sink::choose_output_config([] { return std::vector<ConfigRange>{}; }); }),
            "No suitable audio output configuration found");
  // The whole list is compared, so with no ranges to dump the heading must be the only line
  // logged.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"No suitable audio output configuration found. Dumping supported configs:"});
}

// T has to be as large as one value of the format, since the conversion writes the format's bytes
// straight into the result.
template <typename T>
T converted(F format, float s) {
  T out{};
  tavmir_audio_sink::convert_samples(format, std::span<const float>(&s, 1), reinterpret_cast<std::uint8_t*>(&out));
  return out;
}

// Full scale is half the integer range, around zero for signed formats and around the midpoint for
// unsigned ones: 0.5 in U8 is 128 + 0.5 * 128 = 192. At 1.0 the result would be one past the
// largest value (32768 in I16), so it has to saturate to 32767.
TEST(AudioSinkConfig, ConversionToEachFormat) {
  EXPECT_EQ(converted<std::uint8_t>(F::U8, 0.0f), 128);
  EXPECT_EQ(converted<std::uint8_t>(F::U8, 1.0f), 255);
  EXPECT_EQ(converted<std::uint8_t>(F::U8, -1.0f), 0);
  EXPECT_EQ(converted<std::uint8_t>(F::U8, 0.5f), 192);
  EXPECT_EQ(converted<std::uint16_t>(F::U16, 0.0f), 32768);
  EXPECT_EQ(converted<std::int16_t>(F::I16, 1.0f), 32767);
  EXPECT_EQ(converted<std::int16_t>(F::I16, 1.5f), 32767);
  EXPECT_EQ(converted<std::int16_t>(F::I16, -1.0f), -32768);
  EXPECT_EQ(converted<std::int8_t>(F::I8, 0.5f), 64);
  EXPECT_EQ(converted<std::int32_t>(F::I32, 1.0f), 2147483647);
  EXPECT_EQ(converted<std::int64_t>(F::I64, 1.0f), 9223372036854775807LL);
  EXPECT_EQ(converted<std::uint64_t>(F::U64, 1.0f), ~std::uint64_t{0});
  EXPECT_EQ(converted<std::uint32_t>(F::U32, -1.0f), 0u);
  // Converting NaN to an integer is undefined in C++, so it needs a case of its own: it becomes
  // the format's silence, 0 when signed and the midpoint when unsigned.
  EXPECT_EQ(converted<std::int16_t>(F::I16, NAN), 0);
  EXPECT_EQ(converted<std::uint16_t>(F::U16, NAN), 32768);
  EXPECT_EQ(converted<double>(F::F64, 0.25f), 0.25);
}

TEST(AudioSinkConfig, BlockIsSilenceWhereNothingWasRead) {
  std::vector<float> scratch(1024, 0.0f);
  // The block starts out as ones, so the zeros checked below must have been written, not merely
  // left there.
  std::vector<std::int16_t> block(480, 1);
  tavmir_audio_sink::fill_output_block(F::I16, reinterpret_cast<std::uint8_t*>(block.data()), 480, scratch,
                                      [](std::span<float> out) {
                                        std::fill_n(out.begin(), 100, 0.5f);
                                        return std::size_t{100};
                                      });
  // The last value the reader delivered: 0.5 * 32768 = 16384. Silence begins right after it.
  EXPECT_EQ(block[99], 16384);
  EXPECT_EQ(block[100], 0);
  EXPECT_EQ(block[479], 0);

  std::vector<std::uint8_t> big(2048, 1);
  tavmir_audio_sink::fill_output_block(F::U8, big.data(), 2048, scratch, [](std::span<float>) { return std::size_t{0}; });
  EXPECT_EQ(scratch.size(), 2048u) << "the scratch grows to the block";
  // Silence in an unsigned format is its midpoint, so clearing the block to zero bytes would not
  // do.
  EXPECT_EQ(big[2047], 128);
}

// A private sound server whose null sink's monitor a `parec` child records.
class NullSink : public ::testing::Test {
 protected:
  // Made once for the whole suite, and deleted after its last test.
  static void SetUpTestSuite() { pulse_ = new tavmir_test_support::PrivatePulse(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running, so a machine without a sound server
    // reports the reason instead of a failure.
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
  }
  static tavmir_test_support::PrivatePulse* pulse_;
};
tavmir_test_support::PrivatePulse* NullSink::pulse_ = nullptr;

// The null sink's monitor as mono floats at 48 kHz, recorded by a `parec` child (which
// writes in chunks of 64 KiB).
class Monitor {
 public:
  // Recording starts with construction, so positions in the recording count from here. A test
  // makes its monitor before it pushes, or the start of the sound would be missed.
  Monitor()
      : child_({"parec", "-d", tavmir_test_support::PrivatePulse::monitor_source(),
                "--format=float32le", "--rate=48000", "--channels=1", "--raw", "--latency-msec=10"}) {}
  // At least `seconds` recorded since the start (at most 5 s of waiting).
  std::vector<float> until(double seconds) {
    // At 48000 values of 4 bytes each second, 0.3 s is 14400 values or 57600 bytes. Chunks of 64
    // KiB hold about 0.34 s, so more than asked for may come back.
    std::size_t bytes = static_cast<std::size_t>(seconds * 48000) * sizeof(float);
    // The wait may also end by its time limit, so the result can be shorter than asked; a caller
    // that depends on the length has to check it.
    child_.wait_until([&](const std::string& out, const std::string&) { return out.size() >= bytes; },
                      std::chrono::seconds(5));
    // Everything since the start is returned, not just what is new, so callers skip what they had
    // by its size. The division drops a value whose bytes have only partly arrived.
    std::vector<float> values(child_.out().size() / sizeof(float));
    std::memcpy(values.data(), child_.out().data(), values.size() * sizeof(float));
    return values;
  }

 private:
  tavmir_test_support::Child child_;
};

// Root mean square of the values from `from` up to `to`, cut at the end of the recording. An empty
// stretch divides by 1 and gives 0.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to && i < v.size(); ++i) sum += v[i] * v[i];
  return std::sqrt(sum / std::max<std::size_t>(1, std::min(to, v.size()) - from));
}

TEST_F(NullSink, PlaysWhatIsPushedAtOnceAndSilenceOtherwise) {
  auto runtime = tavmir_async::Runtime::current_thread();
  tavmir_audio_sink::AudioSink sink;
  EXPECT_GT(sink.config().sample_rate, 0u);
  Monitor monitor;
  auto silent = monitor.until(0.3);
  ASSERT_GT(silent.size(), 4800u);
  EXPECT_LT(rms(silent, 0, silent.size()), 1e-4) << "silence while nothing is pushed";

  // One second of a 1 kHz tone, mono at 48 kHz (converted for the sink).
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / 48000.0);
  auto sample = tavmir_sample::make_memory_audio_sample(
      tavmir_sample::AudioSampleChannelLayout(tavmir_sample::AudioSampleChannelLayout::Mono{}), 48000,
      tavmir_time::Time{0, 48000}, tone);
  runtime.block_on(sink.push(sample));
  // The tone's second plus 0.2 s for it to reach the recording, counted from the silence already
  // recorded.
  auto played = monitor.until(silent.size() / 48000.0 + 1.2);
  // A sine of amplitude 0.5 has an RMS of about 0.35. The silence recorded around the tone lowers
  // that, hence the bound of 0.2.
  EXPECT_GT(rms(played, silent.size(), played.size()), 0.2) << "the tone is on the monitor";
  auto latency = sink.latency_us();
  ASSERT_TRUE(latency);
  EXPECT_LT(*latency, 100'000u);
}

// Two sources of the same instants, each its own tone, pushed at once: both are heard
// together for the tone's second, not one after the other.
TEST_F(NullSink, SourcesPushedTogetherSoundTogether) {
  auto runtime = tavmir_async::Runtime::current_thread();
  tavmir_audio_sink::AudioSink sink;
  Monitor monitor;
  const std::size_t before = monitor.until(0.3).size();
  auto tone = [](double frequency) {
    std::vector<float> values(48000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.3f * std::sin(2 * M_PI * frequency * i / 48000.0);
    return tavmir_sample::make_memory_audio_sample(
        tavmir_sample::AudioSampleChannelLayout(tavmir_sample::AudioSampleChannelLayout::Mono{}), 48000,
        tavmir_time::Time{0, 48000}, values);
  };
  // The names "a" and "b" make these two sources; neither push gives a time at which it is due.
  runtime.block_on(sink.push(tone(440), std::nullopt, "a"));
  runtime.block_on(sink.push(tone(1000), std::nullopt, "b"));
  // 2.5 s leaves room for both tones one after the other, so that the upper bound below can tell
  // that from a mix.
  auto played = monitor.until(static_cast<double>(before) / 48000 + 2.5);
  // Windows of 480 values last 10 ms, so one second of sound counts about 100 of them and two
  // seconds about 200.
  auto windows = tavmir_test_support::tones_together(std::span<const float>(played).subspan(before), 48000, 440,
                                                     1000, 480, 0.1);
  EXPECT_GE(windows.sounding, 90u) << "a second of sound";
  EXPECT_LE(windows.sounding, 110u) << "not two seconds, one source after the other";
  EXPECT_GE(windows.both, windows.sounding * 9 / 10) << "both tones at once";
}

// Parts summed; clipped to full scale only where more than one sounds.
TEST(AudioSinkConfig, MixOfSourcesIsTheirSumClipped) {
  struct Case {
    std::vector<std::vector<float>> parts;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{0.5f, 1.5f, -2.0f}}, {0.5f, 1.5f, -2.0f}},               // one source plays as it is
      {{{0.8f, -0.8f, 0.2f}, {0.8f, -0.8f}}, {1.0f, -1.0f, 0.2f}},  // the longest part counts
      {{{1.5f}, {}}, {1.5f}},                                       // an empty part does not sound
      {{{0.25f, 0.5f}, {0.25f, -0.25f}, {0.25f}}, {0.75f, 0.25f}},
  };
  for (const Case& c : cases) {
    // The output starts at 9 so that values past the mix show whether they were set to silence.
    std::vector<float> out(4, 9.0f), part(4, 0.0f);
    const std::size_t n = tavmir_audio_sink::mix_block(out, part, c.parts.size(), [&](std::size_t i, std::span<float> p) {
      std::copy(c.parts[i].begin(), c.parts[i].end(), p.begin());
      // Only this many values of the part count. In the third case the second part has two, so the
      // third value stays 0.2, the first part's alone.
      return c.parts[i].size();
    });
    ASSERT_EQ(n, c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_FLOAT_EQ(out[i], i < n ? c.expected[i] : 0.0f) << "value " << i << " of " << c.parts.size() << " parts";
    }
  }
}

TEST(AudioSinkConfig, AlignmentDropsLateSoundAndLeadsEarlySoundWithSilence) {
  using tavmir_audio_sink::OutputAlignment;
  struct Case {
    double late;
    std::uint64_t held, requested;
    OutputAlignment expected;
  };
  const Case cases[] = {
      {0.0, 4800, 480, {0, 0}},
      {0.014, 4800, 480, {0, 0}},        // within the tolerance: played as it is
      {-0.014, 4800, 480, {0, 0}},
      {0.5, 48000, 480, {24000, 0}},     // late: the late part goes
      {2.0, 48000, 480, {48000, 0}},     // at most what is held
      {-0.02, 4800, 4800, {0, 960}},     // early: silence first
      {-0.03, 4800, 480, {0, 480}},      // at most the block
      {std::nan(""), 4800, 480, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavmir_audio_sink::align_output(c.late, c.held, c.requested, 48000), c.expected) << "late " << c.late;
  }
}

// Pushes like the playback session: blocks of 10 ms up to 0.1 s ahead of the clock, each
// due at its time from `start`, with a click at each of `clicks` (seconds).
void push_paced(tavmir_audio_sink::AudioSink& sink, std::chrono::steady_clock::time_point start, double seconds,
                const std::vector<double>& clicks) {
  auto runtime = tavmir_async::Runtime::current_thread();
  constexpr std::uint32_t kBlock = 480;
  std::uint64_t pushed = 0;
  while (true) {
    const double clock = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (clock > seconds) return;
    // The clock is read once per round, so a late wake-up is caught up here in one go. Near the
    // start this pushes about ten blocks, 0.1 s of sound.
    while (static_cast<double>(pushed) / 48000 < clock + 0.1) {
      std::vector<float> block(kBlock, 0.0f);
      for (std::uint32_t i = 0; i < kBlock; ++i) {
        // Time runs over all frames pushed, not within the block, so a click that crosses into the
        // next block goes on in phase. Its 5 ms are 240 frames, ten periods of 2 kHz.
        const double t = static_cast<double>(pushed + i) / 48000;
        for (double c : clicks)
          if (t >= c && t < c + 0.005) block[i] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 2000 * (t - c)));
      }
      const double at = static_cast<double>(pushed) / 48000;
      auto sample = tavmir_sample::make_memory_audio_sample(
          tavmir_sample::AudioSampleChannelLayout(tavmir_sample::AudioSampleChannelLayout::Mono{}), 48000,
          tavmir_time::Time{static_cast<std::int64_t>(pushed), 48000}, block);
      // The cast to whole nanoseconds keeps the sum a time point of integer ticks; adding the
      // floating-point seconds directly would give another type.
      const auto due = start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(at));
      runtime.block_on(sink.push(sample, due));
      pushed += kBlock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A fresh stream on a null sink that mixed ahead waits up to 2 s for its second request:
// the sound pushed meanwhile is late and is dropped, and what follows is heard when it is
// due, not that much later. The monitor places sound only once it is a clock again, which
// leaves the last clicks.
TEST_F(NullSink, SoundIsHeardWhenDueAfterTheServerKeptItWaiting) {
  tavmir_test_support::MonitorRecorder monitor;
  tavmir_audio_sink::AudioSink sink;
  const auto start = std::chrono::steady_clock::now();
  // Read right after `start`, so both name nearly the same instant: pushes are due relative to
  // `start`, and the recorder's times are compared with `origin`. Any gap between the two counts
  // against the tolerance below.
  const double origin = tavmir_test_support::monotonic_seconds();
  // The monitor is a clock again within about 3.3 s.
  const std::vector<double> clicks = {0.4, 1.1, 1.8, 2.5, 3.2, 3.9, 4.6};
  push_paced(sink, start, 4.8, clicks);
  monitor.wait_past(origin + 4.9);
  auto heard = monitor.onsets(0.1f, 0.2);
  std::string trace;
  for (double h : heard) trace += fmt::format("heard {:.3f}\n", h - origin);
  SCOPED_TRACE(trace);
  ASSERT_GE(heard.size(), 2u);
  ASSERT_LE(heard.size(), clicks.size());
  // Clicks are lost from the front, so those heard are matched with the last ones: three heard of
  // seven start at index 4, the click at 3.2 s. The check above keeps this subtraction from
  // wrapping.
  const std::size_t first = clicks.size() - heard.size();
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_NEAR(heard[i] - origin, clicks[first + i], 0.025) << "click " << first + i;
  }
}

TEST(AudioSinkWithoutServer, FailsClearly) {
  tavmir_test_support::TempDir dir;
  const char* old = std::getenv("PULSE_SERVER");
  // Copied before the variable is changed, since setenv may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  // An EXPECT lets the test run on after a mismatch, so the environment is put back either way.
  EXPECT_EQ(tavmir_test_support::error_of([] { tavmir_audio_sink::AudioSink sink; }),
            "Default output device is not available");
  // A variable that was not set is removed again rather than left empty, so later tests in this
  // process find the environment as it was.
  if (old) setenv("PULSE_SERVER", saved.c_str(), 1); else unsetenv("PULSE_SERVER");
}

}  // namespace sink_test
