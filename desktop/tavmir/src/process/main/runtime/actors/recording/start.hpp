#pragma once

// The life of one start of a recording in the recording actor, from its hand-over to the
// local capture actor until it ends, and every event that moves it. A start waits while the
// local capture actor makes a session for it (ending the previewing one, whose end is not
// this start's); once sent to its service it is answered with a recording, or refused, or
// its session or service ends under it. It ends one of two ways, each told on its take by
// the actor: refused (it never recorded: its media are errors with the reason, the take is
// no longer the active one, the recorder is free) or ended (its recording is over).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavmir_store::store {
struct Store;
}

namespace tavmir::process::main::runtime::actors::recording {

enum class StartState {
  Waiting,    // handed to the local capture actor, not yet sent to a service
  Sent,       // sent to its session's service, unanswered
  Recording,  // the service records it (or paused it)
  Refused,    // over without a recording
  Ended,      // its recording is over
};

enum class StartEvent {
  Sent,            // the local capture actor sent it to its service
  Refused,         // an error of no source: the service or the local capture actor refused it
  Records,         // a recording or paused status, or a report on its take's media
  NotRecording,    // a status of a service that records nothing (ready, initializing)
  SessionEnded,    // a status of no session
  ServiceCrashed,  // the service ended without being asked to
  Superseded,      // a later start went through the gate, this one unanswered past its limit
};

std::string_view name_of(StartState state);
std::string_view name_of(StartEvent event);

struct StartStep {
  StartState next;
  // Why a start refused by this step did not start, where the event does not carry it (a
  // refusal carries its own reason).
  std::optional<std::string_view> reason;
};

// What `event` does to a start in `state`. A final state stays as it is; an event that means
// nothing to the state leaves it (a status of the session that the start's replaced, a
// crash of an older service, a ready status before the answer).
StartStep next_step(StartState state, StartEvent event);

bool is_over(StartState state);

// The title of the notification that tells a start that cannot begin, with why.
inline constexpr std::string_view kStartRefusedTitle = "Recording did not start";

// Why a recorder that did not get ready within `waited` could not start: "The recorder was
// not ready within 5 s", with the errors of its target's sources in the capture diagnostics
// by their names ("(Screen 1: InitializationSourceTimeout)").
std::string not_ready_words(const tavmir_store::store::Store& state, std::chrono::seconds waited);

// The reasons of the refusals that no service words.
inline constexpr std::string_view kStoppedBeforeStart = "The recording was stopped before it started";
inline constexpr std::string_view kSessionEndedBeforeStart = "The recording service was ended before the recording started";
inline constexpr std::string_view kServiceGoneBeforeStart = "The recording service stopped before the recording started";
inline constexpr std::string_view kUnanswered = "The recording service did not answer the start";

}  // namespace tavmir::process::main::runtime::actors::recording
