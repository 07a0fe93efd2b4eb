#include "process/main/runtime/actors/recording/start.hpp"

namespace tavmir::process::main::runtime::actors::recording {

std::string_view name_of(StartState state) {
  switch (state) {
    case StartState::Waiting: return "Waiting";
    case StartState::Sent: return "Sent";
    case StartState::Recording: return "Recording";
    case StartState::Refused: return "Refused";
    case StartState::Ended: return "Ended";
  }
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
  return {state, {}};
}

}  // namespace tavmir::process::main::runtime::actors::recording
