// The user's activity record: onboarding progress, recent projects and the source setup of
// the project used last.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "store/reducers/reducers.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store_core/sequence_keys.hpp"

namespace tavmir_store::store::app::activity {

// Turns commands that touch the user's activity into patches on the Activity slice. The reduce
// function picks at most one arm by command kind; the two larger arms hand over to
// insert_recent_project and update_latest_sources, the others build their patch in place.
// Decisions rest on the state from before the command, so an arm finds an entry or a project only
// if it was already stored. A project command without a plain project scope throws, which discards
// the whole command, while an entry that is simply not in the recent list yields no patch.
constexpr std::string_view kActivityTarget = "tavmir_store::store::app::activity";

// At most this many recent projects are kept.
constexpr std::size_t kRecentProjectsLimit = 10;

// The whole seconds of an opening time: eviction compares these, so openings within the
// same second tie. Not-a-number counts as 0; values beyond the range take its ends.
std::int64_t whole_seconds(double seconds) {
  // Converting not-a-number or an out-of-range double to an integer is undefined behaviour in C++,
  // so these cases are settled before the cast. The cast itself drops the fraction: 12.9 becomes
  // 12.
  if (std::isnan(seconds)) return 0;
  constexpr double kMin = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (seconds <= kMin) return std::numeric_limits<std::int64_t>::min();
  // The largest int64 has no exact double, so kMax rounds up to 2^63, one past the range. Hence >=
  // and not >: a value equal to kMax must not reach the cast.
  if (seconds >= kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds);
}

void insert_recent_project(ReduceContext<Activity>& ctx, const RecentProject& project) {
  const auto& recent = ctx.state().recent_projects;
  auto patch = ctx.builder();
  if (recent.size() >= kRecentProjectsLimit) {
    // The oldest opening leaves; on a tie the first in map order. When that is the project
    // being opened, its new entry replaces it and nothing else leaves.
    const std::string* oldest_id = nullptr;
    // Has no meaning until oldest_id is set; the null test in the loop makes the first entry the
    // starting candidate.
    std::int64_t oldest_seconds = 0;
    for (const auto& [id, entry] : recent) {
      const std::int64_t seconds = whole_seconds(entry.last_opened_at);
      // The strict comparison keeps the earlier entry on a tie. Openings at 100.2 and 100.9 both
      // count as 100, so whichever the map yields first stays the candidate.
      if (oldest_id == nullptr || seconds < oldest_seconds) {
        oldest_id = &id;
        oldest_seconds = seconds;
      }
    }
    // The pointer is set here, since a list at the limit has at least one entry for the loop to
    // visit. It points at a key of the stored map, which stays unchanged while the patch is built.
    if (*oldest_id != project.id) patch.remove_recent_project(*oldest_id);
  }
  patch.insert_recent_project(project.id, project);
  ctx.push(patch);
}

void update_latest_sources(ReduceContext<Activity>& ctx, const std::string& project_id) {
  // Activity holds no projects, so the project comes from the root as it was before the command.
  const Project* project = tavmir::lookup(ctx.root().projects, project_id);
  // An unknown project is logged and leaves the stored configs as they were; throwing here would
  // discard the command's other patches as well.
  if (project == nullptr) {
    tavmir_log::error(kActivityTarget, "Project not found in root for latest project sources configs update");
    return;
  }
  // Holds the kind and preferred affinities of each source, without its id, in the order that
  // ordered_project_sources gives. A project without sources therefore sets an empty list in place
  // of the former one.
  std::vector<LatestProjectSourceConfig> configs;
  for (const ProjectSource* source : tavmir_store_core::sequence::ordered_project_sources(project->sources)) {
    configs.push_back(LatestProjectSourceConfig{source->kind, source->preferred_source_affinities});
  }
  auto patch = ctx.builder();
  patch.set_latest_project_sources_configs(std::move(configs));
  ctx.push(patch);
}

// Each arm reads the command through command_as, which is null for other kinds, so a command of a
// kind not listed here passes without a patch.
void reduce(ReduceContext<Activity>& ctx) {
  const GenericCommand& command = ctx.command();
  if (const auto* update = ctx.command_as<CommandKind::AppActivityLatestProjectSourcesConfigsUpdate>()) {
    update_latest_sources(ctx, update->latest_project_id);
  } else if (ctx.command_as<CommandKind::AppWizardDialogGetStartedClicked>() != nullptr) {
    auto patch = ctx.builder();
    patch.set_has_clicked_get_started(true);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::AppWizardDialogScreenSkip>() != nullptr) {
    auto patch = ctx.builder();
    patch.set_has_skipped_screen_recording_permissions(true);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::AppWizardDialogCameraSkip>() != nullptr) {
    auto patch = ctx.builder();
    patch.set_has_skipped_camera_permissions(true);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::AppWizardDialogMicrophoneSkip>() != nullptr) {
    auto patch = ctx.builder();
    patch.set_has_skipped_microphone_permissions(true);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::AppWizardDialogAccessibilitySkip>() != nullptr) {
    auto patch = ctx.builder();
    patch.set_has_skipped_accessibility_permissions(true);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::AppWizardDialogSkipsReset>() != nullptr) {
    // One patch clears the four skip marks together and leaves has_clicked_get_started alone, so
    // that step stays done.
    auto patch = ctx.builder();
    patch.set_has_skipped_screen_recording_permissions(false);
    patch.set_has_skipped_camera_permissions(false);
    patch.set_has_skipped_microphone_permissions(false);
    patch.set_has_skipped_accessibility_permissions(false);
    ctx.push(patch);
  } else if (const auto* insert = ctx.command_as<CommandKind::AppActivityRecentProjectsInsert>()) {
    insert_recent_project(ctx, insert->project);
  } else if (ctx.command_as<CommandKind::ProjectDelete>() != nullptr) {
    const std::string& id = app::required_project_id(command);
    // A project that has already dropped out of the recent list needs no patch when it is deleted.
    if (tavmir::lookup(ctx.state().recent_projects, id) == nullptr) return;
    auto patch = ctx.builder();
    patch.remove_recent_project(id);
    ctx.push(patch);
  } else if (const auto* rename = ctx.command_as<CommandKind::ProjectNameUpdate>()) {
    const std::string& id = app::required_project_id(command);
    const RecentProject* entry = tavmir::lookup(ctx.state().recent_projects, id);
    // Renaming does not add a project to the list; it changes an entry that is already there.
    if (entry == nullptr) return;
    // The stored entry is const and the patch takes a whole entry, so a copy is changed. It keeps
    // last_opened_at, so a rename does not alter which project is evicted next.
    RecentProject renamed = *entry;
    renamed.name = rename->name;
    auto patch = ctx.builder();
    patch.insert_recent_project(id, std::move(renamed));
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::app::activity
