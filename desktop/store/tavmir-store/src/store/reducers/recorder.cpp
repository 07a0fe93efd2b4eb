// The recorder: countdown, preview source, active target and take, status.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::recorder {

void reduce(ReduceContext<Recorder>& ctx) {
  if (const auto* update = ctx.command_as<CommandKind::RecorderCountdownUpdate>()) {
    auto patch = ctx.builder();
    patch.set_countdown(update->countdown);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::RecorderMainPreviewSourceUpdate>()) {
    auto patch = ctx.builder();
    patch.set_main_preview_source(update->source);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::RecorderActiveTargetUpdate>()) {
    auto patch = ctx.builder();
    patch.set_active_target(update->target);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::RecorderActiveTakeUpdate>()) {
    auto patch = ctx.builder();
    patch.set_active_take(update->take);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::RecorderStatusUpdate>()) {
    auto patch = ctx.builder();
    patch.set_status(update->status);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::recorder
