#pragma once

// Repairing a recording whose writer stopped abruptly: its single stream is copied packet by
// packet, undecoded, into a new file of the same container that is finished properly. The
// copy stops at the first packet marked corrupt, or at the first unreadable one once a
// packet was copied (the truncated fragment a crash leaves). A WAV file's short last block,
// which its reader marks corrupt, keeps its whole sample frames and ends the copy.

#include <filesystem>
#include <optional>

#include "tavmir_async/progress.hpp"

namespace tavmir_recovery {

struct RecoverMediaArgs {
  // The damaged recording: "mp4" and "mov" hold one video stream, "wav" one audio stream.
  std::filesystem::path input_path;
  // The new file; FFmpeg chooses its container from its name.
  std::filesystem::path output_path;
  // Fractions of the stream's duration, at most every 0.5 s; a send nobody hears is ignored.
  std::optional<tavmir_async::ProgressSender> progress;
};

// The length of the copied stream in seconds, as the repaired file has it: the end of its
// last packet (without packet durations, the last one's time plus the mean spacing). Throws
// tavmir::Error ("Unsupported file type", "Expected a single stream, found <n>", "No video
// stream found", "No audio stream found", "Error reading packet: ...", the decoder's own
// refusals of a stream (tavmir_decode/stream_checks.hpp), ...); a failure leaves nothing at
// the output path.
double recover_media(RecoverMediaArgs args);

// Repairs the recording at `path` in place: the copy is made as "recovery-<name>" beside it
// and then renamed over it, so that the path always holds the damaged or the repaired file,
// and the repaired one is on the drive (its folder synced) when this returns. A failed
// recovery leaves `path` untouched. Returns the repaired length.
double recover_media_in_place(const std::filesystem::path& path,
                              std::optional<tavmir_async::ProgressSender> progress = std::nullopt);

}  // namespace tavmir_recovery
