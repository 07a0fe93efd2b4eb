#pragma once

// The words typed over a selection in the transcript panel put in place of the tokens they
// replace: the new tokens stand where the first replaced token stood and share the time
// that the replaced tokens covered.

#include <string>

#include "tavmir_interval_utils/ticks.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir_store::store::project::media::transcription {

// A new transcription without the tokens that lie wholly inside [range_start, range_end]
// (ticks of media time, both ends inclusive), with the words of `new_text` in their place:
// all in the segment of the first removed token, at its position. With as many words as
// removed tokens each word takes a removed token's times; otherwise the words divide the
// stretch from the first removed start to the last removed end evenly. Fails with "Unable
// to find transcription injection point" when no token lies inside the range.
Transcription change_text(std::string new_text, const Transcription& transcription,
                          tavmir_interval_utils::Ticks range_start, tavmir_interval_utils::Ticks range_end);

}  // namespace tavmir_store::store::project::media::transcription
