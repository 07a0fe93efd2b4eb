// One take of a scene, addressed by a take or clip scope.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project::take {

void reduce(ReduceContext<Take>&) {}

}  // namespace tavmir_store::store::project::take
