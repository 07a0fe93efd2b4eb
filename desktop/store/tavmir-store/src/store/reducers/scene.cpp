// One scene of a project, addressed by a scene, timeline, segment, take or clip scope: its
// name and script, and the insertion and removal of its takes (the project reducer does the
// project's half of those two: the media records and the segments that play the take).

#include <chrono>
#include <string>

#include "store/reducers/reducers.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_store::store::project::scene {

// Seconds since the Unix epoch with the sub-second part as the fraction.
double unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (since.count() < 0) throw tavmir::Error("System time is before the Unix epoch");
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  return static_cast<double>(whole.count()) + static_cast<double>((since - whole).count()) / 1e9;
}

void reduce(ReduceContext<Scene>& ctx) {
  using K = CommandKind;
  if (const auto* update = ctx.command_as<K::ProjectSceneNameUpdate>()) {
    auto patch = ctx.builder();
    patch.set_name(update->name);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<K::ProjectSceneScriptUpdate>()) {
    const double now = unix_seconds(ctx.now());
    auto patch = ctx.builder();
    patch.set_script(update->script);
    patch.set_last_script_update(now);
    ctx.push(patch);
  } else if (const auto* create = ctx.command_as<K::TakeCreate>()) {
    auto patch = ctx.builder();
    patch.insert_take(create->take.id, create->take);
    ctx.push(patch);
  } else if (ctx.command_as<K::TakeDelete>() != nullptr) {
    // Only take and clip scopes name a take.
    const std::string* take_id = ctx.command().scope->take_id();
    if (take_id == nullptr) throw tavmir::Error("No take id in scope");
    auto patch = ctx.builder();
    patch.remove_take(*take_id);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::project::scene
