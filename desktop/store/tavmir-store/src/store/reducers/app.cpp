// The application shell: screens, sources, notifications, permissions, advices, framebuffers.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::app {

void reduce(ReduceContext<App>&) {}

}  // namespace tavmir_store::store::app
