// The writer of the killed-writer tests: `tavmir-encode-writer <path> <video|still|audio>
// <count> [flush]` sends `count` samples (64 x 48 BGRA pictures at 30 per second, or the same
// picture twice a second as a still screen gives it, or blocks of 1000 mono floats at 48000
// Hz, which the WAV reader's blocks of 4096 bytes do not divide) to a fragmented encoder,
// flushes it when told, prints "written" and waits for its standard input to close before it
// finishes the file. The test kills it in between.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_time/time.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const bool flush = argc == 5 && std::string(argv[4]) == "flush";
  const std::string kind = argv[2];
  const int count = std::atoi(argv[3]);
  tavmir_encode::EncoderOptions options;
  options.path = argv[1];
  options.fragmented = true;
  const bool still = kind == "still";
  options.video = kind == "video" || still;
  if (!options.video) options.audio = tavmir_encode::AudioFormat::Wav;
  try {
    auto encoder = tavmir_encode::create_encoder(options);
    for (int i = 0; i < count; ++i) {
      if (options.video) {
        auto bytes =
            std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, static_cast<std::uint8_t>(still ? 90 : i * 7));
        const tavmir_time::Time at{still ? i * 15 : i, 30};
        encoder->send_video(tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 64, 48, at,
                                                                    {{*bytes, 64 * 4}}, bytes));
      } else {
        std::vector<float> values(1000);
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>((k % 64) / 64.0 - 0.5);
        encoder->send_audio(tavmir_sample::make_memory_audio_sample(tavmir_sample::AudioSampleChannelLayout::Mono{},
                                                                     48000, {i * 1000, 48000}, std::move(values)));
      }
    }
    if (flush) encoder->flush();
    std::cout << "written" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    encoder->finish();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
