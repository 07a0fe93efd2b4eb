// The recorder: countdown, preview source, active target and take (the start's take.create
// sets both), status.

#include <string>
#include <utility>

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
  } else if (const auto* create = ctx.command_as<CommandKind::TakeCreate>()) {
    // The start's take: it is the active take, and the target names its scene and its media's
    // sources, in the same step, so that no change of the target passes between the take's
    // making and its recording (the start read the target before). A take made without a
    // target, or beside the active one, is no start's and leaves the recorder alone.
    const Recorder& recorder = ctx.state();
    const auto& scope = ctx.command().scope;
    const std::string* project_id = scope ? scope->project_id() : nullptr;
    const std::string* scene_id = scope ? scope->scene_id() : nullptr;
    if (!recorder.active_target || recorder.active_take || project_id == nullptr || scene_id == nullptr) return;
    RecorderTarget target{*project_id, *scene_id, {}};
    for (const Media& media : create->medias) target.sources.push_back(media.project_source);
    auto patch = ctx.builder();
    if (recorder.active_target != target) patch.set_active_target(std::move(target));
    patch.set_active_take(create->take.id);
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
