// One notification, addressed by a notification scope.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::app::notification {

void reduce(ReduceContext<Notification>&) {}

}  // namespace tavmir_store::store::app::notification
