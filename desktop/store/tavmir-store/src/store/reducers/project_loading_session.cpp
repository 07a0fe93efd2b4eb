// One project loading session.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project_loading_session {

void reduce(ReduceContext<ProjectLoadingSession>&) {}

}  // namespace tavmir_store::store::project_loading_session
