// One media record of a project.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project::media {

void reduce(ReduceContext<Media>&) {}

}  // namespace tavmir_store::store::project::media
