// The application settings.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::settings {

void reduce(ReduceContext<Settings>&) {}

}  // namespace tavmir_store::store::settings
