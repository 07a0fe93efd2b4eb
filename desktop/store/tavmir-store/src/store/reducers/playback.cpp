// A project's playback state.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project::playback {

void reduce(ReduceContext<Playback>&) {}

}  // namespace tavmir_store::store::project::playback
