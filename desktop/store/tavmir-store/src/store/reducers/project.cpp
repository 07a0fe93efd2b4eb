// One open project, addressed by any scope inside it.

#include "store/reducers/editing/editing.hpp"
#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project {

void reduce(ReduceContext<Project>& ctx) {
  editing::reduce_editing(ctx);
}

}  // namespace tavmir_store::store::project
