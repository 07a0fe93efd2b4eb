#pragma once

// How a session shares the memory the program is given (`tavmir_machine::Machine`: the
// smallest limit that holds the process, and what its group uses of it already, its page
// cache apart, which the kernel takes back when the group asks for more): the frames of all
// its cameras and screens together, and what each one's video codec may hold beside them.
//
// Its inputs: each camera's and screen's pictures (their size: a region's, a display's, a
// camera's configured one, 1920x1080 unknown), the queue configuration (each source's own
// budget), the machine (what the program can still get before any limit is reached:
// Memory::room, the processors the codecs may keep busy: Processors::usable) and what the
// session's frames hold already (read again at a take's start: they are charged to the
// program's group, but are the plan's own).
//
// Its answer:
// - of that room, an eighth stays for the rest of the program (its processes grow, the
//   kernel keeps the files being written in memory; the picture a screen's capture reads into
//   is the X server's, which writes it first);
// - a source whose fewest frames (kFewestFrames) and sliced codec do not fit in what is left,
//   beside the sources before it, is left out of the session, with the words that tell the
//   user why; the others are planned. The codecs keep their frame threads where those, each
//   source's minimum of frames (kMinimumFrames) and the rest fit; otherwise they take sliced
//   threads, which hold no picture each (tavmir_encode::recording_codec_bytes), and each
//   source's minimum is its fewest frames;
// - the frames hold at most a quarter of the limit, or the sources' minimums where those are
//   more, and what is left of the room beside the codecs and the rest; never less than the
//   fewest frames of the sources planned. None where the memory is unknown.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_machine/machine.hpp"
#include "tavmir_service_model/messages.hpp"

namespace tavmir::service::services::local_capture {

struct SelectedCaptureSource;

// What the frames of one screen and of one camera may hold, wherever they are (lanes, the
// encoder's queue, the previews kept, the pool's delay), in bytes: a lane's count of frames
// is no bound when one second of a 1080p screen is 500 MB. A 4K frame is 32 MiB, a 1080p
// one 8: 384/256/128 MiB for a screen and 96/64/32 MiB for a camera, for
// HighQuality/Balanced/LowMemory.
struct Budget {
  std::uint64_t screen, camera;
};
Budget per_source_budget(const LocalCaptureQueueConfiguration& configuration);
// Past the bytes above, a source's budget is this many of its frames' buffers (frame_budget.hpp),
// so that a screen of 5K or 8K still holds what its pace needs: at 60 a second and the pool's
// delay of 100 ms, up to six frames that went wait out the delay, beside the latest frame, the
// one being taken and the previews held (one or two of that size), and the rest lets an
// encoder fall a few frames behind.
inline constexpr std::uint32_t kBudgetFrames = 12;
// Who holds a recorded camera's or screen's pictures at once, each a frame of its own at
// worst: the capture its next one, the recording its latest (which extends the source up to
// a pause or the stop), the encoder the one it is on, and the handler the latest preview,
// which the main process may still open. Those are the fewest frames of a source that the
// others may not take: with one fewer, a source whose holders keep theirs takes no picture,
// and none reaches its encoder. At its minimum, beside them, one picture waits for the
// encoder and a preview's buffer waits out the pool's delay, so that the capture keeps its
// pace while the encoder keeps up.
inline constexpr std::uint32_t kHeldByCapture = 1, kHeldByRecording = 1, kHeldByEncoder = 1, kHeldByPreview = 1;
inline constexpr std::uint32_t kFewestFrames = kHeldByCapture + kHeldByRecording + kHeldByEncoder + kHeldByPreview;
inline constexpr std::uint32_t kMinimumFrames = kFewestFrames + 2;

// A camera's or a screen's pictures as the plan counts them: its size and its buffer's.
struct Pictures {
  std::string id;
  std::string name;
  std::uint32_t width = 0, height = 0;
  bool screen = false;
  // A screen's in BGRA, a camera's in NV12, in the pool's size class.
  std::uint64_t frame() const;
};

// The authorized cameras and screens of `selected`, as the plan counts them.
std::vector<Pictures> pictures_of(const std::vector<SelectedCaptureSource>& selected);

struct MemoryPlan {
  std::optional<std::uint64_t> session_budget_bytes;
  std::uint32_t minimum_frames = kMinimumFrames;
  // By source id, for each camera and screen planned: what its codec may hold (0: no bound).
  std::map<std::string, std::uint64_t> codec_memory;
  // Whether the frames' bound is below what the sources' own budgets could hold: a source
  // that keeps no picture then is short of memory, and keeps only kHeldByPreview of its
  // previews held.
  bool short_of_memory = false;
  // The sources left out, in their order, each with the text the user is told
  // ("Screen Display is left out of the recording: ...", ending in the words that name the
  // memory, service/recording_errors.hpp).
  struct LeftOut {
    std::string id;
    std::string text;
    bool operator==(const LeftOut&) const = default;
  };
  std::vector<LeftOut> left_out;
};

MemoryPlan memory_plan(const std::vector<Pictures>& pictures, LocalCaptureQueueConfiguration queue,
                       const tavmir_machine::Machine& machine, std::uint64_t frames_held = 0);
MemoryPlan memory_plan(const std::vector<SelectedCaptureSource>& selected, const LocalCaptureArgs& args,
                       const tavmir_machine::Machine& machine, std::uint64_t frames_held = 0);

}  // namespace tavmir::service::services::local_capture
