// One open project, addressed by any scope inside it.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project {

void reduce(ReduceContext<Project>&) {}

}  // namespace tavmir_store::store::project
