// One source of a project.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project::project_source {

void reduce(ReduceContext<ProjectSource>&) {}

}  // namespace tavmir_store::store::project::project_source
