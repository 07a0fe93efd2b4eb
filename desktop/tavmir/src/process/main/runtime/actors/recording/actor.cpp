#include "process/main/runtime/actors/recording/actor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/actors/notification.hpp"
#include "process/main/runtime/actors/recording/start.hpp"
#include "process/main/runtime/actors/recording/start_gate.hpp"
#include "process/main/runtime/actors/window/received.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "service/recording_errors.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/errors.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir::process::main::runtime::actors::recording {

namespace recording_detail {

// Whether the store holds the take that a recording writes.
bool holds_take(const tavmir_store::store::Store& state, const tavmir::service::LocalCaptureRecordingContext& context) {
  const auto project = state.root.projects.find(context.project_id);
  if (project == state.root.projects.end()) return false;
  const auto scene = project->second.scenes.find(context.scene_id);
  return scene != project->second.scenes.end() && scene->second.takes.contains(context.take_id);
}

namespace svc = tavmir::service;
namespace wait = tavmir::util::wait;
using local_capture::LocalCaptureEvent;
using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;

constexpr const char* kTarget = kRecordingLogTarget;
constexpr auto kReadyWait = std::chrono::seconds(3);
constexpr auto kTick = std::chrono::seconds(1);
constexpr int kTicks = 3;

std::string recording_error_of_current() {
  try {
    throw;
  } catch (const std::exception&) {
    return fmt::format("{:#}", tavmir::Error::from_current());
  } catch (...) {
    return "unknown error";
  }
}

// The one permit of the countdown guard, given back when its holder ends.
class CountdownPermit {
 public:
  static std::shared_ptr<CountdownPermit> try_take(const std::shared_ptr<std::atomic<bool>>& guard) {
    bool free = false;
    if (!guard->compare_exchange_strong(free, true)) return nullptr;
    return std::shared_ptr<CountdownPermit>(new CountdownPermit(guard));
  }
  ~CountdownPermit() { guard_->store(false); }
  CountdownPermit(const CountdownPermit&) = delete;
  CountdownPermit& operator=(const CountdownPermit&) = delete;

