// The capture diagnostics.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::capture {

void reduce(ReduceContext<Capture>&) {}

}  // namespace tavmir_store::store::capture
