// One capture source, addressed by a source scope. Sources have no operations: a command
// addressed to one produces nothing.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::source {

void reduce(ReduceContext<Source>&) {}

}  // namespace tavmir_store::store::source
