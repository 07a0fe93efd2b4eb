#pragma once

// The let-in rule: which pictures of a recorded camera or screen the capture copies while its
// encoder is behind, asked by the source's frame budget before each picture
// (FrameBudget::set_backlog, only where its frames have room). A picture left out is never
// copied: the capture takes pictures at the encoder's pace, so that what a crash loses stays
// within about 2 s however far the encoder falls behind, and its codec's pictures stay fresh.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "service/services/local_capture/record/encoder.hpp"

namespace tavmir::service::services::local_capture {

// How long a picture of a recorded source may wait for its encoder, and how many of its
// pictures may wait: past either the source leaves its next pictures out, told as its
// encoder behind. Two wait at most (three past kLongestHole below): the next one, which the
// encoder may already be preparing beside the one it is on, and one behind it, so that a
// picture that comes while the encoder is busy is still taken; a third would only wait and
// age in memory. Beside the codec's few pictures and a fragment's second the wait keeps what
// a crash loses within about 2 s however slow the encoder; the capture then takes pictures
// at the encoder's pace, which keeps the codec's pictures fresh (not drained).
inline constexpr auto kMostWait = std::chrono::milliseconds(300);
inline constexpr std::size_t kBehindPictures = 2;

// The longest a recorded source goes without a picture let in, where its encoder takes one
// in less than that as a rule (`time_a_usual_picture`): a picture that costs it several
// times the others (a key picture at 8K) would otherwise leave a hole of its whole cost, the
// two behind it let in before it began. One more may then wait; an encoder slower than this
// throughout keeps the bounds above.
inline constexpr auto kLongestHole = std::chrono::milliseconds(400);

// How long a picture let in may take to reach its encoder's queue (the X server writing it,
// the lane, the handler): past it, one not come was left out after all (its budget) or lost.
inline constexpr auto kOnTheWay = std::chrono::milliseconds(150);

// Whether a picture captured now is to be left out. Its encoder is behind when a picture
// costs it more than the time between the source's pictures (the means of the latest: what
// it spends on each from its take until it is done, and the time between the source's
// asks). Then the source keeps one picture for each the encoder takes, at the encoder's pace
// (one every so many ms, what a picture costs it): the two ahead of it (one, where a picture
// costs it more than half kMostWait) are counted from the moment they are let in, so that
// those still on their way to the encoder count with those waiting. Counting only those
// queued, the capture let in a run of pictures after each take and left a hole while the
// run was encoded. Never two closer than half that cost either: an encoder that hands back
// several pictures at once after a slow one takes the next ones as they come, not a run.
// Beside that, the bounds above, but never a hole over kLongestHole where the encoder keeps
// a quicker pace; never once the recording has gone.
std::function<bool()> waits_too_long(const std::shared_ptr<const record::PictureBacklog>& backlog);

}  // namespace tavmir::service::services::local_capture
