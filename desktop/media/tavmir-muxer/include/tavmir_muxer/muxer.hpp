#pragma once

// Merging one recorded audio file and one recorded video file into one output, each input
// cut at its own start offset: both are decoded, their samples shifted so that each offset
// becomes time 0 and fed in time order into a fresh encoder. Either input may be missing.

#include <filesystem>
#include <functional>
#include <optional>

#include "tavmir_async/progress.hpp"

namespace tavmir_muxer {

struct MuxInput {
  std::filesystem::path path;
  // Seconds of the input that become time 0 of the output; finite and at least 0.
  double start_offset = 0.0;
};

struct MuxJob {
  // ".mp4" with a video input, ".wav" for sound alone.
  std::filesystem::path output_path;
  std::optional<MuxInput> audio;
  std::optional<MuxInput> video;
  // Fractions of the total length, at most every 0.5 s; the job fails with "channel
  // closed" when no receiver is left at a report.
  std::optional<tavmir_async::ProgressSender> progress;
  // Asked before each sample and by the encoder before each piece it writes (EncoderOptions):
  // once true, the job fails ("Operation canceled") and leaves no file.
  std::function<bool()> stopped = {};
};

// Blocks until the output is finished; throws tavmir::Error ("Start offset must be
// non-negative", the decoders' and the encoder's errors, EffempegError for a write that
// failed). A failed job leaves no file at the output path.
void run_mux_job(MuxJob job);

}  // namespace tavmir_muxer
