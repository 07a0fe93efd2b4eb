// One source slot of a project (a camera, a screen or a microphone) and the capture source
// it is bound to.

#include <string>
#include <vector>

#include "store/reducers/reducers.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_store/record_ops.hpp"

namespace tavmir_store::store::project::project_source {

void reduce(ReduceContext<ProjectSource>& ctx) {
  using K = CommandKind;
  if (const auto* update = ctx.command_as<K::ProjectSourceEnabledUpdate>()) {
    auto patch = ctx.builder();
    patch.set_enabled(update->enabled);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<K::ProjectSourceBindingUpdate>()) {
    std::vector<std::string> remembered;
    // The sources live under the app, outside this slice, so they are read through the root. With
    // no source in the command, or an id that finds none, the list stays empty.
    if (const Source* source = tavmir::lookup(ctx.root().app.sources, update->source ? &*update->source : nullptr)) {
      remembered = tavmir_store::affinities(*source);
    }
    auto patch = ctx.builder();
    // Binding, affinities and configuration go in one patch, so the new binding takes effect with
    // its own companions. The id is stored even when the lookup found nothing, and the affinities
    // of the previous source are then replaced by an empty list.
    patch.set_binded_source(update->source);
    patch.set_preferred_source_affinities(std::move(remembered));
    patch.set_preferred_source_configuration(update->configuration);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<K::ProjectSourcePreferredSourceConfigurationUpdate>()) {
    auto patch = ctx.builder();
    patch.set_preferred_source_configuration(update->configuration);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::project::project_source
