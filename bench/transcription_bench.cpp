// The transcription job's front half against the ffmpeg command on the same file, in one run:
//   decoding a WAV to 16 kHz mono and collecting the values  vs  ffmpeg -i f -ar 16000 -ac 1 -f f32le
//   the Silero detector over all of them (the real model)
// and the engine alone: one 30-s window through whisper.cpp with the tests' model of random
// weights, as a real-time factor (seconds of work per second of sound).
// Usage: tavmir-transcription-bench [minutes of sound, default 60]. Run it under taskset on
// the cores to measure; ffmpeg gets the same cores.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tasks/transcribe_media.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_onnx/runtime.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_vad/silero.hpp"
#include "tavmir_whisper/whisper.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const double sound = minutes * 60.0;
  tavmir_onnx::RuntimeOptions ort;
  ort.library = TAVMIR_ONNXRUNTIME_LIBRARY;
  tavmir_onnx::configure(ort);
  tavmir_whisper::LibraryOptions whisper;
  whisper.library = TAVMIR_WHISPER_LIBRARY;
  tavmir_whisper::configure(whisper);
  tavmir_test_support::TempDir dir;

  // Speech with pauses, looped to the length asked for, as a 44.1 kHz mono WAV.
  const auto speech = (dir / "speech.wav").string();
  auto r = tavmir_test_support::run(
      {"espeak-ng", "-w", speech, "The recording starts now. We open the project, then we speak for a while."});
  if (r.exit_code != 0) {
    std::fprintf(stderr, "espeak-ng failed: %s\n", r.err.c_str());
    return 1;
  }
  const auto wav = (dir / "long.wav").string();
  tavmir_test_support::ffmpeg({"-stream_loop", "-1", "-i", speech, "-af", "apad=pad_dur=2", "-t",
                               std::to_string(static_cast<int>(sound)), "-ar", "44100", "-ac", "1", wav});

  std::vector<float> samples;
  const double decode = seconds_of([&] {
    tavmir_decode::DecoderOptions options;
    options.path = wav;
    options.audio.sample_rate = 16000;
    auto decoder = tavmir_decode::create_decoder(options);
    tavmir::tasks::transcribe_media::DecoderSampleSource source(*decoder);
    samples = tavmir::tasks::transcribe_media::collect_samples(source);
  });
  const double ffmpeg = seconds_of([&] {
    tavmir_test_support::ffmpeg({"-i", wav, "-ar", "16000", "-ac", "1", "-f", "f32le", (dir / "out.f32").string()});
  });
  std::printf("decode and collect %.0f s of sound   ours %7.3f s   ffmpeg %7.3f s   ratio %.2f   (%zu values)\n",
              sound, decode, ffmpeg, decode / ffmpeg, samples.size());

  std::size_t found = 0;
  const double vad = seconds_of([&] { found = tavmir_vad::SileroVad(TAVMIR_SILERO_MODEL).speech_segments(samples).size(); });
  std::printf("silero detector over %.0f s            %7.3f s   real-time factor %.4f   (%zu segments)\n", sound, vad,
              vad / sound, found);

  // The engine over 30 s of the speech.
  std::vector<float> window(samples.begin(), samples.begin() + std::min<std::size_t>(samples.size(), 480000));
  auto context = tavmir_whisper::WhisperContext::new_from_file(TAVMIR_TEST_WHISPER_MODEL, {});
  auto state = context.create_state();
  const double engine = seconds_of([&] {
    tavmir_whisper::FullParams params(tavmir_whisper::Greedy{1});
    params.set_token_timestamps(true);
    params.set_language(std::nullopt);
    state.full(std::move(params), window);
  });
  std::printf("whisper.cpp, 30-s window, tiny random model %7.3f s   real-time factor %.3f\n", engine,
              engine / (static_cast<double>(window.size()) / 16000.0));
  return 0;
}
