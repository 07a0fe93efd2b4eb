#pragma once

// Edits of a media's transcription from the transcript panel: the new text divided over the
// transcribed pieces under the edited stretch of the timeline (weighted_split), and each
// piece's words put in place of the tokens of its range (change_text).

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
