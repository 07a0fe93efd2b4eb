// The recorder: countdown, preview source, active target and take, status.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::recorder {

void reduce(ReduceContext<Recorder>&) {}

}  // namespace tavmir_store::store::recorder
