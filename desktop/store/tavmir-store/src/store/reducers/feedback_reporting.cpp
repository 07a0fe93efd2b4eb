// The feedback report dialog and its draft.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::feedback_reporting {

void reduce(ReduceContext<FeedbackReporting>&) {}

}  // namespace tavmir_store::store::feedback_reporting
