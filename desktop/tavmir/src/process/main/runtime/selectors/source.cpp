/*
 * Turns the recorder's active target into the sources to record, or into the first reason why that
 * cannot be done. Each project source id of the target is looked up in its project, and its bound
 * id among the detected sources. `select_recording_target` fails on any id that does not resolve,
 * while `select_recordable_target` can set a source aside as missing when no device of its kind is
 * connected. The state is only read.
 */
#include "process/main/runtime/selectors/source.hpp"

namespace tavmir::process::main::runtime::selectors::source {

namespace {

RecordingTargetError other(std::string message) {
  return RecordingTargetError{RecordingTargetError::Kind::Other, std::move(message)};
}

}  // namespace

Selection select_recording_target(const tavmir_store::store::Store& state) {
  const auto& root = state.root;
  const auto& target = root.recorder.active_target;
  if (!target) return other("Requested to start recording without an active target");
  auto project = root.projects.find(target->project_id);
  if (project == root.projects.end()) return other("Requested to start recording with an invalid project target");
  // Keeps the order of the target; a target without sources gives an empty list, not an error.
  std::vector<RecordingSource> out;
  out.reserve(target->sources.size());
  for (const auto& id : target->sources) {
    auto project_source = project->second.sources.find(id);
    if (project_source == project->second.sources.end()) {
      return other("Requested to start recording with an invalid source target");
    }
    const auto& bound = project_source->second.binded_source;
    if (!bound) return RecordingTargetError::unbinded();
    auto detected = root.app.sources.find(*bound);
    if (detected == root.app.sources.end()) return other("Requested to start recording with an invalid source target");
    out.push_back(RecordingSource{*bound, project_source->second.preferred_source_configuration, id,
                                  detected->second.kind});
  }
  return out;
}

bool lists_connected(const tavmir_store::store::Store& state, const tavmir_store::SourceKind& kind) {
  for (const auto& [id, source] : state.root.app.sources) {
    // Compares only which alternative the kind holds, so any connected device of the same sort
    // counts, whatever its details.
    if (source.status == tavmir_store::SourceStatus::Connected && source.kind.value.index() == kind.value.index()) {
      return true;
    }
  }
  return false;
}

RecordableSelection select_recordable_target(const tavmir_store::store::Store& state) {
  const auto& root = state.root;
  const auto& target = root.recorder.active_target;
  if (!target) return other("Requested to start recording without an active target");
  auto project = root.projects.find(target->project_id);
  if (project == root.projects.end()) return other("Requested to start recording with an invalid project target");
  // With nothing detected at all, no source counts as missing, and an unresolved one ends in an
  // error below.
  const bool listed = !root.app.sources.empty();
  RecordableTarget out;
  for (const auto& id : target->sources) {
    auto project_source = project->second.sources.find(id);
    if (project_source == project->second.sources.end()) {
      return other("Requested to start recording with an invalid source target");
    }
    const auto& bound = project_source->second.binded_source;
    const auto detected = bound ? root.app.sources.find(*bound) : root.app.sources.end();
    // Of two sources, one resolved and one of a kind without a connected device, the first goes to
    // `sources` and the second to `missing`. Were another device of that kind connected, the
    // second would fail the whole selection instead.
    if (detected == root.app.sources.end() && listed && !lists_connected(state, project_source->second.kind)) {
      out.missing.push_back(MissingSource{id, project_source->second.kind});
      continue;
    }
    if (!bound) return RecordingTargetError::unbinded();
    if (detected == root.app.sources.end()) return other("Requested to start recording with an invalid source target");
    out.sources.push_back(RecordingSource{*bound, project_source->second.preferred_source_configuration, id,
                                          detected->second.kind});
  }
  return out;
}

std::vector<RecordingSource> select_recording_target_or_throw(const tavmir_store::store::Store& state) {
  auto selection = select_recording_target(state);
  if (auto* error = std::get_if<RecordingTargetError>(&selection)) throw error->error();
  // Moved out of the local variant, which saves a copy of the list.
  return std::move(std::get<std::vector<RecordingSource>>(selection));
}

}  // namespace tavmir::process::main::runtime::selectors::source
