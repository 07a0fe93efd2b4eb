// One scene of a project, addressed by a scene, timeline, segment, take or clip scope.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project::scene {

void reduce(ReduceContext<Scene>&) {}

}  // namespace tavmir_store::store::project::scene
