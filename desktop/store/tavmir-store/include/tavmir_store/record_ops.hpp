#pragma once

// Written by hand beside the generated store model: small operations on store records that
// reducers and the timeline operations share.

#include <string>
#include <vector>

#include "tavmir_store/model_store.hpp"

namespace tavmir_store {

// What a project source remembers of the capture source it is bound to, to find it again
// later: a camera or a microphone by its id and then its name; a screen or a window by its
// name only, since their ids do not outlive a session.
std::vector<std::string> affinities(const Source& source);

// Applies a layout update to the kind of one segment, in place. Only a layout segment
// changes: a reset empties its layout kind, else a given layout kind replaces it, else it
// stays. Clip and zoom segments are left as they are.
void apply_layout_update(const LayoutUpdate& update, SceneTimelineSegmentKind& kind);

}  // namespace tavmir_store
