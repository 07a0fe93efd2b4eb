#pragma once

// The recorder's effects: opening it for a target, the countdown, starting, pausing,
// resuming and stopping a recording, closing the recorder and restarting a crashed capture
// session. None writes the store: state changes go back through the command queue.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/local_capture/handle.hpp"
#include "process/main/runtime/actors/recording/handle.hpp"
#include "process/main/runtime/actors/recording/start.hpp"
#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::util::wait {
class WaitClock;
}

namespace tavmir::process::main::runtime::actors::command::effects {

// Where the store waits of the recorder effects get their time; tests pass their own.
struct RecorderWaits {
  const tavmir::util::wait::WaitClock* clock = nullptr;  // none: the steady clock
};

tavmir_async::Task<void> request_recorder_countdown_start(recording::RecordingActorHandle recording);

// Waits up to 5 s for a ready recorder, creates the take with one media and clip per target
// source, makes it the active take and asks the recording actor to record into the files.
// A target source that the machine does not have (selectors::select_recordable_target) is
// left out. Refused before anything is created: a start while another is on its way (the
// recording actor's start gate) or while a recording runs, a target scene that is not there,
// two target sources bound to one detected source, and a target of none that can be recorded.
tavmir_async::Task<void> start_recording(tavmir_store::manager::StoreManager store,
                                         recording::RecordingActorHandle recording,
                                         project::ProjectActorHandle projects, CommandActorHandle commands,
                                         RecorderWaits waits = {});

// The start of "request.recorder.start_recording": a start that cannot begin is told in a
// notification (kStartRefusedTitle, recording/start.hpp) saying why (a recorder not ready in
// time with the errors of its sources' capture), then fails as start_recording does. A start
// refused for another one (on its way, or recording) and one that the user stopped are not
// told.
using recording::kStartRefusedTitle;
tavmir_async::Task<void> start_recording_told(tavmir_store::manager::StoreManager store,
                                              recording::RecordingActorHandle recording,
                                              project::ProjectActorHandle projects, CommandActorHandle commands,
                                              RecorderWaits waits = {});

tavmir_async::Task<void> request_recorder_open(CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                                               window::WindowActorHandle window,
                                               recording::RecordingActorHandle recording, bool start_countdown,
                                               tavmir_store::RecorderTarget target, RecorderWaits waits = {});

tavmir_async::Task<void> request_recorder_stop_recording(CommandActorHandle commands,
                                                         tavmir_store::manager::StoreManager store,
                                                         recording::RecordingActorHandle recording,
                                                         bool close_recorder, bool show_preview,
                                                         RecorderWaits waits = {});

// Before quitting: a running recording is stopped (as "request.recorder.stop_recording"
// without preview or close) and its files are waited for, at most `limit`, until no media of
// an open project is still `Recording`, so that the projects' close saves the take whole.
// Never fails: what is not finished by then is left to the recovery at the next open.
tavmir_async::Task<void> finish_recording_before_exit(CommandActorHandle commands,
                                                      tavmir_store::manager::StoreManager store,
                                                      std::optional<recording::RecordingActorHandle> recording,
                                                      tavmir_async::Duration limit, RecorderWaits waits = {});

// The confirmation asked before closing a running recording: true for OK. A dismissed
// dialog is a Cancel.
struct ConfirmDialog {
  std::string title;
  std::string text;
};
using Confirm = std::function<tavmir_async::Task<bool>(ConfirmDialog)>;
// The question as a system-modal warning box with OK and Cancel, where only OK goes on;
// empty without the message boxes.
Confirm confirm_with_box(std::shared_ptr<const dialog::Dialogs> dialogs);

// Without `confirm` (no dialog service yet) a close during a recording fails and the
// recording goes on.
tavmir_async::Task<void> request_recorder_close(CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                                                window::WindowActorHandle window, Confirm confirm, bool focus_window);

// The one-request family: skip, cancel, pause, resume.
tavmir_async::Task<void> send_recording_request(recording::RecordingActorHandle recording,
                                                recording::RecordingRequest request);
tavmir_async::Task<void> request_capture_restart(local_capture::LocalCaptureActorHandle local_capture);

// The recorder's requests and the capture's restart; each fails as not available yet
// without the actors it needs.
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestCaptureRestart&);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderCountdownSkip&);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderCountdownCancel&);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderPauseRecording&);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderResumeRecording&);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderCountdownStart&);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderStartRecording&);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderOpen& request);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderStopRecording& request);
void start_recording_effect(const CommandActorContext& context, const GenericCommand& command,
                            const CommandKind::RequestRecorderClose& request);

}  // namespace tavmir::process::main::runtime::actors::command::effects
