// The capture diagnostics: per capture source, whether it reported ready and its last error.

#include "store/reducers/reducers.hpp"
#include "tavmir_base/map.hpp"

namespace tavmir_store::store::capture {

void reduce(ReduceContext<Capture>& ctx) {
  const auto& diagnostics = ctx.state().diagnostics;
  if (const auto* clear = ctx.command_as<CommandKind::CaptureDiagnosticsClear>()) {
    auto patch = ctx.builder();
    for (const std::string& source : clear->sources) patch.remove_diagnostics(source);
    ctx.push(patch);
  } else if (const auto* error = ctx.command_as<CommandKind::CaptureDiagnosticsError>()) {
    // Each report keeps the other field of the source's entry.
    const CaptureDiagnostics* current = tavmir::lookup(diagnostics, error->source);
    auto patch = ctx.builder();
    patch.insert_diagnostics(error->source,
                             CaptureDiagnostics{current != nullptr ? current->ready : std::nullopt, error->error});
    ctx.push(patch);
  } else if (const auto* ready = ctx.command_as<CommandKind::CaptureDiagnosticsReady>()) {
    const CaptureDiagnostics* current = tavmir::lookup(diagnostics, ready->source);
    auto patch = ctx.builder();
    patch.insert_diagnostics(ready->source,
                             CaptureDiagnostics{true, current != nullptr ? current->error : std::nullopt});
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::capture
