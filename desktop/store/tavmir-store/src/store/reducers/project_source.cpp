// One source slot of a project (a camera, a screen or a microphone) and the capture source
// it is bound to.

#include <string>
#include <vector>

#include "store/reducers/reducers.hpp"
#include "tavmir_base/map.hpp"

namespace tavmir_store::store::project::project_source {

// What a project source remembers of a capture source, to find it again later: a camera
// or microphone by its id and then its name, a screen or window by its name only (their
// ids do not survive a restart).
std::vector<std::string> affinities(const Source& source) {
  if (std::holds_alternative<SourceKind::Screen>(source.kind.value)) return {source.name};
  return {source.id, source.name};
}

void reduce(ReduceContext<ProjectSource>& ctx) {
  using K = CommandKind;
  if (const auto* update = ctx.command_as<K::ProjectSourceEnabledUpdate>()) {
    auto patch = ctx.builder();
    patch.set_enabled(update->enabled);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<K::ProjectSourceBindingUpdate>()) {
    std::vector<std::string> remembered;
    if (const Source* source = tavmir::lookup(ctx.root().app.sources, update->source ? &*update->source : nullptr)) {
      remembered = affinities(*source);
    }
    auto patch = ctx.builder();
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