 private:
  explicit CountdownPermit(std::shared_ptr<std::atomic<bool>> guard) : guard_(std::move(guard)) {}
  std::shared_ptr<std::atomic<bool>> guard_;
};

tavmir_async::Task<void> send_follow_up(command::CommandActorHandle commands, CommandKind kind) {
  GenericCommand command = follow_up(std::move(kind));
  co_await commands.send(std::move(command));
}

// Sends; a failure is logged under `failure` and swallowed.
tavmir_async::Task<bool> send_logged(command::CommandActorHandle commands, CommandKind kind, const char* failure) {
  std::string error;
  try {
    co_await send_follow_up(std::move(commands), std::move(kind));
  } catch (...) {
    error = recording_error_of_current();
  }
  if (!error.empty()) tavmir_log::error(kTarget, "{}{}", failure, error);
  co_return error.empty();
}

CommandKind countdown_update(std::optional<std::int32_t> countdown) {
  return CommandKind::RecorderCountdownUpdate{countdown};
}

CommandKind stop_recording_command() {
  CommandKind::RequestRecorderStopRecording stop;
  stop.show_preview = true;
  stop.close_recorder = true;
  return stop;
}

const wait::WaitClock& clock_or_steady(const wait::WaitClock* clock) {
  return clock != nullptr ? *clock : wait::steady_clock();
}

tavmir_async::Task<void> run_countdown(tavmir_async::CancellationToken token, std::shared_ptr<CountdownPermit> permit,
                                       tavmir_store::manager::StoreManager store,
                                       sound_effect::SoundEffectActorHandle sound, command::CommandActorHandle commands,
                                       const wait::WaitClock* clock_ptr) {
  const auto& clock = clock_or_steady(clock_ptr);
  tavmir_log::info(kTarget, "Waiting for recorder to be ready...");
  wait::Condition<bool> ready = [](const tavmir_store::store::Store& state) -> std::optional<bool> {
    if (std::holds_alternative<tavmir_store::RecorderStatus::Ready>(state.root.recorder.status.value)) return true;
    return std::nullopt;
  };
  bool is_ready = true;
  try {
    co_await wait::wait_for_condition<bool>(store, kReadyWait, std::move(ready), clock);
  } catch (...) {
    is_ready = false;
  }
  if (!is_ready) {
    tavmir_log::error(kTarget, "Recorder not ready, cannot start countdown");
    // Its recording will not start: said to the user too.
    auto words = [](const tavmir_store::store::Store& state) { return not_ready_words(state, kReadyWait); };
    const auto view = store.view();
    std::string why = co_await view.read_with(words);
    co_await notification::tell_user(commands, std::string(kStartRefusedTitle), std::move(why),
                                     tavmir_store::NotificationKind::Failure, kTarget,
                                     "Failed to tell that the recording did not start");
    co_return;
  }
  bool cancelled = false;
  for (int i = 0; i < kTicks; ++i) {
    const int left = kTicks - i;
    if (token.is_cancelled()) {
      cancelled = true;
      break;
    }
    tavmir_log::info(kTarget, "Recording starting in {} seconds...", left);
    std::string beep_failure;
    try {
      co_await sound.play();
    } catch (...) {
      beep_failure = recording_error_of_current();
    }
    if (!beep_failure.empty()) tavmir_log::error(kTarget, "Failed to play countdown tick sound effect: {}", beep_failure);
    CommandKind tick = countdown_update(left);
    co_await send_logged(commands, std::move(tick), "Failed to send countdown update command: ");
    co_await clock.sleep(kTick);
  }
  if (token.is_cancelled()) cancelled = true;
  CommandKind cleared = countdown_update(std::nullopt);
  co_await send_logged(commands, std::move(cleared), "Failed to send countdown update command: ");
  if (cancelled) {
    tavmir_log::info(kTarget, "Countdown cancelled, skipping");
    co_return;
  }
  // Over before its start is sent: that start's own hand-over then finds no countdown to end.
  permit.reset();
  CommandKind start = CommandKind::RequestRecorderStartRecording{};
  co_await send_logged(commands, std::move(start), "Failed to send start recording command: ");
}

// The box asks about one take: it closes once `closed` is cancelled (that take has ended), and
// its Yes stops that take only, never one recorded since.
tavmir_async::Task<void> show_recording_error_dialog(std::optional<std::string> source, std::optional<std::string> why,
                                                     std::string take_id, tavmir_async::CancellationToken closed,
                                                     tavmir_store::manager::StoreManager store,
                                                     command::CommandActorHandle commands,
                                                     std::shared_ptr<const dialog::Dialogs> dialogs) {
  std::optional<std::string> name;
  if (source) {
    auto lookup = [id = *source](const tavmir_store::store::Store& state) -> std::optional<std::string> {
      auto found = state.root.app.sources.find(id);
      if (found == state.root.app.sources.end()) return std::nullopt;
      return found->second.name;
    };
    const auto view = store.view();
    name = co_await view.read_with(lookup);
  }
  dialog::MessageDialog box;
  box.title = "Tavmir recording error";
  box.text = recording_error_text(name, why);
  box.level = dialog::MessageDialogLevel::Error;
  box.buttons = dialog::DialogButtons::YesNo;
  box.system_modal = true;
  std::optional<dialog::MessageDialogChoice> answer;
  std::string failure;
  try {
    if (!dialogs) throw tavmir::Error("Native dialogs are not available yet");
    answer = co_await dialogs->show_closable_message_dialog(std::move(box), closed);
  } catch (...) {
    failure = recording_error_of_current();
  }
  if (!answer) {
    tavmir_log::error(kTarget, "Failed to show message dialog: {}", failure);
    co_return;
  }
  if (answer->kind != dialog::MessageDialogChoice::Kind::Yes) co_return;
  auto active_of = [](const tavmir_store::store::Store& state) { return state.root.recorder.active_take; };
  const auto view = store.view();
  const std::optional<std::string> active = co_await view.read_with(active_of);
  if (active != take_id) {
    tavmir_log::info(kTarget, "The take that the recording error asked about ({}) has ended: nothing to stop", take_id);
    co_return;
  }
  CommandKind stop = stop_recording_command();
  co_await send_logged(commands, std::move(stop), "Failed to send stop recording command: ");
}

tavmir_async::Task<void> start_recovery(std::optional<RecoveryTarget> target, recovery::RecoveryActorHandle recovery) {
  if (!target) {
    tavmir_log::error(kTarget, "Unable to start recovery process, no active target found");
    co_return;
  }
  for (const auto& media : target->media_ids) {
    std::string failure;
    try {
      co_await recovery.start_recovery(target->project_id, media);
    } catch (...) {
      failure = recording_error_of_current();
    }
    if (!failure.empty()) tavmir_log::error(kTarget, "Failed to start recovery for media {}: {}", media, failure);
  }
}

tavmir_async::Task<void> send_stop_recording(command::CommandActorHandle commands) {
  CommandKind stop = stop_recording_command();
  co_await send_logged(std::move(commands), std::move(stop), "Failed to send stop recording command: ");
}

// A medium's file that was not at its path when its recording ended: the service wrote it
// through its open descriptor, so it is whole wherever its folder went.
struct AwayFile {
  std::string media_id;
  // The service could not finish it: repaired from what it holds once it is found.
  bool failed = false;
  std::string failure;
};

// How often, and how long, the files of a take whose folder went are looked for again: a
// folder renamed back, a drive mounted again. Past that the medium is an error that the next
// open looks at again.
constexpr auto kLookAgainEvery = std::chrono::seconds(1);
constexpr auto kLookAgainFor = std::chrono::seconds(60);

std::string missing_file_text(const std::string& media_id) { return "No media file found for media: " + media_id; }

GenericCommand media_status(const std::string& project_id, const std::string& media_id, tavmir_store::MediaStatus status) {
  return follow_up(CommandKind::MediaStatusUpdate{std::move(status)},
                   tavmir_store::Scope::Media{tavmir_store::MediaScope{media_id, project_id}});
}

// What the project's folder was and what it is called, while the store holds it, and whether
// its close has begun (which saves the media as they are, for its next open to repair).
struct AwayLook {
  std::string name;
  std::string folder;
  std::map<std::string, std::string> locations;  // by media id
  bool closing = false;
};

std::optional<AwayLook> away_look(const tavmir_store::store::Store& state, const std::string& project_id,
                                  const std::vector<AwayFile>& files) {
  const tavmir_store::Project* project = tavmir_store::get_project(state.root, project_id);
  if (project == nullptr) return std::nullopt;
  AwayLook look{project->name, {}, {}, project->closing};
  for (const auto& file : files) {
    const tavmir_store::Media* media = tavmir_store::get_media(*project, file.media_id);
    if (media == nullptr || !media->location) continue;
    look.locations[file.media_id] = *media->location;
    // The bundle: the folder of its "medias" folder.
    if (look.folder.empty()) look.folder = std::filesystem::path(*media->location).parent_path().parent_path().string();
  }
  return look;
}

// Whether a file is at its path and opens for reading.
bool file_is_back(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

tavmir_async::Task<std::optional<std::string>> tell_folder_moved(command::CommandActorHandle commands,
                                                                 const AwayLook& look) {
  notification::NewNotification shown;
  shown.title = "Project folder moved during a recording";
  shown.description = "\"" + look.name + "\" was not at " + look.folder +
                      " when its take ended (moved, or its drive unmounted). Its recordings are kept once it is back "
                      "there, at the latest when the project is opened again.";
  shown.kind = tavmir_store::NotificationKind::Warning;
  shown.foreground = true;
  shown.closeable = true;
  std::optional<std::string> id;
  std::string failure;
  try {
    id = co_await notification::create_notification(commands, std::move(shown));
  } catch (...) {
    failure = recording_error_of_current();
  }
  if (!id) tavmir_log::error(kTarget, "Failed to tell that the project's folder moved: {}", failure);
  co_return id;
}

// Whether the store's updates since the last look took the project out of the store or put
// one of its id in (a close, an open): the open that a look began in is over then. So it is
// when updates were lost, as nothing tells what they did.
bool open_is_over(tavmir_store::manager::UpdateReceiver& updates, const std::string& project_id) {
  try {
    while (auto update = updates.try_recv()) {
      const auto* records = update->patch_records();
      if (records == nullptr) continue;
      for (const auto& record : *records) {
        const auto* root = std::get_if<tavmir_store::PatchKind::Root>(&record.patch->kind.value);
        if (root == nullptr) continue;
        const tavmir_store::RootPatch& change = *root->value;
        const auto& removed = change.projects_mremove;
        if (change.projects || change.projects_minsert.contains(project_id) ||
            std::find(removed.begin(), removed.end(), project_id) != removed.end()) {
          return true;
        }
      }
    }
  } catch (const tavmir_async::Lagged&) {
    return true;
  } catch (const tavmir_async::ChannelClosed&) {
    return true;
  }
  return false;
}

// Looks for the files again until each is back (then `Ready` with the length kept, or
// repaired when the service could not finish it) or kLookAgainFor has passed (then the
// error of a missing file); stops once the project is closing or gone, or once the open it
// began in is over (`updates`, taken before the first look: closed and opened again between
// two looks), leaving the media as they are, for the next open to repair. The user is told
// at the first look, unless the project has gone by then.
tavmir_async::Task<void> look_for_away_files(std::string project_id, std::vector<AwayFile> files,
                                             command::CommandActorHandle commands,
                                             tavmir_store::manager::StoreManager store,
                                             tavmir_store::manager::UpdateReceiver updates,
                                             recovery::RecoveryActorHandle recovery, const wait::WaitClock* clock_ptr) {
  const auto& clock = clock_or_steady(clock_ptr);
  const auto until = clock.now() + kLookAgainFor;
  std::optional<std::string> notice;
  for (bool first = true;; first = false) {
    auto read = [&project_id, &files](const tavmir_store::store::Store& state) {
      return away_look(state, project_id, files);
    };
    const auto view = store.view();
    std::optional<AwayLook> look = co_await view.read_with(read);
    if (look && first) notice = co_await tell_folder_moved(commands, *look);
    if (!look || look->closing) {
      tavmir_log::info(kTarget, "Project {} is closing: its media whose folder went are repaired at its next open",
                       project_id);
      co_return;
    }
    auto check = [locations = look->locations]() {
      std::set<std::string> back;
      for (const auto& [media_id, path] : locations) {
        if (file_is_back(path)) back.insert(media_id);
      }
      return back;
    };
    const std::set<std::string> back = co_await tavmir_async::spawn_blocking(std::move(check)).join();
    if (open_is_over(updates, project_id)) {
      tavmir_log::info(kTarget, "Project {} was closed and opened again: its media whose folder went are repaired by "
                       "that open", project_id);
      co_return;
    }
    for (const auto& file : files) {
      if (!back.contains(file.media_id)) continue;
      if (!file.failed) {
        tavmir_log::info(kTarget, "The file of media {} is back at {}", file.media_id, look->locations.at(file.media_id));
        GenericCommand ready = media_status(project_id, file.media_id, tavmir_store::MediaStatus::Ready{});
        co_await commands.send(std::move(ready));
        continue;
      }
      tavmir_log::error(kTarget, "The file of media {} is back, and could not be finished ({}): it is repaired from what "
                        "it holds", file.media_id, file.failure);
      std::string failure;
      try {
        co_await recovery.start_recovery(project_id, file.media_id);
      } catch (...) {
        failure = recording_error_of_current();
      }
      if (!failure.empty()) tavmir_log::error(kTarget, "Failed to start recovery for media {}: {}", file.media_id, failure);
    }
    // One the store no longer holds has no one to tell.
    std::erase_if(files, [&back, &look](const AwayFile& file) {
      return back.contains(file.media_id) || !look->locations.contains(file.media_id);
    });
    if (files.empty()) {
      if (notice) {
        notification::NotificationChanges changes;
        changes.title = "Project folder is back";
        changes.description = std::optional<std::string>("\"" + look->name + "\" is back at " + look->folder +
                                                         ", with the recordings of its take.");
        changes.kind = tavmir_store::NotificationKind::Success;
        std::string failure;
        try {
          co_await notification::update_notification(commands, std::move(*notice), std::move(changes));
        } catch (...) {
          failure = recording_error_of_current();
        }
        if (!failure.empty()) tavmir_log::error(kTarget, "Failed to tell that the project's folder is back: {}", failure);
      }
      co_return;
    }
    if (clock.now() >= until) break;
    co_await clock.sleep(kLookAgainEvery);
  }
  for (const auto& file : files) {
    std::string failure = missing_file_text(file.media_id);
    tavmir_log::error(kTarget, "{}", failure);
    GenericCommand failed = media_status(project_id, file.media_id, tavmir_store::MediaStatus::Error{std::move(failure)});
    co_await commands.send(std::move(failed));
  }
}

// The kinds of source the machine may lack: the category of a source kind (displays and
// windows are one).
enum class Lacked { Microphone, Camera, Screen };

Lacked lacked_of(const tavmir_store::SourceKind& kind) {
  if (std::holds_alternative<tavmir_store::SourceKind::Microphone>(kind.value)) return Lacked::Microphone;
  if (std::holds_alternative<tavmir_store::SourceKind::Camera>(kind.value)) return Lacked::Camera;
  return Lacked::Screen;
}

// What the recorder lacks now, as the store lists the sources; nothing before the first list.
struct Lacking {
  bool listed = false;
  std::set<Lacked> available;
  std::set<Lacked> missing;  // the microphone whatever the target, the others where it wants them
};

Lacking lacking(const tavmir_store::store::Store& state) {
  namespace selectors = tavmir::process::main::runtime::selectors::source;
  Lacking out;
  out.listed = !state.root.app.sources.empty();
  const tavmir_store::SourceKind kinds[] = {tavmir_store::SourceKind::Microphone{}, tavmir_store::SourceKind::Camera{},
                                            tavmir_store::SourceKind::Screen{false}};
  for (const auto& kind : kinds) {
    if (selectors::lists_connected(state, kind)) out.available.insert(lacked_of(kind));
  }
  if (!out.available.contains(Lacked::Microphone)) out.missing.insert(Lacked::Microphone);
  auto selection = selectors::select_recordable_target(state);
  if (const auto* target = std::get_if<selectors::RecordableTarget>(&selection)) {
    for (const auto& source : target->missing) out.missing.insert(lacked_of(source.kind));
  }
  return out;
}

// "There is no microphone: no sound server answers (Connection refused). Takes are recorded
// without sound until there is one." `why`: the sound server's absence, none when it answers.
std::string lacking_text(Lacked kind, const std::optional<std::string>& why) {
  if (kind == Lacked::Microphone) {
    std::string reason = "the sound server lists none";
    if (why) {
      constexpr std::string_view kNoServer = "no sound server: ";
      reason = why->starts_with(kNoServer) ? "no sound server answers (" + why->substr(kNoServer.size()) + ")" : *why;
    }
    return "There is no microphone: " + reason + ". Takes are recorded without sound until there is one.";
  }
  const std::string what = kind == Lacked::Camera ? "camera" : "screen";
  return "There is no " + what + ": none is connected. Takes are recorded without it until there is one.";
}

tavmir_async::Task<void> tell_lacking(std::set<Lacked> kinds, command::CommandActorHandle commands) {
  std::optional<std::string> why;
  if (kinds.contains(Lacked::Microphone)) {
    // Named: g++ 12 destroys a lambda made inside a co_await expression twice.
    auto probe = [] { return tavmir_capture::microphone::sound_server_unavailable(); };
    auto asked = tavmir_async::spawn_blocking(std::move(probe));
    why = co_await asked.join();
  }
  for (const Lacked kind : kinds) {
    std::string title = kind == Lacked::Microphone ? "No microphone" : kind == Lacked::Camera ? "No camera" : "No screen";
    std::string text = lacking_text(kind, why);
    tavmir_log::warn(kTarget, "{}", text);
    co_await notification::tell_user(commands, std::move(title), std::move(text),
                                     tavmir_store::NotificationKind::Warning, kTarget,
                                     "Failed to tell what the recorder lacks");
  }
}

// The text of a local capture error: a refused start's reason as the service wrote it.
std::string error_text(const local_capture::LocalCaptureErrorPtr& error) {
  if (!error) return "unknown error";
  if (const auto* other = std::get_if<svc::LocalCaptureError::Other>(&error->value)) return other->value;
  return tavmir_serde::debug_string(*error);
}

tavmir_store::RecorderStatus recorder_status_of(const std::optional<svc::LocalCaptureStatus>& status) {
  using S = svc::LocalCaptureStatus;
  using R = tavmir_store::RecorderStatus;
  if (!status) return R::Initializing{};
  if (const auto* recording = std::get_if<S::Recording>(&status->value)) return R::Recording{recording->time};
  if (const auto* paused = std::get_if<S::Paused>(&status->value)) return R::Paused{paused->time};
  if (std::holds_alternative<S::Ready>(status->value)) return R::Ready{};
  return R::Initializing{};
}

class RecordingActor {
 public:
  RecordingActor(RecordingActorParts parts, tavmir_async::mpsc::Receiver<RecordingRequest> requests, StartGatePtr gate)
      : parts_(std::move(parts)),
        requests_(std::move(requests)),
        events_(parts_.local_capture.subscribe_reports()),
        gate_(std::move(gate)) {}

  static tavmir_async::Task<void> run(std::shared_ptr<RecordingActor> actor) { co_await actor->loop(); }

  // The requests (recording.tvs), one member each.
  tavmir_async::Task<void> prepare_sources(std::vector<tavmir_store::SourceSpec> sources) {
    co_await tell_what_is_lacking();
    co_await parts_.local_capture.prepare_sources(std::move(sources));
  }

  void start_countdown() {
    // The permit goes with the task: two quick starts never run two countdowns.
    auto permit = CountdownPermit::try_take(guard_);
    if (!permit) {
      tavmir_log::warn(kTarget, "Countdown already in progress, skipping");
      return;
    }
    tavmir_async::CancellationToken token;
    countdown_token_ = token;
    tavmir_async::spawn(run_countdown(token, std::move(permit), parts_.store, parts_.sound, parts_.commands,
                                      parts_.clock))
        .detach();
  }

  tavmir_async::Task<void> skip_countdown() {
    const bool ended = co_await end_countdown("Skip countdown requested but no cancellation token found");
    if (!ended) co_return;
    CommandKind start = CommandKind::RequestRecorderStartRecording{};
    co_await send_follow_up(parts_.commands, std::move(start));
  }

  tavmir_async::Task<void> cancel_countdown() {
    co_await end_countdown("Countdown cancellation requested but no cancellation token found");
  }

  tavmir_async::Task<void> start_recording(std::vector<tavmir_store::SourceSpec> sources,
                                           svc::LocalCaptureRecordingOptions options) {
    co_await tell_what_is_lacking();
    // A countdown running beside this start would record again once it is over.
    co_await stop_countdown();
    // A start before this one that was never answered: the gate is this one's now.
    co_await advance(StartEvent::Superseded);
    // A box left open is about a take that is over.
    close_box(std::nullopt);
    RecordedTake take{options.context.project_id, options.context.scene_id, options.context.take_id, {}};
    Start start{gate_->holder(), options.context, {}, StartState::Waiting};
    for (const auto& [source, media] : options.destination_ids) start.media_ids.push_back(media);
    start_ = std::move(start);
    // Stopped before it came here: nothing is sent for it.
    if (start_->claim && gate_->stopped(*start_->claim)) {
      std::optional<std::string> stopped(kStoppedBeforeStart);
      co_await advance(StartEvent::Refused, std::move(stopped));
      co_return;
    }
    std::string failure;
    try {
      co_await parts_.local_capture.start_recording(std::move(sources), std::move(options));
    } catch (...) {
      failure = recording_error_of_current();
    }
    if (!failure.empty()) {
      std::optional<std::string> refused = failure;
      co_await advance(StartEvent::Refused, std::move(refused));
      throw tavmir::Error(failure);
    }
    recorded_ = std::move(take);
    error_dialog_shown_ = false;
    usage("recording.started");
  }

  tavmir_async::Task<void> stop_recording() {
    // A countdown must not start a recording after the user stopped one.
    co_await stop_countdown();
    co_await parts_.local_capture.stop_recording();
    usage("recording.stopped");
  }

  tavmir_async::Task<void> pause_recording() {
    co_await parts_.local_capture.pause_recording();
    usage("recording.paused");
  }

  tavmir_async::Task<void> resume_recording() {
    co_await parts_.local_capture.resume_recording();
    usage("recording.resumed");
  }

  // The local capture reports (local_capture.tvs), one member each; the previews never come
  // on the reports.
  tavmir_async::Task<void> status_update(std::optional<svc::LocalCaptureStatus> status) {
    // Recording or paused: the start is answered, and its recording holds the gate; no
    // status: the session that had it ended, unless it was the session that it replaced.
    const bool records = status && (std::holds_alternative<svc::LocalCaptureStatus::Recording>(status->value) ||
                                    std::holds_alternative<svc::LocalCaptureStatus::Paused>(status->value));
    // Before the status: the gate is the recording's before the store shows it.
    const StartEvent event = records ? StartEvent::Records : status ? StartEvent::NotRecording : StartEvent::SessionEnded;
    co_await advance(event);
    // A preview alone reports once a second too: only its changes go on until the recorder
    // opens, every report from then on.
    auto recorder = recorder_status_of(status);
    const bool open = !parts_.recorder_open || parts_.recorder_open();
    if (open || recorder != last_status_) {
      CommandKind update = CommandKind::RecorderStatusUpdate{recorder};
      co_await send_follow_up(parts_.commands, std::move(update));
      last_status_ = std::move(recorder);
    }
    // After the status is on its way: a start that looks at the store meanwhile still finds
    // the recording there.
    if (!records) gate_->recording_ended();
  }

  tavmir_async::Task<void> medias_finalized(std::vector<svc::MediaUpdate> updates,
                                            svc::LocalCaptureRecordingContext context) {
    // The take's media are reported on: it records, whatever status went missing.
    if (start_ && start_->context.take_id == context.take_id) co_await advance(StartEvent::Records);
    auto read = [&context](const tavmir_store::store::Store& state) {
      return std::pair(state.root.settings.use_source_timestamps_synchronization, holds_take(state, context));
    };
    const auto view = parts_.store.view();
    const auto [synchronise, held] = co_await view.read_with(read);
    const FilesAtEnd at_end = co_await files_gone(updates, context.project_id);
    const std::set<std::string>& gone = at_end.gone;
    std::vector<AwayFile> away;
    const auto& project = context.project_id;
    // The store drops the updates of media it does not hold without a word.
    if (!held) {
      tavmir_log::warn(kTarget,
                       "Received media updates for take {} of scene {} in project {}, which the store no longer holds",
                       context.take_id, context.scene_id, project);
    }
    // A medium reported failed is one whose file the service could not finish: it is over as
    // well, and its file, which keeps what was written, is repaired.
    if (recorded_ && recorded_->take_id == context.take_id && recorded_->project_id == project) {
      for (const auto& update : updates) {
        if (update.duration || update.failure) recorded_->finished.insert(update.media_id);
      }
    }
    for (auto& update : updates) {
      if (update.offset) {
        tavmir_log::info(kTarget, "Received media offset {} for media {}", *update.offset, update.media_id);
        if (synchronise) {
          GenericCommand command = follow_up(
              CommandKind::ClipStartOffsetUpdateAllForMedia{*update.offset, update.media_id},
              tavmir_store::Scope::Project{tavmir_store::ProjectScope{project}});
          co_await parts_.commands.send(std::move(command));
        } else {
          tavmir_log::info(kTarget, "Not using source timestamp offset for sync as it's disabled in settings");
        }
      }
      if (update.duration && at_end.away.contains(update.media_id)) {
        // Written whole through its open file wherever its folder went: the length is kept, and
        // the medium is `Recovering` (a close saves it so, its next open repairs it) until the
        // file is found again.
        tavmir_log::warn(kTarget, "The folder of media {} is not at its path at the end of its recording: its file is "
                         "looked for again", update.media_id);
        GenericCommand kept = media_status(project, update.media_id, tavmir_store::MediaStatus::Recovering{0.0});
        co_await parts_.commands.send(std::move(kept));
        GenericCommand duration = follow_up(CommandKind::MediaDurationUpdate{update.duration},
                                            tavmir_store::Scope::Media{tavmir_store::MediaScope{update.media_id, project}});
        co_await parts_.commands.send(std::move(duration));
        away.push_back(AwayFile{update.media_id, false, {}});
      } else if (update.duration && gone.contains(update.media_id)) {
        // Removed while it was written: the length counted is of a file that is no more.
        std::string failure = "No media file found for media: " + update.media_id;
        tavmir_log::error(kTarget, "{}", failure);
        tavmir_store::Scope scope = tavmir_store::Scope::Media{tavmir_store::MediaScope{update.media_id, project}};
        GenericCommand failed =
            follow_up(CommandKind::MediaStatusUpdate{tavmir_store::MediaStatus::Error{std::move(failure)}}, scope);
        co_await parts_.commands.send(std::move(failed));
      } else if (update.duration) {
        tavmir_log::info(kTarget, "Received media duration {} for media {}", *update.duration, update.media_id);
        tavmir_store::Scope scope = tavmir_store::Scope::Media{tavmir_store::MediaScope{update.media_id, project}};
        GenericCommand ready = follow_up(
            CommandKind::MediaStatusUpdate{tavmir_store::MediaStatus::Ready{}}, scope);
        co_await parts_.commands.send(std::move(ready));
        GenericCommand duration =
            follow_up(CommandKind::MediaDurationUpdate{update.duration}, scope);
        co_await parts_.commands.send(std::move(duration));
      }
      if (update.failure && !update.duration && held && at_end.away.contains(update.media_id)) {
        tavmir_log::warn(kTarget, "The folder of media {} is not at its path at the end of its recording ({}): its file "
                         "is looked for again", update.media_id, *update.failure);
        GenericCommand kept = media_status(project, update.media_id, tavmir_store::MediaStatus::Recovering{0.0});
        co_await parts_.commands.send(std::move(kept));
        away.push_back(AwayFile{update.media_id, true, *update.failure});
      } else if (update.failure && !update.duration && held && gone.contains(update.media_id)) {
        // Nothing to repair: a source whose capture had ended, a file that no sample reached.
        std::string failure = "Nothing of media " + update.media_id + " was recorded: " + *update.failure;
        tavmir_log::error(kTarget, "{}", failure);
        tavmir_store::Scope scope = tavmir_store::Scope::Media{tavmir_store::MediaScope{update.media_id, project}};
        GenericCommand failed =
            follow_up(CommandKind::MediaStatusUpdate{tavmir_store::MediaStatus::Error{std::move(failure)}}, scope);
        co_await parts_.commands.send(std::move(failed));
      } else if (update.failure && !update.duration && held) {
        tavmir_log::error(kTarget, "The file of media {} could not be finished ({}): it is repaired from what it holds",
                          update.media_id, *update.failure);
        std::string failure;
        try {
          co_await parts_.recovery.start_recovery(project, update.media_id);
        } catch (...) {
          failure = recording_error_of_current();
        }
        if (!failure.empty()) {
          tavmir_log::error(kTarget, "Failed to start recovery for media {}: {}", update.media_id, failure);
        }
      }
    }
    if (!away.empty()) {
      tavmir_async::spawn(look_for_away_files(project, std::move(away), parts_.commands, parts_.store,
                                              parts_.store.subscribe(), parts_.recovery, parts_.clock))
          .detach();
    }
  }

  tavmir_async::Task<void> error_packet(std::optional<std::string> source, local_capture::LocalCaptureErrorPtr error) {
    // An error of no source while a start is on its way is that start refused: the service
    // and the local capture actor say so that way.
    if (!source && start_ && (start_->state == StartState::Waiting || start_->state == StartState::Sent)) {
      std::optional<std::string> reason = error_text(error);
      co_await advance(StartEvent::Refused, std::move(reason));
      co_return;
    }
    // Pictures left out for a source's budget are told in its diagnostics; the recording goes
    // on whole, so no box asks whether to stop it.
    if (error && tavmir_capture::capture::is_leaving_out_pictures(error_text(error))) co_return;
    auto read = [](const tavmir_store::store::Store& state) {
      return std::pair(state.root.recorder.status, state.root.recorder.active_take);
    };
    const auto view = parts_.store.view();
    const auto [status, active] = co_await view.read_with(read);
    if (!std::holds_alternative<tavmir_store::RecorderStatus::Recording>(status.value) || error_dialog_shown_) {
      co_return;
    }
    // The box asks about the take recording: the start's, or where the store has it.
    std::optional<std::string> take = active;
    if (start_ && start_->state == StartState::Recording) take = start_->context.take_id;
    if (!take) co_return;
    tavmir_log::error(kTarget, "Recording error occurred (source: {}): {}", tavmir_serde::debug_string(source),
                      error ? tavmir_serde::debug_string(*error) : std::string("None"));
    error_dialog_shown_ = true;
    usage("recording.local_capture.error");
    std::optional<std::string> why = error ? svc::recording_file_failure(error_text(error)) : std::nullopt;
    close_box(std::nullopt);
    box_ = Box{*take, {}};
    tavmir_async::spawn(show_recording_error_dialog(std::move(source), std::move(why), *take, box_->closed,
                                                    parts_.store, parts_.commands, parts_.dialogs))
        .detach();
  }

  tavmir_async::Task<void> service_crashed() {
    co_await advance(StartEvent::ServiceCrashed);
    gate_->recording_ended();
    // Paused counts: a paused recording dies with its service as well.
    const auto status = co_await recorder_status();
    if (!std::holds_alternative<tavmir_store::RecorderStatus::Recording>(status.value) &&
        !std::holds_alternative<tavmir_store::RecorderStatus::Paused>(status.value)) {
      co_return;
    }
    tavmir_log::error(kTarget,
                      "Local capture service crashed while recording is in progress, stopping recording and "
                      "attempting recovery");
    usage("recording.local_capture.crashed");
    // A crash during the stop (its take no longer active) leaves nothing to stop.
    auto read = [recorded = recorded_](const tavmir_store::store::Store& state) {
      return std::pair(recovery_target(state, recorded), state.root.recorder.active_take.has_value() || !recorded);
    };
    const auto view = parts_.store.view();
    auto [target, stop] = co_await view.read_with(read);
    tavmir_async::spawn(start_recovery(std::move(target), parts_.recovery)).detach();
    if (stop) tavmir_async::spawn(send_stop_recording(parts_.commands)).detach();
  }

  void recording_start_sent(svc::LocalCaptureRecordingContext context) {
    if (start_ && start_->context.take_id == context.take_id) next_state(StartEvent::Sent);
  }

  void preview_video_sample(std::string, local_capture::VideoSamplePtr) {}
  void preview_audio_sample(std::string, local_capture::AudioSamplePtr) {}

 private:
  tavmir_async::Task<void> loop() {
    using tavmir_async::branch;
    for (;;) {
      auto next = co_await tavmir_async::select(branch<"request">(requests_.recv_op()),
                                                branch<"report">(window::detail::received(events_)));
      if (next.is<"request">()) {
        auto& request = next.get<"request">();
        if (!request) {
          tavmir_log::debug(kTarget, "Recording actor request channel closed");
          break;
        }
        std::string failure;
        try {
          co_await dispatch(*this, std::move(*request));
        } catch (...) {
          failure = recording_error_of_current();
        }
        if (!failure.empty()) tavmir_log::error(kTarget, "Failed to handle Recording actor request: {}", failure);
        continue;
      }
      auto& event = next.get<"report">();
      if (!event.value) {
        if (event.closed()) {
          tavmir_log::debug(kTarget, "Local capture actor event channel closed");
          break;
        }
        tavmir_log::warn(kTarget, "Local capture actor packet channel lagged by {} packets", event.lagged);
        continue;
      }
      std::string failure;
      try {
        co_await dispatch(*this, std::move(*event.value));
      } catch (...) {
        failure = recording_error_of_current();
      }
      if (!failure.empty()) tavmir_log::error(kTarget, "Failed to handle local capture actor event: {}", failure);
    }
  }

  void usage(const char* name) const {
    if (parts_.capture_usage) parts_.capture_usage(UsageEvent{name, {}});
  }

  // Of the media among `updates` with a length or a failure, where the store has their file:
  // those whose folder is not at its path (`away`: moved, or its drive unmounted), and those
  // whose file in its folder is no regular file (any more), for a failure also an empty one
  // (`gone`: a recording's file holds nothing until its first sample, so there is nothing to
  // repair).
  struct FilesAtEnd {
    std::set<std::string> gone;
    std::set<std::string> away;
  };
  tavmir_async::Task<FilesAtEnd> files_gone(const std::vector<svc::MediaUpdate>& updates, const std::string& project_id) {
    struct Location {
      std::string media_id;
      std::string path;
      bool failed;
    };
    auto locations_of = [&updates, &project_id](const tavmir_store::store::Store& state) {
      std::vector<Location> out;
      for (const auto& update : updates) {
        const tavmir_store::Media* media = tavmir_store::get_media(state.root, project_id, update.media_id);
        if ((update.duration || update.failure) && media != nullptr && media->location) {
          out.push_back({update.media_id, *media->location, !update.duration});
        }
      }
      return out;
    };
    const auto view = parts_.store.view();
    auto locations = co_await view.read_with(locations_of);
    if (locations.empty()) co_return FilesAtEnd{};
    auto look = [locations = std::move(locations)]() {
      FilesAtEnd found;
      for (const auto& location : locations) {
        std::error_code ec;
        if (!std::filesystem::is_directory(std::filesystem::path(location.path).parent_path(), ec)) {
          found.away.insert(location.media_id);
        } else if (!std::filesystem::is_regular_file(location.path, ec) ||
                   (location.failed && std::filesystem::file_size(location.path, ec) == 0 && !ec)) {
          found.gone.insert(location.media_id);
        }
      }
      return found;
    };
    co_return co_await tavmir_async::spawn_blocking(std::move(look)).join();
  }

  // What the machine lacks for the recorder is told once, as the recorder opens or a take
  // starts, and again only once it has had it since: a microphone whatever the target (sound
  // is recorded with one only), another kind where the target wants it.
  tavmir_async::Task<void> tell_what_is_lacking() {
    const auto view = parts_.store.view();
    const Lacking now = co_await view.read_with(lacking);
    if (!now.listed) co_return;
    for (const Lacked kind : now.available) told_lacking_.erase(kind);
    std::set<Lacked> untold;
    for (const Lacked kind : now.missing) {
      if (told_lacking_.insert(kind).second) untold.insert(kind);
    }
    if (untold.empty()) co_return;
    tavmir_async::spawn(tell_lacking(std::move(untold), parts_.commands)).detach();
  }

  tavmir_async::Task<tavmir_store::RecorderStatus> recorder_status() {
    auto read = [](const tavmir_store::store::Store& state) { return state.root.recorder.status; };
    const auto view = parts_.store.view();
    co_return co_await view.read_with(read);
  }

  // A start handed to the local capture actor, until it is over (start.hpp).
  struct Start {
    std::optional<std::uint64_t> claim;
    svc::LocalCaptureRecordingContext context;
    std::vector<std::string> media_ids;
    StartState state = StartState::Waiting;
  };

  // Moves the start by `event` without ending it; none that ends it comes here.
  void next_state(StartEvent event) {
    if (!start_) return;
    const StartStep step = next_step(start_->state, event);
    if (step.next == start_->state) return;
    tavmir_log::debug(kTarget, "The start of take {}: {} on {}, now {}", start_->context.take_id,
                      name_of(start_->state), name_of(event), name_of(step.next));
    start_->state = step.next;
    // It records: its claim keeps the gate until the recording ends.
    if (step.next == StartState::Recording && start_->claim) gate_->recording(*start_->claim);
  }

  // Moves the start by `event` (`reason`: a refusal's); the one exit of a start that this
  // ends tells its take.
  tavmir_async::Task<void> advance(StartEvent event, std::optional<std::string> reason = std::nullopt) {
    if (!start_ || is_over(start_->state)) co_return;
    const StartStep step = next_step(start_->state, event);
    if (!is_over(step.next)) {
      next_state(event);
      co_return;
    }
    tavmir_log::debug(kTarget, "The start of take {}: {} on {}, now {}", start_->context.take_id,
                      name_of(start_->state), name_of(event), name_of(step.next));
    start_->state = step.next;
    close_box(start_->context.take_id);
    if (step.next == StartState::Refused) {
      std::string why = reason ? std::move(*reason) : std::string(step.reason.value_or(kUnanswered));
      co_await start_refused(*start_, std::move(why));
    } else if (event != StartEvent::ServiceCrashed) {
      // A crash's own road stops and recovers the take.
      co_await start_ended(*start_);
    }
  }

  // A start that will never record: its media become errors with the reason and it stops
  // being the active take, so that nothing waits for it (a stop that reached it on its way
  // left it the take's end too); then the next start may come.
  tavmir_async::Task<void> start_refused(const Start& start, std::string reason) {
    struct Release {
      StartGatePtr gate;
      std::optional<std::uint64_t> claim;
      ~Release() {
        if (claim) gate->release(*claim);
      }
    } release{gate_, start.claim};
    // The media say it in the log's words: a medium in `Error` tells why its take is empty.
    const std::string failure = "Recording did not start: " + reason;
    tavmir_log::error(kTarget, "{}", failure);
    const auto& project = start.context.project_id;
    for (const auto& media : start.media_ids) {
      GenericCommand failed =
          follow_up(CommandKind::MediaStatusUpdate{tavmir_store::MediaStatus::Error{failure}},
                    tavmir_store::Scope::Media{tavmir_store::MediaScope{media, project}});
      co_await parts_.commands.send(std::move(failed));
    }
    // Said to the user too, but for the user's own stop.
    if (reason != kStoppedBeforeStart) {
      notification::NewNotification shown;
      shown.title = std::string(kStartRefusedTitle);
      shown.description = reason;
      shown.kind = tavmir_store::NotificationKind::Failure;
      shown.foreground = true;
      shown.closeable = true;
      co_await notification::create_notification(parts_.commands, std::move(shown));
    }
    co_await clear_active_take(start.context);
    // Stopped on its way: the stop left the take's end to its start.
    if (start.claim && gate_->stopped(*start.claim)) co_await stamp_end(start.context);
  }

  // The recording of a start is over. A stop that reached the start before it recorded left
  // the take to this end (its start might still have been refused): it is ended now as the
  // stop ends a take.
  tavmir_async::Task<void> start_ended(const Start& start) {
    if (!start.claim || !gate_->stopped(*start.claim)) co_return;
    co_await clear_active_take(start.context);
    co_await stamp_end(start.context);
  }

  tavmir_async::Task<void> stamp_end(const svc::LocalCaptureRecordingContext& context) {
    const double ended_at = unix_seconds_now("The system clock is set before 1970");
    tavmir_store::Scope scope = tavmir_store::Scope::Take{tavmir_store::TakeScope{context.project_id, context.take_id,
                                                                                 context.scene_id}};
    GenericCommand ended = follow_up(CommandKind::TakeEndedAtUpdate{ended_at}, std::move(scope));
    co_await parts_.commands.send(std::move(ended));
  }

  // A take that the store does not hold yet is one whose "take.create" is still queued before
  // this clear: it is made the active take, then cleared.
  tavmir_async::Task<void> clear_active_take(const svc::LocalCaptureRecordingContext& context) {
    auto ours = [&context](const tavmir_store::store::Store& state) {
      return state.root.recorder.active_take == context.take_id || !holds_take(state, context);
    };
    const auto view = parts_.store.view();
    if (co_await view.read_with(ours)) {
      CommandKind cleared = CommandKind::RecorderActiveTakeUpdate{std::nullopt};
      co_await send_follow_up(parts_.commands, std::move(cleared));
    }
  }

  // Closes the error box about `take_id` (none: whatever take it asks about).
  void close_box(const std::optional<std::string>& take_id) {
    if (!box_ || (take_id && box_->take_id != *take_id)) return;
    box_->closed.cancel();
    box_.reset();
  }

  // Cancels a countdown, as its cancel request does but without a word when there is none;
  // the store's countdown is cleared when one still runs.
  tavmir_async::Task<void> stop_countdown() {
    if (!cancel_countdown_token()) co_return;
    if (guard_->load()) co_await clear_countdown();
  }

  // Cancels the running countdown and clears it in the store; false, with `missing` logged,
  // when none runs.
  tavmir_async::Task<bool> end_countdown(const char* missing) {
    if (!cancel_countdown_token()) {
      tavmir_log::warn(kTarget, "{}", missing);
      co_return false;
    }
    co_await clear_countdown();
    co_return true;
  }

  // Cancels the running countdown's token; false when none runs.
  bool cancel_countdown_token() {
    if (!countdown_token_) return false;
    std::exchange(countdown_token_, std::nullopt)->cancel();
    return true;
  }

  tavmir_async::Task<void> clear_countdown() {
    CommandKind cleared = countdown_update(std::nullopt);
    co_await send_logged(parts_.commands, std::move(cleared), "Failed to send countdown update command: ");
  }

 private:
  RecordingActorParts parts_;
  tavmir_async::mpsc::Receiver<RecordingRequest> requests_;
  local_capture::EventReceiver events_;
  std::shared_ptr<std::atomic<bool>> guard_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<tavmir_async::CancellationToken> countdown_token_;
  bool error_dialog_shown_ = false;
  // The take of the last recording handed over: the recovery target of a crash during its
  // stop, once the active take is cleared.
  std::optional<RecordedTake> recorded_;
  StartGatePtr gate_;
  std::optional<Start> start_;
  // The error box that is open, about one take.
  struct Box {
    std::string take_id;
    tavmir_async::CancellationToken closed;
  };
  std::optional<Box> box_;
  // The last status sent to the store; none before the first.
  std::optional<tavmir_store::RecorderStatus> last_status_;
  // The kinds of source whose absence has been told, until one is listed again.
  std::set<Lacked> told_lacking_;
};

}  // namespace recording_detail

namespace {

std::optional<RecoveryTarget> take_target(const tavmir_store::store::Store& state, const std::string& project_id,
                                          const std::string& scene_id, const std::string& take_id,
                                          const std::set<std::string>& finished) {
  auto project = state.root.projects.find(project_id);
  if (project == state.root.projects.end()) return std::nullopt;
  auto scene = project->second.scenes.find(scene_id);
  if (scene == project->second.scenes.end()) return std::nullopt;
  auto take = scene->second.takes.find(take_id);
  if (take == scene->second.takes.end()) return std::nullopt;
  RecoveryTarget target;
  target.project_id = project_id;
  for (const auto& [id, clip] : take->second.clips) {
    if (!finished.contains(clip.media)) target.media_ids.push_back(clip.media);
  }
  return target;
}

}  // namespace

std::optional<RecoveryTarget> recovery_target(const tavmir_store::store::Store& state,
                                              const std::optional<RecordedTake>& recorded) {
  static const std::set<std::string> none;
  const auto& recorder = state.root.recorder;
  if (recorder.active_take) {
    // The take where the recording made it, whatever the recorder's target says since.
    if (recorded && recorded->take_id == *recorder.active_take) {
      return take_target(state, recorded->project_id, recorded->scene_id, recorded->take_id, recorded->finished);
    }
    const auto takes = tavmir_store::active_takes(state.root);
    if (takes.empty()) return std::nullopt;
    return take_target(state, takes.front().project_id, takes.front().scene_id, takes.front().take_id, none);
  }
  if (recorded) {
    return take_target(state, recorded->project_id, recorded->scene_id, recorded->take_id, recorded->finished);
  }
  return std::nullopt;
}

std::string recording_error_text(const std::optional<std::string>& source_name, const std::optional<std::string>& why) {
  const std::string what = why ? ": its file could not be written, " + *why : std::string();
  if (!source_name) {
    return "An error occurred while recording" + what +
           ". We recommend stopping the recording to avoid data loss. Do you want to stop the recording?";
  }
  return "An error occurred while recording '" + *source_name + "'" + what +
         ". We recommend stopping the recording to avoid data loss. Do you want to stop the recording?";
}

RecordingActorHandle spawn(RecordingActorParts parts) {
  auto [tx, rx] = tavmir_async::mpsc::channel<RecordingRequest>(kRecordingQueueCapacity);
  auto gate = std::make_shared<StartGate>();
  auto actor = std::make_shared<recording_detail::RecordingActor>(std::move(parts), std::move(rx), gate);
  tavmir_async::spawn(recording_detail::RecordingActor::run(std::move(actor))).detach();
  return RecordingActorHandle(std::move(tx), std::move(gate));
}

}  // namespace tavmir::process::main::runtime::actors::recording
