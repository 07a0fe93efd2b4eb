// The commands on the whole state tree, answered before any slice sees the command.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::root {

void reduce(ReduceContext<Root>&) {}

}  // namespace tavmir_store::store::root
