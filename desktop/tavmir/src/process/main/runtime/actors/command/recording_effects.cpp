#include "process/main/runtime/actors/command/recording_effects.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/dialogs.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/actors/command/source_effects.hpp"
#include "process/main/runtime/actors/local_capture/actor.hpp"
#include "process/main/runtime/actors/notification.hpp"
#include "process/main/runtime/actors/recording/start_gate.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/store/environment.hpp"
#include "util/wait.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

namespace {

using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;
using tavmir_store::SourceKind;
namespace selectors = process::main::runtime::selectors::source;
namespace wait = tavmir::util::wait;

constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kOpenWait = std::chrono::seconds(2);
constexpr auto kCloseWait = std::chrono::seconds(3);

const wait::WaitClock& clock_of(const RecorderWaits& waits) {
  return waits.clock != nullptr ? *waits.clock : wait::steady_clock();
}

std::string new_uuid() {
  static tavmir_store::store::UuidV4Generator ids;
  return ids.new_id();
}

bool is_screen(const SourceKind& kind) { return std::holds_alternative<SourceKind::Screen>(kind.value); }

std::string lossy(const std::filesystem::path& path) { return tavmir::utf8::to_lossy(path.native()); }

struct StartInputs {
  std::vector<selectors::RecordingSource> sources;
  std::string project_id;
  std::string scene_id;
  tavmir_store::VideoEncoderKind encoder{};
  bool preserve_original_cursor = false;
};

bool is_recording(const tavmir_store::RecorderStatus& status) {
  return std::holds_alternative<tavmir_store::RecorderStatus::Recording>(status.value) ||
         std::holds_alternative<tavmir_store::RecorderStatus::Paused>(status.value);
}

// "no microphone is connected", "no camera and no microphone are connected": each kind once.
std::string missing_words(const std::vector<selectors::MissingSource>& missing) {
  std::vector<std::string> kinds;
  for (const auto& source : missing) {
    const std::string kind = std::holds_alternative<SourceKind::Camera>(source.kind.value)       ? "camera"
                             : std::holds_alternative<SourceKind::Microphone>(source.kind.value) ? "microphone"
                                                                                                 : "screen";
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  std::string words;
  for (std::size_t i = 0; i < kinds.size(); ++i) words += (i == 0 ? "no " : " and no ") + kinds[i];
  return words + (kinds.size() == 1 ? " is connected" : " are connected");
}

}  // namespace

tavmir_async::Task<void> request_recorder_countdown_start(recording::RecordingActorHandle recording) {
  co_await recording.start_countdown();
}

tavmir_async::Task<void> start_recording(tavmir_store::manager::StoreManager store,
                                         recording::RecordingActorHandle recording,
                                         project::ProjectActorHandle projects, CommandActorHandle commands,
                                         RecorderWaits waits) {
  // One start makes one take: a second one while this is on its way is refused here, and
  // this one gives the gate back when it fails before the recording actor has it.
  const auto& gate = recording.start_gate();
  auto claim = recording::claim_start(gate);
  if (!claim) {
    throw tavmir::Error(gate->records() ? "Requested to start recording while a recording is in progress"
                                        : "Requested to start recording while another start is on its way");
  }

  wait::Condition<StartInputs> ready = [](const tavmir_store::store::Store& state) -> std::optional<StartInputs> {
    // A recording runs: this start is not one to wait for, it would record after its stop.
    if (is_recording(state.root.recorder.status)) {
      throw tavmir::Error("Requested to start recording while a recording is in progress");
    }
    // The target first: what it lacks, no wait for the recorder brings. Only a binding that
    // may still come is waited for, while the recorder gets ready.
    const bool is_ready = std::holds_alternative<tavmir_store::RecorderStatus::Ready>(state.root.recorder.status.value);
    auto selection = selectors::select_recordable_target(state);
    if (auto* error = std::get_if<selectors::RecordingTargetError>(&selection);
        error && (is_ready || !error->unbinded_source())) {
      throw error->error();
    }
    // A source the machine does not have is left out; a target of none of them records nothing.
    if (auto* recordable = std::get_if<selectors::RecordableTarget>(&selection);
        recordable != nullptr && recordable->sources.empty() && !recordable->missing.empty()) {
      throw tavmir::Error("None of the recorder's sources can be recorded: " + missing_words(recordable->missing));
    }
    const auto& target = *state.root.recorder.active_target;
    // The take is made in the target scene: one that is gone would hold none of its media.
    if (!state.root.projects.at(target.project_id).scenes.contains(target.scene_id)) {
      throw tavmir::Error("Requested to start recording with an invalid scene target");
    }
    auto* recordable = std::get_if<selectors::RecordableTarget>(&selection);
    auto* sources = recordable != nullptr ? &recordable->sources : nullptr;
    // One file per detected source: a second target source on the same device would leave a
    // media record that never gets a file, so it is refused before anything exists.
    if (sources != nullptr) {
      std::set<std::string> devices;
      for (const auto& source : *sources) {
        if (!devices.insert(source.source).second) {
          throw tavmir::Error("Requested to start recording with two target sources bound to the source '" +
                              source.source + "'");
        }
      }
    }
    if (!is_ready) {
      // A dead service is not waited for: no new one comes before the previews ask again.
      if (auto dead = local_capture::dead_service_error(state)) throw tavmir::Error("Can't start recording: " + *dead);
      return std::nullopt;
    }
    StartInputs inputs;
    inputs.sources = std::move(*sources);
    inputs.project_id = target.project_id;
    inputs.scene_id = target.scene_id;
    inputs.encoder = state.root.settings.preferred_video_encoder;
    inputs.preserve_original_cursor = state.root.settings.preserve_original_cursor;
    return inputs;
  };
  auto waiting = wait::wait_for_condition(store, kStartWait, std::move(ready), clock_of(waits));
  StartInputs inputs = co_await std::move(waiting);

  // Held until the recording actor has the start: a close or delete marks its project
  // under the table's write lock and then finds this take in the store (its commands went
  // out first), or this start finds the mark.
  auto table = co_await projects.projects()->read();
  const auto found = table->find(inputs.project_id);
  if (found == table->end()) throw tavmir::Error("Project not found");
  if (found->second.closing) throw tavmir::Error("Requested to start recording into a project that is closing");
  const std::filesystem::path medias_dir = found->second.medias_dir;

  const std::string video_extension =
      inputs.encoder == tavmir_store::VideoEncoderKind::Hardware ? ".mov" : ".mp4";
  std::vector<tavmir_store::SourceSpec> sources;
  tavmir::service::LocalCaptureRecordingOptions options;
  options.context.project_id = inputs.project_id;
  options.context.scene_id = inputs.scene_id;
  options.preferred_video_encoder = inputs.encoder;
  std::vector<tavmir_store::Media> medias;
  for (const auto& source : inputs.sources) {
    const std::string media_id = new_uuid();
    const bool microphone = std::holds_alternative<SourceKind::Microphone>(source.kind.value);
    const auto path = medias_dir / (media_id + (microphone ? ".wav" : video_extension));
    tavmir_store::Media media;
    media.id = media_id;
    media.kind = microphone ? tavmir_store::MediaKind::Audio : tavmir_store::MediaKind::Video;
    media.status = tavmir_store::MediaStatus::Recording{};
    media.source = source.source;
    media.project_source = source.project_source;
    media.location = lossy(path);
    options.destination_ids[source.source] = media_id;
    options.destination_paths[media_id] = path;
    if (is_screen(source.kind)) {
      const auto cursor = medias_dir / (media_id + ".cursor");
      media.hidden_cursor = !inputs.preserve_original_cursor;
      media.cursor_tracking_location = lossy(cursor);
      options.destination_cursor_tracking_paths[media_id] = cursor;
    }
    medias.push_back(std::move(media));
    sources.push_back(tavmir_store::SourceSpec{source.source, source.configuration});
  }

  tavmir_store::Take take;
  take.id = new_uuid();
  for (const auto& media : medias) {
    tavmir_store::Clip clip;
    clip.id = new_uuid();
    clip.media = media.id;
    clip.source = media.project_source;
    take.clips.emplace(clip.id, std::move(clip));
  }
  take.started_at = unix_seconds_now("The system clock is set before 1970");
  options.context.take_id = take.id;
  // A stop came while this waited: no take for it. (One that comes from here on reaches
  // the recording actor after this start.)
  if (gate->stopped(claim->id())) throw tavmir::Error("The recording was stopped before it started");

  {
    // The take in its scene, the active take and the target, in one step (the store's
    // take.create): a change of the target since the look above does not outlast it.
    auto command = follow_up(CommandKind::TakeCreate{std::move(take), std::move(medias)},
                             tavmir_store::Scope::Scene{tavmir_store::SceneScope{inputs.project_id, inputs.scene_id}});
    co_await commands.send(std::move(command));
  }
  co_await recording.start_recording(std::move(sources), std::move(options));
  claim->hand_over();
}

namespace {

// The refusals that no notification tells: another start's (one on its way, or its recording
// running), and the user's own stop.
bool told_by_itself(const std::string& failure) {
  return failure == "Requested to start recording while another start is on its way" ||
         failure == "Requested to start recording while a recording is in progress" ||
         failure == "The recording was stopped before it started";
}

}  // namespace

tavmir_async::Task<void> start_recording_told(tavmir_store::manager::StoreManager store,
                                              recording::RecordingActorHandle recording,
                                              project::ProjectActorHandle projects, CommandActorHandle commands,
                                              RecorderWaits waits) {
  std::optional<tavmir::Error> failed;
  try {
    auto starting = start_recording(store, std::move(recording), std::move(projects), commands, waits);
    co_await std::move(starting);
  } catch (const std::exception&) {
    failed = tavmir::Error::from_current();
  }
  if (!failed) co_return;
  const std::string failure(failed->text());
  if (!told_by_itself(failure)) {
    std::string why = failure;
    if (failure == "Unable to wait for condition, timed out") {
      const auto view = store.view();
      auto words = [](const tavmir_store::store::Store& state) {
        return recording::not_ready_words(state, kStartWait);
      };
      why = co_await view.read_with(words);
    }
    co_await notification::tell_user(commands, std::string(kStartRefusedTitle), std::move(why),
                                     tavmir_store::NotificationKind::Failure, kLogTarget,
                                     "Failed to tell that the recording did not start");
  }
  throw *failed;
}

tavmir_async::Task<void> request_recorder_open(CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                                               window::WindowActorHandle window,
                                               recording::RecordingActorHandle recording, bool start_countdown,
                                               tavmir_store::RecorderTarget target, RecorderWaits waits) {
  // A take being recorded keeps the target (its sources are the ones being captured): an
  // opening for another one is refused, one for the same target goes on as always.
  auto moved_while_recording = [&target](const tavmir_store::store::Store& state) {
    const auto& recorder = state.root.recorder;
    return recorder.active_take.has_value() && recorder.active_target != target;
  };
  {
    const auto view = store.view();
    if (co_await view.read_with(moved_while_recording)) {
      throw tavmir::Error("Requested to open the recorder for another target while a take is being recorded");
    }
  }
  {
    auto command = follow_up(CommandKind::RecorderActiveTargetUpdate{target});
    co_await commands.send(std::move(command));
  }

  auto floating_of = [target](const tavmir_store::store::Store& state) {
    auto project = state.root.projects.find(target.project_id);
    if (project == state.root.projects.end()) return false;
    for (const auto& id : target.sources) {
      auto source = project->second.sources.find(id);
      if (source != project->second.sources.end() && is_screen(source->second.kind)) return true;
    }
    return false;
  };
  const auto view = store.view();
  const bool floating = co_await view.read_with(floating_of);

  (void)co_await window.open_recorder_window(floating);

  // An unbound source may still be bound by the automatic bindings: only that is waited out.
  // One that the machine does not have is left out (the recording actor tells the user).
  wait::Condition<std::vector<selectors::RecordingSource>> bound =
      [](const tavmir_store::store::Store& state) -> std::optional<std::vector<selectors::RecordingSource>> {
    auto selection = selectors::select_recordable_target(state);
    if (auto* error = std::get_if<selectors::RecordingTargetError>(&selection)) {
      if (error->unbinded_source()) return std::nullopt;
      throw error->error();
    }
    return std::move(std::get<selectors::RecordableTarget>(selection).sources);
  };
  auto waiting = wait::wait_for_condition(store, kOpenWait, std::move(bound), clock_of(waits));
  auto selected = co_await std::move(waiting);

  // Each capture source once: a session that names one twice cannot run it (the start then
  // refuses such a target).
  CommandKind::RequestSourcesPrepare prepare;
  std::set<std::string> named;
  for (auto& source : selected) {
    if (!named.insert(source.source).second) continue;
    prepare.sources.push_back(tavmir_store::SourceSpec{std::move(source.source), std::move(source.configuration)});
  }
  {
    auto command = follow_up(std::move(prepare));
    co_await commands.send(std::move(command));
  }
  if (start_countdown) co_await recording.start_countdown();
}

tavmir_async::Task<void> request_recorder_stop_recording(CommandActorHandle commands,
                                                         tavmir_store::manager::StoreManager store,
                                                         recording::RecordingActorHandle recording,
                                                         bool close_recorder, bool show_preview,
                                                         RecorderWaits waits) {
  // A start on its way (one that does not record yet) is ended: the effect makes no take
  // for it, or the recording actor has it refused and its take ended, whichever it reached.
  if (recording.start_gate()->stop_start()) {
    tavmir_log::info(kLogTarget, "Stopping a recording that has not started yet");
    co_await recording.stop_recording();
    if (!close_recorder) co_return;
    wait::Condition<bool> ended = [](const tavmir_store::store::Store& state) -> std::optional<bool> {
      const auto& recorder = state.root.recorder;
      if (is_recording(recorder.status) || recorder.active_take) return std::nullopt;
      return true;
    };
    auto ending = wait::wait_for_condition(store, kCloseWait, std::move(ended), clock_of(waits));
    co_await std::move(ending);
    auto command = follow_up(CommandKind::RequestRecorderClose{true});
    co_await commands.send(std::move(command));
    co_return;
  }
  // The take ends where it is, not where the target points now: the target may have been
  // moved before the take became the active one.
  auto active_of =
      [](const tavmir_store::store::Store& state) -> std::variant<std::vector<tavmir_store::TakeScope>, std::string> {
    const auto& recorder = state.root.recorder;
    if (!recorder.active_target) return std::string("Requested to stop recording without an active target");
    if (!recorder.active_take) return std::string("Requested to stop recording without an active take");
    return tavmir_store::active_takes(state.root);
  };
  const auto view = store.view();
  auto read = co_await view.read_with(active_of);
  if (auto* error = std::get_if<std::string>(&read)) throw tavmir::Error(*error);
  const auto takes = std::get<std::vector<tavmir_store::TakeScope>>(std::move(read));

  co_await recording.stop_recording();
  {
    auto command = follow_up(CommandKind::RecorderActiveTakeUpdate{std::nullopt});
    co_await commands.send(std::move(command));
  }
  const double ended_at = unix_seconds_now("The system clock is set before 1970");
  // One take, unless another project was given one of the same id: none is left open.
  for (const auto& take : takes) {
    auto command = follow_up(CommandKind::TakeEndedAtUpdate{ended_at}, tavmir_store::Scope::Take{take});
    co_await commands.send(std::move(command));
  }
  if (show_preview && !takes.empty()) {
    const auto& take = takes.front();
    tavmir_store::TakePreviewDialog dialog{take.scene_id, take.take_id, std::nullopt};
    auto command = follow_up(CommandKind::ProjectTakePreviewDialogOpen{std::move(dialog)},
                             tavmir_store::Scope::Project{tavmir_store::ProjectScope{take.project_id}});
    co_await commands.send(std::move(command));
  }
  if (!close_recorder) co_return;
  wait::Condition<bool> stopped = [](const tavmir_store::store::Store& state) -> std::optional<bool> {
    if (is_recording(state.root.recorder.status)) return std::nullopt;
    return true;
  };
  auto waiting = wait::wait_for_condition(store, kCloseWait, std::move(stopped), clock_of(waits));
  co_await std::move(waiting);
  {
    auto command = follow_up(CommandKind::RequestRecorderClose{true});
    co_await commands.send(std::move(command));
  }
}

tavmir_async::Task<void> finish_recording_before_exit(CommandActorHandle commands,
                                                      tavmir_store::manager::StoreManager store,
                                                      std::optional<recording::RecordingActorHandle> recording,
                                                      tavmir_async::Duration limit, RecorderWaits waits) {
  struct Running {
    bool busy = false;
    bool stoppable = false;
  };
  auto running_of = [](const tavmir_store::store::Store& state) {
    const auto& recorder = state.root.recorder;
    const bool busy = is_recording(recorder.status);
    return Running{busy, busy && recorder.active_target && recorder.active_take};
  };
  const auto view = store.view();
  const Running running = co_await view.read_with(running_of);
  if (!running.busy) co_return;
  // Without an active take a stop is on its way already (a second quit): its files are
  // waited for all the same.
  if (running.stoppable && recording) {
    tavmir_log::info(kLogTarget, "Stopping the recording before quitting");
    std::optional<tavmir::Error> failed;
    try {
      auto stopping = request_recorder_stop_recording(commands, store, *recording, false, false, waits);
      co_await std::move(stopping);
    } catch (const std::exception&) {
      failed = tavmir::Error::from_current();
    }
    if (failed) tavmir_log::error(kLogTarget, "Failed to stop the recording before quitting: {:#}", *failed);
  }
  wait::Condition<bool> finished = [](const tavmir_store::store::Store& state) -> std::optional<bool> {
    for (const auto& [id, project] : state.root.projects) {
      for (const auto& [media_id, media] : project.medias) {
        if (std::holds_alternative<tavmir_store::MediaStatus::Recording>(media.status.value)) return std::nullopt;
      }
    }
    return true;
  };
  auto waiting = wait::wait_for_condition(store, limit, std::move(finished), clock_of(waits));
  bool timed_out = false;
  try {
    co_await std::move(waiting);
  } catch (const std::exception&) {
    timed_out = true;
  }
  if (timed_out) tavmir_log::warn(kLogTarget, "The recording's files were not finished before quitting");
}

namespace {

tavmir_async::Task<bool> ask_with_box(std::shared_ptr<const dialog::Dialogs> dialogs, ConfirmDialog question) {
  dialog::MessageDialog box{std::move(question.title), std::move(question.text), true,
                            dialog::MessageDialogLevel::Warning, dialog::DialogButtons::OkCancel};
  const auto choice = co_await dialogs->show_message_dialog(std::move(box));
  co_return choice.kind == dialog::MessageDialogChoice::Kind::Ok;
}

}  // namespace

Confirm confirm_with_box(std::shared_ptr<const dialog::Dialogs> dialogs) {
  if (!dialogs) return {};
  return std::bind_front(ask_with_box, std::move(dialogs));
}

tavmir_async::Task<void> request_recorder_close(CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                                                window::WindowActorHandle window, Confirm confirm,
                                                bool focus_window) {
  // Only a take that a stop can end is asked about: once the stop has cleared the active
  // take, the service finishes its files whether the recorder is open or not.
  auto recording_of_state = [](const tavmir_store::store::Store& state) {
    const auto& recorder = state.root.recorder;
    return is_recording(recorder.status) && recorder.active_target && recorder.active_take;
  };
  const auto view = store.view();
  const bool recording = co_await view.read_with(recording_of_state);
  if (recording) {
    if (!confirm) throw tavmir::Error("The message dialog is not available yet");
    ConfirmDialog dialog{"Recording in progress", "Closing the recorder will stop the recording. Do you want to proceed?"};
    const bool ok = co_await confirm(std::move(dialog));
    if (ok) {
      auto command = follow_up(CommandKind::RequestRecorderStopRecording{true, true});
      co_await commands.send(std::move(command));
    }
  } else {
    co_await window.close_recorder_windows();
    if (focus_window) co_await window.activate_main_window();
  }
  {
    auto command = follow_up(CommandKind::RequestRecorderCountdownCancel{});
    co_await commands.send(std::move(command));
  }
}

tavmir_async::Task<void> send_recording_request(recording::RecordingActorHandle recording,
                                                recording::RecordingRequest request) {
  co_await recording.send(std::move(request));
}

tavmir_async::Task<void> request_capture_restart(local_capture::LocalCaptureActorHandle local_capture) {
  co_await local_capture.restart();
}

namespace {

using RecordingRequest = recording::RecordingRequest;

// Whether the actor is there; without it the effect fails as not available yet.
bool needs(bool present, std::string_view actor) {
  if (!present) spawn_effect(fail_with(not_available_text(actor)));
  return present;
}

void send_simple(const CommandActorContext& context, RecordingRequest request) {
  if (needs(context.recording.has_value(), "recording")) {
    spawn_effect(send_recording_request(recording_of(context), std::move(request)));
  }
}

}  // namespace

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestCaptureRestart&) {
  if (needs(context.local_capture.has_value(), "local capture")) {
    spawn_effect(request_capture_restart(*context.local_capture));
  }
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderCountdownSkip&) {
  send_simple(context, RecordingRequest{RecordingRequest::SkipCountdown{}});
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderCountdownCancel&) {
  send_simple(context, RecordingRequest{RecordingRequest::CancelCountdown{}});
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderPauseRecording&) {
  send_simple(context, RecordingRequest{RecordingRequest::PauseRecording{}});
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderResumeRecording&) {
  send_simple(context, RecordingRequest{RecordingRequest::ResumeRecording{}});
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderCountdownStart&) {
  if (needs(context.recording.has_value(), "recording")) {
    spawn_effect(request_recorder_countdown_start(recording_of(context)));
  }
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderStartRecording&) {
  if (needs(context.recording.has_value(), "recording") && needs(context.project.has_value(), "project")) {
    spawn_effect(start_recording_told(context.store, recording_of(context), *context.project, context.self));
  }
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderOpen& request) {
  if (needs(context.window.has_value(), "window") && needs(context.recording.has_value(), "recording")) {
    spawn_effect(request_recorder_open(context.self, context.store, *context.window, recording_of(context),
                                       request.start_countdown.value_or(false), request.target));
  }
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderStopRecording& request) {
  if (needs(context.recording.has_value(), "recording")) {
    spawn_effect(request_recorder_stop_recording(context.self, context.store, recording_of(context),
                                                 request.close_recorder.value_or(false),
                                                 request.show_preview.value_or(false)));
  }
}

void start_recording_effect(const CommandActorContext& context, const GenericCommand&,
                            const CommandKind::RequestRecorderClose& request) {
  if (needs(context.window.has_value(), "window")) {
    // Without the message boxes a close during a recording fails and the recording goes on.
    spawn_effect(request_recorder_close(context.self, context.store, *context.window, confirm_with_box(context.dialogs),
                                        request.focus_window.value_or(false)));
  }
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
