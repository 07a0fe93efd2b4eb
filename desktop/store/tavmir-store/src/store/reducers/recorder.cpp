// The recorder: countdown, preview source, active target and take, status.

#include "store/reducers/reducers.hpp"
#include "tavmir_base/error.hpp"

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
    // While a take records the target stays: it names the sources being captured. (Where the
    // take is, the take itself says.)
    const Recorder& recorder = ctx.state();
    if (recorder.active_take && recorder.active_target != update->target) {
      throw tavmir::Error("Can't change the recorder's target while a take is being recorded");
    }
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
