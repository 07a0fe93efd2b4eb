// The countdown beep: the built-in file and its bounded reader, and the sound effect actor
// against a private PulseAudio whose null sink the test records, and without any server.

#include "process/main/runtime/actors/sound_effect/actor.hpp"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "env_guard.hpp"
#include "store_support.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/desktop.hpp"

namespace sound_effect_test {

namespace se = tavmir::process::main::runtime::actors::sound_effect;
using namespace std::chrono_literals;
using store_test::run;

std::string decode_error(std::vector<std::uint8_t> bytes) {
  try {
    se::decode_float_wav(bytes);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(CountdownBeep, IsAShortFloatMonoSoundReadWithinItsBounds) {
  const auto beep = se::countdown_beep();
  ASSERT_EQ(beep.size(), 19812u);
  const auto sound = se::decode_float_wav(beep);
  EXPECT_EQ(sound.channels, 1);
  EXPECT_EQ(sound.sample_rate, 44100u);
  ASSERT_EQ(sound.samples.size(), 4872u);
  float peak = 0;
  for (float v : sound.samples) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.312, 0.002);
  for (const char* chunk : {"fact", "PEAK", "LIST", "id3 "}) {
    EXPECT_NE(std::search(beep.begin(), beep.end(), chunk, chunk + 4), beep.end()) << chunk;
  }

  // Damaged copies: the offsets are those of the built-in file (fmt at 12, data at 72).
  const std::vector<std::uint8_t> good(beep.begin(), beep.end());
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cut short", [](auto& b) { b.resize(5000); }, "RIFF size beyond the file"},
      {"a chunk beyond the file", [](auto& b) { put32(b, 76, 0x7fffffff); }, "chunk beyond the file"},
      {"integer samples", [](auto& b) { b[20] = 1; }, "samples are not 32-bit floats"},
      {"no data", [](auto& b) { std::memcpy(b.data() + 72, "junk", 4); }, "no data chunk"},
      {"not a WAVE", [](auto& b) { std::memcpy(b.data() + 8, "AVI ", 4); }, "not a RIFF/WAVE file"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    EXPECT_EQ(decode_error(bytes), c.error) << c.name;
  }
}

// Records the private server's null sink for `duration`; the mono float samples.
std::vector<float> record_sink(std::chrono::milliseconds duration) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 44100, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = 441 * 4;
  int error = 0;
  const std::string monitor = tavmir_test_support::PrivatePulse::monitor_source();
  pa_simple* rec = pa_simple_new(nullptr, "sound effect test", PA_STREAM_RECORD, monitor.c_str(), "monitor", &spec,
                                 nullptr, &attr, &error);
  if (!rec) {
    ADD_FAILURE() << "no recording: " << pa_strerror(error);
    return {};
  }
  std::vector<float> samples(static_cast<std::size_t>(44.1 * duration.count()));
  if (pa_simple_read(rec, samples.data(), samples.size() * sizeof(float), &error) < 0) {
    ADD_FAILURE() << "recording failed: " << pa_strerror(error);
  }
  pa_simple_free(rec);
  return samples;
}

// Milliseconds from the first to the last sample louder than a fifth of the beep's peak.
double audible_ms(const std::vector<float>& samples) {
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 0.06f) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first > last ? 0 : (last - first) / 44.1;
}

TEST(SoundEffectActor, PlaysOverlappingBeepsOnTheDefaultOutput) {
  tavmir_test_support::PrivatePulse pulse;
  if (!pulse.running()) GTEST_SKIP() << pulse.reason();
  tavmir_test_log::Capture log;
  auto handle = run([]() -> tavmir_async::Task<se::SoundEffectActorHandle> { co_return se::spawn(); }());
  // One beep, then two 50 ms apart: mixed, they sound about 50 ms longer than one; one
  // dropped would sound as long as one, one after the other twice as long.
  std::vector<float> single, pair;
  std::thread one([&] { single = record_sink(600ms); });
  std::this_thread::sleep_for(100ms);
  run(handle.play());
  one.join();
  std::thread two([&] { pair = record_sink(700ms); });
  std::this_thread::sleep_for(100ms);
  run(handle.play());
  std::this_thread::sleep_for(50ms);
  run(handle.play());
  two.join();
  // The fade-out below the threshold is not counted: one beep shows as about 90 ms.
  const double one_beep = audible_ms(single);
  EXPECT_GT(one_beep, 70);
  EXPECT_LT(one_beep, 115);
  const double longer = audible_ms(pair) - one_beep;
  // On a loaded machine both requests may reach the actor at once: the beeps then start
  // together and, mixed, sound louder instead of longer.
  auto peak = [](const std::vector<float>& samples) {
    float p = 0;
    for (const float v : samples) p = std::max(p, std::abs(v));
    return p;
  };
  EXPECT_TRUE(longer > 5 || peak(pair) > 1.5f * peak(single))
      << "the second beep is missing: " << longer << " ms longer, peaks " << peak(pair) << " and " << peak(single);
  EXPECT_LT(longer, 95) << "the beeps were played one after the other";
  for (const auto& line : log.records()) {
    EXPECT_NE(line.level, tavmir_log::Level::Error) << line.message;
  }
}

TEST(SoundEffectActor, EndsAtOnceWithoutASoundServer) {
  EnvGuard env;
  env.set("PULSE_SERVER", "unix:/nonexistent/tavmir-test-pulse");
  tavmir_test_log::Capture log;
  auto handle = run([]() -> tavmir_async::Task<se::SoundEffectActorHandle> { co_return se::spawn(); }());
  std::vector<std::string> errors;
  for (int i = 0; i < 2500 && errors.empty(); ++i) {
    std::this_thread::sleep_for(2ms);
    for (const auto& line : log.records()) {
      if (line.target == se::kSoundEffectLogTarget) errors.push_back(line.message);
    }
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to create audio stream: ")) << errors[0];
  EXPECT_THROW(run(handle.play()), tavmir_async::ChannelClosed);
}

}  // namespace sound_effect_test
