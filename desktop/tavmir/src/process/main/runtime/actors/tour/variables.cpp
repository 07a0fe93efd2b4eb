#include "process/main/runtime/actors/tour/variables.hpp"

#include "tavmir_base/map.hpp"
#include "tavmir_store/app.hpp"

namespace tavmir::process::main::runtime::actors::tour::variables {

namespace {

struct SceneFacts {
  bool some_script = false;
  bool some_takes = false;
  bool every_scene_takes = false;
  std::optional<double> newest_script_update;
};

SceneFacts scan(const tavmir_store::Project& project) {
  SceneFacts facts;
  facts.every_scene_takes = !project.scenes.empty();
  for (const auto& [id, scene] : project.scenes) {
    facts.some_script = facts.some_script || scene.script.has_value();
    facts.some_takes = facts.some_takes || !scene.takes.empty();
    facts.every_scene_takes = facts.every_scene_takes && !scene.takes.empty();
    if (scene.last_script_update &&
        (!facts.newest_script_update || *scene.last_script_update > *facts.newest_script_update)) {
      facts.newest_script_update = scene.last_script_update;
    }
  }
  return facts;
}

double seconds_since_epoch(std::chrono::system_clock::time_point wall) {
  const auto since = wall.time_since_epoch();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

TourVariables compute(const std::optional<TourVariables>& previous, const tavmir_store::Root& root, Now now) {
  if (!previous) return TourVariables{now.steady, {}};

  TourVariables next{previous->started_at, {}};
  for (const auto& [project_id, project] : root.projects) {
    const SceneFacts facts = scan(project);
    const bool record = project.active_tool == tavmir_store::ActiveProjectTool::Record;
    const bool edit = project.active_tool == tavmir_store::ActiveProjectTool::Edit;

    ProjectTourVariables vars;
    if (facts.newest_script_update) {
      const double wall = seconds_since_epoch(now.wall);
      const double newest = *facts.newest_script_update;
      if (newest < wall) vars.seconds_since_last_script_update = wall - newest;
    }
    if (const ProjectTourVariables* seen = tavmir::lookup(previous->projects, project_id)) {
      vars.first_seen_at = seen->first_seen_at;
      vars.has_used_record_tool = seen->has_used_record_tool || record;
      vars.has_used_edit_tool = seen->has_used_edit_tool || edit;
      vars.started_without_script = seen->started_without_script;
      vars.has_script = seen->has_script || facts.some_script;
      vars.started_without_takes = seen->started_without_takes;
      vars.has_takes_since_start = seen->has_takes_since_start || facts.some_takes;
      vars.all_scenes_have_takes = seen->all_scenes_have_takes || facts.every_scene_takes;
    } else {
      vars.first_seen_at = now.steady;
      vars.has_used_record_tool = record;
      vars.has_used_edit_tool = edit;
      vars.started_without_script = !facts.some_script;
      vars.has_script = facts.some_script;
      vars.started_without_takes = !facts.some_takes;
      vars.has_takes_since_start = false;
      vars.all_scenes_have_takes = facts.every_scene_takes;
    }
    next.projects.emplace(project_id, std::move(vars));
  }
  return next;
}

}  // namespace tavmir::process::main::runtime::actors::tour::variables
