// The user's activity record: onboarding progress and recent projects.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::app::activity {

void reduce(ReduceContext<Activity>&) {}

}  // namespace tavmir_store::store::app::activity
