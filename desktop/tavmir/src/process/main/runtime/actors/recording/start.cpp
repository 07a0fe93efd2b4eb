/*
 * Decides how one start of a recording moves from state to state and words the reason when it
 * cannot begin. Nothing is kept here between calls: the caller holds the current state, passes it
 * in with each event and stores the one it gets back.
 */
#include "process/main/runtime/actors/recording/start.hpp"

#include <vector>

#include "tavmir_store/store.hpp"

namespace tavmir::process::main::runtime::actors::recording {

std::string_view name_of(StartState state) {
  switch (state) {
    case StartState::Waiting: return "Waiting";
    case StartState::Sent: return "Sent";
    case StartState::Recording: return "Recording";
    case StartState::Refused: return "Refused";
    case StartState::Ended: return "Ended";
  }
  // Reached only by a value that is none of the enumerators. Without a default case, the compiler
  // can warn when a new state has no name here.
  return "?";
}

std::string_view name_of(StartEvent event) {
  switch (event) {
    case StartEvent::Sent: return "Sent";
    case StartEvent::Refused: return "Refused";
    case StartEvent::Records: return "Records";
    case StartEvent::NotRecording: return "NotRecording";
    case StartEvent::SessionEnded: return "SessionEnded";
    case StartEvent::ServiceCrashed: return "ServiceCrashed";
    case StartEvent::Superseded: return "Superseded";
  }
  return "?";
}

bool is_over(StartState state) { return state == StartState::Refused || state == StartState::Ended; }

// The outer switch picks the state, the inner one the event. Waiting with Sent gives Sent, then
// Records gives Recording, then SessionEnded gives Ended with no reason. The same SessionEnded
// straight after Sent gives Refused with kSessionEndedBeforeStart, because nothing was recorded
// yet.
StartStep next_step(StartState state, StartEvent event) {
  using S = StartState;
  using E = StartEvent;
  switch (state) {
    case S::Waiting:
      switch (event) {
        case E::Sent: return {S::Sent, {}};
        case E::Refused: return {S::Refused, {}};
        // The local capture actor handles one request at a time: before this start is sent,
        // a session's end or a crash is of the session that it replaced, or of an older one.
        case E::SessionEnded:
        case E::ServiceCrashed:
        case E::Records:
        case E::NotRecording: return {S::Waiting, {}};
        // The one event besides a refusal that ends a start still waiting; it carries no reason,
        // so one is supplied here.
        case E::Superseded: return {S::Refused, kUnanswered};
      }
      break;
    case S::Sent:
      switch (event) {
        case E::Sent:
        case E::NotRecording: return {S::Sent, {}};
        case E::Records: return {S::Recording, {}};
        case E::Refused: return {S::Refused, {}};
        case E::SessionEnded: return {S::Refused, kSessionEndedBeforeStart};
        case E::ServiceCrashed: return {S::Refused, kServiceGoneBeforeStart};
        case E::Superseded: return {S::Refused, kUnanswered};
      }
      break;
    case S::Recording:
      switch (event) {
        case E::NotRecording:
        case E::SessionEnded:
        case E::ServiceCrashed: return {S::Ended, {}};
        // A refusal of no source now is another start's; nothing supersedes a recording.
        case E::Sent:
        case E::Records:
        case E::Refused:
        case E::Superseded: return {S::Recording, {}};
      }
      break;
    case S::Refused:
    case S::Ended: break;
  }
  // The final states come here and stay unchanged, so a late or repeated event cannot revive a
  // finished start or give it a second reason.
  return {state, {}};
}

// Takes no lock itself and reads the store throughout, so the caller must keep it from changing
// during the call. With 5 s and two failing sources the text is "The recorder was not ready within
// 5 s (Screen 1: A; Screen 2: B)"; with no active target or no errors it ends after "5 s".
std::string not_ready_words(const tavmir_store::store::Store& state, std::chrono::seconds waited) {
  std::string words = "The recorder was not ready within " + std::to_string(waited.count()) + " s";
  std::vector<std::string> errors;
  const auto& root = state.root;
  if (root.recorder.active_target) {
    auto project = root.projects.find(root.recorder.active_target->project_id);
    for (const auto& id : root.recorder.active_target->sources) {
      // The project may be missing from the store; this check must come before the iterator is
      // dereferenced below.
      if (project == root.projects.end()) break;
      auto source = project->second.sources.find(id);
      if (source == project->second.sources.end() || !source->second.binded_source) continue;
      const std::string& bound = *source->second.binded_source;
      auto diagnostics = root.capture.diagnostics.find(bound);
      if (diagnostics == root.capture.diagnostics.end() || !diagnostics->second.error) continue;
      auto detected = root.app.sources.find(bound);
      // A source that is no longer detected has no name to show, so its bound id stands in.
      const std::string name = detected != root.app.sources.end() ? detected->second.name : bound;
      errors.push_back(name + ": " + *diagnostics->second.error);
    }
  }
  for (std::size_t i = 0; i < errors.size(); ++i) words += (i == 0 ? " (" : "; ") + errors[i];
  return words + (errors.empty() ? "" : ")");
}

}  // namespace tavmir::process::main::runtime::actors::recording
