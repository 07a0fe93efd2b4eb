#pragma once

// A text edit in the transcript panel may span several transcribed media under the edited
// stretch of the timeline: the new text is divided over them in proportion to the length of
// each piece, and each part then replaces the words of its piece (change_text.hpp).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavmir_store::store::project::media::transcription {

// The words of `text` (cut at runs of Unicode white space) in consecutive pieces, one per
// duration, sized in proportion to the durations; each piece is its words joined by single
// spaces. With exactly one duration the text comes back unchanged. Fails with "No durations
// provided" or, for durations that add up to zero, "Total duration is 0".
std::vector<std::string> weighted_split(std::string_view text, std::span<const double> durations);

}  // namespace tavmir_store::store::project::media::transcription
