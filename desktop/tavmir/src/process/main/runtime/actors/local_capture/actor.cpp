#include "process/main/runtime/actors/local_capture/actor.hpp"

#include <signal.h>

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/actors/notification.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "service/kinds.hpp"
#include "service/recording_errors.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/errors.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_machine/machine.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir::process::main::runtime::actors::local_capture {

namespace selectors = tavmir::process::main::runtime::selectors::source;

namespace local_capture_detail {

namespace svc = tavmir::service;
using tavmir_store::CommandKind;
using tavmir_store::SourceSpec;
using Event = LocalCaptureEvent;
using Request = LocalCaptureRequest;
using ServiceHandlePtr = std::shared_ptr<svc::LocalCaptureHandle>;

constexpr const char* kTarget = kLocalCaptureLogTarget;
constexpr auto kTerminateLimit = std::chrono::seconds(2);
// A service that crashes this often within the window is left dead.
constexpr std::size_t kCrashLimit = 4;
constexpr auto kCrashWindow = std::chrono::seconds(60);
constexpr auto kDiagnosticsInterval = std::chrono::seconds(1);
// How often, at most, the service's memory is read at its messages: a take's codecs take
// their memory in its first moments, and the kernel kills within a second, long before the
// next status of the second.
constexpr auto kMemoryReadInterval = std::chrono::milliseconds(100);
// How often, at most, a killed service's end is looked for (50 ms apart).
constexpr int kExitPolls = 40;

std::string capture_error_text() {
  try {
    throw;
  } catch (const std::exception&) {
    return fmt::format("{:#}", tavmir::Error::from_current());
  } catch (...) {
    return "unknown error";
  }
}

// What a source's diagnostics say of its error: the service's text itself, or the name of
// the watchdog's finding.
std::string diagnostic_text(const svc::LocalCaptureError& error) {
  if (const auto* other = std::get_if<svc::LocalCaptureError::Other>(&error.value)) return other->value;
  return tavmir_serde::debug_string(error);
}

// In a handler of the forwarding's failure: the actor's queue closed (it has ended, and its
// session with it), or the failure's text; an abort goes on.
void note_forward_failure(bool& actor_gone, std::string& failure) {
  try {
    throw;
  } catch (const tavmir_async::ChannelClosed&) {
    actor_gone = true;
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    failure = capture_error_text();
  } catch (...) {
    failure = capture_error_text();
  }
}

bool is_busy(const std::optional<svc::LocalCaptureStatus>& status) {
  return status && (std::holds_alternative<svc::LocalCaptureStatus::Recording>(status->value) ||
                    std::holds_alternative<svc::LocalCaptureStatus::Paused>(status->value));
}

// The reports go to both broadcasts; only the one without previews decides the failure,
// since it is the recording actor's.
void publish_report(const EventSender& events, const EventSender& reports, const Event& event) {
  try {
    events.send(event);
  } catch (const std::exception&) {
  }
  try {
    reports.send(event);
  } catch (const tavmir_async::SendError<Event>&) {
    throw tavmir::Error("channel closed");
  }
}

// How long a start sent to the service keeps its session, unanswered (the service itself
// gives up on sources that are not ready after 5 s).
constexpr auto kStartAnswerLimit = std::chrono::seconds(15);

struct LocalCaptureSession {
  SessionDescriptor descriptor;
  ServiceHandlePtr service;
  std::uint64_t id = 0;
  // When a start was sent that the service has not answered yet (with a recording status or
  // a refusal): until then the session is as good as recording, and is neither dropped nor
  // replaced.
  std::optional<std::chrono::steady_clock::time_point> start_sent_at;
  // What each source last said of its own failure: a service that fails before it is ready
  // leaves the source its reason.
  std::map<std::string, std::string> told;
  // The kills for memory of the group when its service started, and what of memory it has
  // told the user.
  std::optional<std::uint64_t> oom_kills;
  std::set<std::string> told_of_memory;
  // What its service held of memory at the latest of its messages that found it running
  // (read at most every kMemoryReadInterval): a message read after its end (its last ones
  // are read after it has gone) finds nothing and keeps it.
  std::shared_ptr<const tavmir_machine::ProcessMemory> memory;
  std::optional<std::uint64_t> held_memory;
  std::optional<std::chrono::steady_clock::time_point> memory_read_at;
  // It serves the recorder (its sources were prepared for it): while the recorder is open it
  // lives without a preview.
  bool prepared = false;

  bool busy() const {
    if (is_busy(descriptor.status)) return true;
    return start_sent_at && std::chrono::steady_clock::now() - *start_sent_at < kStartAnswerLimit;
  }
};

tavmir_async::Task<void> clear_capture_diagnostics(command::CommandActorHandle commands,
                                                   std::vector<std::string> sources) {
  std::optional<tavmir_store::GenericCommand> command;
  try {
    command = follow_up(CommandKind::CaptureDiagnosticsClear{std::move(sources)});
  } catch (...) {
    tavmir_log::error(kTarget, "Failed to build command to clear capture diagnostics");
    co_return;
  }
  bool failed = false;
  try {
    co_await commands.send(std::move(*command));
  } catch (...) {
    failed = true;
  }
  if (failed) tavmir_log::error(kTarget, "Failed to send command to clear capture diagnostics");
}

// Forwards one session's messages into the actor's queue, tagged with the session; when they
// end, reports an end that nobody asked for to the actor, which knows what the session was
// doing. Previews do not queue: they wait in the session's WaitingPreviews, where the next
// of a source supersedes one the actor has not taken yet, and the actor is asked once to take
// them, while this task goes on reading.
tavmir_async::Task<void> on_service_exit(svc::handle::ServiceReceiver<svc::LocalCaptureServiceMessage> incoming,
                                         tavmir_async::mpsc::Sender<Request> self, std::weak_ptr<svc::LocalCaptureHandle> service,
                                         std::uint64_t session) {
  using M = svc::LocalCaptureServiceMessage;
  using tavmir_async::branch;
  auto waiting = std::make_shared<WaitingPreviews>();
  bool wake_unsent = false;
  auto wake = [&] { return Request{Request::ServicePreviews{session, waiting}}; };
  bool reported_status = false;
  std::string failure;
  // The actor's queue closed: it has ended (the application quits), and its session with it.
  bool actor_gone = false;
  for (;;) {
    std::optional<svc::handle::Received<M>> next;
    try {
      if (wake_unsent) {
        auto r = co_await tavmir_async::select_biased(branch<"next">(incoming.recv_op()),
                                                      branch<"woken">(self.send_op(wake())));
        if (r.is<"woken">()) {
          wake_unsent = false;
          continue;
        }
        next = std::move(r.get<"next">());
      } else {
        next = co_await incoming.recv();
      }
    } catch (...) {
      note_forward_failure(actor_gone, failure);
      break;
    }
    if (!next) break;
    const bool video = std::holds_alternative<M::PreviewVideoPacket>(next->message.value);
    if (video || std::holds_alternative<M::PreviewAudioPacket>(next->message.value)) {
      std::string source = video ? std::get<M::PreviewVideoPacket>(next->message.value).source
                                 : std::get<M::PreviewAudioPacket>(next->message.value).source;
      std::lock_guard lock(waiting->mutex);
      waiting->previews.insert_or_assign(
          std::pair{video, std::move(source)},
          WaitingPreviews::Preview{std::move(next->message),
                                   std::make_shared<tavmir::ipc::FrameTicket>(std::move(next->ticket))});
      if (!waiting->woken) waiting->woken = wake_unsent = true;
      continue;
    }
    if (std::holds_alternative<M::StatusUpdate>(next->message.value)) reported_status = true;
    Request request{Request::ServiceMessage{std::move(next->message), session,
                                            std::make_shared<tavmir::ipc::FrameTicket>(std::move(next->ticket))}};
    try {
      co_await self.send(std::move(request));
    } catch (...) {
      note_forward_failure(actor_gone, failure);
      break;
    }
  }
  // The previews that wait go before the end.
  if (failure.empty() && !actor_gone && wake_unsent) {
    try {
      co_await self.send(wake());
    } catch (...) {
      note_forward_failure(actor_gone, failure);
    }
  }
  if (!failure.empty()) {
    tavmir_log::error(kTarget, "Failed to forward service message to local capture preview actor: {}", failure);
    co_return;
  }
  if (actor_gone) {
    tavmir_log::debug(kTarget, "Local capture preview actor has ended, no more service messages forwarded");
    co_return;
  }
  tavmir_log::debug(kTarget, "Local capture preview service handle closed");
  svc::handle::ServiceStatus status;
  {
    auto handle = service.lock();
    // Gone with its session: the actor ended it.
    if (!handle) co_return;
    status = co_await handle->lock_state();
  }
  if (!status.is_exited() || status.requested) co_return;
  Request ended{Request::ServiceEnded{session, reported_status, status.success, status.signal == SIGKILL}};
  try {
    co_await self.send(std::move(ended));
  } catch (...) {
    note_forward_failure(actor_gone, failure);
  }
  if (!failure.empty()) {
    tavmir_log::error(kTarget, "Failed to forward restart session request to local capture preview actor: {}", failure);
  }
}

// Asks the actor, once `limit` has passed, whether stop `stop` of `session` was answered.
tavmir_async::Task<void> stop_deadline(tavmir_async::mpsc::Sender<Request> self, tavmir_async::CancellationToken shutdown,
                                       std::uint64_t session, std::uint64_t stop, tavmir_async::Duration limit) {
  using tavmir_async::branch;
  auto woke = co_await tavmir_async::select(branch<"shutdown">(shutdown.cancelled_op()),
                                            branch<"limit">(tavmir_async::sleep_op(limit)));
  if (woke.is<"shutdown">()) co_return;
  Request overdue{Request::StopOverdue{session, stop}};
  try {
    co_await self.send(std::move(overdue));
  } catch (const tavmir_async::ChannelClosed&) {
    // The actor has ended, and its session with it.
  }
}

class LocalCaptureActor {
 public:
  LocalCaptureActor(tavmir::ipc::manager::IpcManagerHandle ipc, tavmir_shared_pool::ConsumerPool pool,
                    command::CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                    tavmir_async::mpsc::Sender<Request> self, tavmir_async::mpsc::Receiver<Request> requests,
                    EventSender events, EventSender reports, tavmir_async::StopPair stop, LocalCaptureOptions options)
      : ipc_(std::move(ipc)),
        pool_(std::move(pool)),
        commands_(std::move(commands)),
        store_(std::move(store)),
        self_(std::move(self)),
        requests_(std::move(requests)),
        events_(std::move(events)),
        reports_(std::move(reports)),
        stop_(std::move(stop)),
        options_(std::move(options)) {}

  static tavmir_async::Task<void> run(std::shared_ptr<LocalCaptureActor> actor) {
    co_await actor->loop();
    // The runtime stops once this actor has, and kills the services still running then: a
    // killed capture service leaves its pool's objects behind. Its end is waited for here.
    co_await actor->end_session_at_quit();
    auto stop = actor->stop_;
    stop.stopped_token.cancel();
    actor.reset();
  }

  // The requests (local_capture.tvs), one member each. Each capture request first makes sure
  // of a session that serves it, then acts, then drops the session once nothing previews it.
  tavmir_async::Task<void> prepare_sources(std::vector<SourceSpec> sources) {
    co_await ensure_session(Wanted{Wanted::Kind::Sources, &sources});
    if (session_ && !sources.empty() && serves(Wanted{Wanted::Kind::Sources, &sources})) session_->prepared = true;
    co_await drop_expired_session();
  }

  tavmir_async::Task<void> start_preview(std::vector<SourceSpec> sources) {
    co_await ensure_session(Wanted{Wanted::Kind::Preview, &sources});
    if (!session_) co_return;
    auto& previewed = session_->descriptor.previewed_sources;
    for (auto& spec : sources) {
      if (!sources_contain_spec(previewed, spec)) previewed.push_back(std::move(spec));
    }
    co_await drop_expired_session();
  }

  tavmir_async::Task<void> stop_preview() {
    co_await ensure_session(Wanted{});
    if (!session_) {
      tavmir_log::warn(kTarget, "Requested to stop preview for sources, but no session is running");
      co_return;
    }
    session_->descriptor.previewed_sources.clear();
    co_await drop_expired_session();
  }

  tavmir_async::Task<void> start_recording(std::vector<SourceSpec> sources,
                                           svc::LocalCaptureRecordingOptions options) {
    // A start that goes no further than here is said as the service says one it refuses,
    // an error of no source: the recording actor waits for its answer.
    std::string failure;
    try {
      co_await start_recording_in_session(std::move(sources), std::move(options));
    } catch (...) {
      failure = capture_error_text();
    }
    if (failure.empty()) co_return;
    auto error = std::make_shared<const svc::LocalCaptureError>(svc::LocalCaptureError::Other{failure});
    try {
      publish_report(events_, reports_, Event{Event::ErrorPacket{std::nullopt, std::move(error)}});
    } catch (...) {
      tavmir_log::error(kTarget, "Failed to forward error packet to event channel: {}", capture_error_text());
    }
    throw tavmir::Error(failure);
  }

  tavmir_async::Task<void> stop_recording() {
    svc::LocalCaptureMainMessage message{svc::LocalCaptureMainMessage::StopRecording{}};
    co_await to_running_session(std::move(message), "Requested to stop recording, but no session is running");
    // A service that never finishes must not hold the recorder: the stop is bounded.
    if (!session_ || !is_busy(session_->descriptor.status) || pending_stop_) co_return;
    pending_stop_ = ++last_stop_;
    tavmir_async::spawn(stop_deadline(self_, stop_.shutdown_token, session_->id, *pending_stop_, options_.stop_limit))
        .detach();
  }

  tavmir_async::Task<void> pause_recording() {
    svc::LocalCaptureMainMessage message{svc::LocalCaptureMainMessage::PauseRecording{}};
    co_await to_running_session(std::move(message), "Requested to pause recording, but no session is running");
  }

  tavmir_async::Task<void> resume_recording() {
    svc::LocalCaptureMainMessage message{svc::LocalCaptureMainMessage::ResumeRecording{}};
    co_await to_running_session(std::move(message), "Requested to resume recording, but no session is running");
  }

  tavmir_async::Task<void> restart() {
    co_await ensure_session(Wanted{Wanted::Kind::Restart});
    co_await drop_expired_session();
  }

  // The service of `session` ended without being asked to. A session whose service is gone
  // is over whatever its exit status: a recording that it held is a crash (its media are
  // recovered), and the session is replaced as after one.
  tavmir_async::Task<void> service_ended(std::uint64_t session, bool reported_status, bool success, bool killed) {
    if (!session_ || session_->id != session) {
      tavmir_log::debug(kTarget, "Crashed local capture session is no longer current, not restarting it");
      co_return;
    }
    if (killed) co_await tell_if_killed_for_memory();
    if (success && !is_busy(session_->descriptor.status)) {
      tavmir_log::warn(kTarget, "Local capture preview service ended without being asked to");
    } else {
      tavmir_log::error(kTarget, "Local capture preview service crashed");
      publish_crash();
    }
    co_await after_crash(reported_status);
  }

  // The limit of stop `stop` has passed: a session still recording is ended as after a crash.
  tavmir_async::Task<void> stop_overdue(std::uint64_t session, std::uint64_t stop) {
    if (!session_ || session_->id != session || pending_stop_ != stop) co_return;
    pending_stop_.reset();
    if (!is_busy(session_->descriptor.status)) co_return;
    tavmir_log::error(kTarget, "Local capture service did not finish the recording within {} ms of its stop, ending it",
                      options_.stop_limit.count());
    auto service = session_->service;
    // Killed at once: it has stopped listening. Its files are rewritten by the recovery only
    // once it is gone.
    co_await service->terminate(tavmir_async::Duration::zero());
    for (int i = 0; i < kExitPolls; ++i) {
      if ((co_await service->lock_state()).is_exited()) break;
      co_await tavmir_async::sleep(svc::handle::kPollInterval);
    }
    publish_crash();
    co_await after_crash(true);
  }

 private:
  // The kernel's kill for memory is told at once, with what the program may use: its count of
  // them risen since the service started, and the service holding half the memory given or
  // more at the latest of its messages read while it ran. The count is the group's: another
  // process of the group killed for memory raises it too, and a service that held little was
  // not the one the kernel chose.
  tavmir_async::Task<void> tell_if_killed_for_memory() {
    const auto before = session_->oom_kills;
    const auto now = options_.oom_kills();
    if (!before || !now || *now <= *before) co_return;
    const tavmir_machine::Machine machine = options_.machine();
    const std::uint64_t given = machine.memory.limit();
    const auto held = session_->held_memory;
    if (given == 0 || !held || *held < given / 2) {
      tavmir_log::warn(kTarget,
                       "A process of the memory group was killed for memory while the recording service held {}: "
                       "not told as the service's",
                       held ? tavmir_machine::size_text(*held) : std::string("an unknown amount"));
      co_return;
    }
    const auto at = std::chrono::steady_clock::now();
    if (memory_kill_told_at_ && at - *memory_kill_told_at_ < kCrashWindow) co_return;
    memory_kill_told_at_ = at;
    std::string text = svc::killed_for_memory_text(machine.memory);
    tavmir_log::error(kTarget, "{}", text);
    co_await tell_short_of_memory(std::move(text), tavmir_store::NotificationKind::Failure);
  }

  tavmir_async::Task<void> tell_short_of_memory(std::string text, tavmir_store::NotificationKind kind) {
    co_await notification::tell_user(commands_, std::string(svc::kShortOfMemoryTitle), std::move(text), kind, kTarget,
                                     "Failed to tell that the recording is short of memory");
  }

  void publish_crash() {
    try {
      publish_report(events_, reports_, Event{Event::ServiceCrashed{}});
    } catch (...) {
      tavmir_log::error(kTarget, "Failed to forward service crashed event to event channel: {}", capture_error_text());
    }
  }

  // The current session's service is gone: it is replaced by a new one over the same sources,
  // unless it never came up or has been crashing in a loop; then the session ends, and its
  // sources' diagnostics say why until a new session clears them (with what a source said of
  // itself before a service that never came up ended).
  tavmir_async::Task<void> after_crash(bool reported_status) {
    const auto now = std::chrono::steady_clock::now();
    crashes_.push_back(now);
    while (!crashes_.empty() && now - crashes_.front() > kCrashWindow) crashes_.pop_front();
    std::optional<std::string> refusal;
    std::string_view diagnostic;
    if (!reported_status) {
      refusal = "Local capture service failed before it was ready, not restarting it";
      diagnostic = kFailedBeforeReadyError;
    } else if (crashes_.size() >= kCrashLimit) {
      refusal = fmt::format("Local capture service crashed {} times within {} s, not restarting it", crashes_.size(),
                            kCrashWindow.count());
      diagnostic = kKeptCrashingError;
    }
    if (!refusal && stop_.shutdown_token.is_cancelled()) {
      // Nothing is started while the application quits.
      co_await terminate_session(true);
      co_return;
    }
    if (!refusal) {
      const bool prepared = session_->prepared;
      auto previous = co_await terminate_session(true);
      const Wanted again{Wanted::Kind::Restart};
      auto created = co_await create_session(again, previous);
      if (created) {
        created->prepared = prepared;
        co_await start_session(std::move(*created));
      }
      co_await drop_expired_session();
      co_return;
    }
    tavmir_log::error(kTarget, "{}", *refusal);
    std::vector<std::pair<std::string, std::string>> errors;
    for (const auto& spec : session_->descriptor.sources) {
      std::string text(diagnostic);
      auto reason = session_->told.find(spec.source);
      if (!reported_status && reason != session_->told.end()) text += ": " + reason->second;
      errors.emplace_back(spec.source, std::move(text));
    }
    co_await terminate_session(true);
    if (diagnostic.empty()) co_return;
    for (auto& [id, text] : errors) {
      CommandKind command = CommandKind::CaptureDiagnosticsError{std::move(id), std::move(text)};
      co_await send_command(std::move(command));
    }
  }

  tavmir_async::Task<void> start_recording_in_session(std::vector<SourceSpec> sources,
                                                      svc::LocalCaptureRecordingOptions options) {
    co_await ensure_session(Wanted{Wanted::Kind::Sources, &sources});
    bool covered = session_.has_value();
    if (session_) {
      for (const auto& spec : sources) {
        if (!sources_contain_spec(session_->descriptor.sources, spec)) covered = false;
      }
    }
    if (!covered) throw tavmir::Error("Can't start recording, session does not have the required sources");
    std::vector<std::string> ids;
    for (const auto& spec : sources) ids.push_back(spec.source);
    // Messages are named before a co_await: g++ destroys an aggregate made inside the
    // awaited call twice.
    svc::LocalCaptureRecordingContext context = options.context;
    svc::LocalCaptureMainMessage message{
        svc::LocalCaptureMainMessage::StartRecording{std::move(ids), std::move(options)}};
    co_await send_to_service(std::move(message));
    // Its status says Ready until the recording has started: nothing must drop it before.
    if (session_) session_->start_sent_at = std::chrono::steady_clock::now();
    // After the end of the session it replaced, if any: the recording actor takes the ends
    // told from here on for this start's.
    try {
      publish_report(events_, reports_, Event{Event::RecordingStartSent{std::move(context)}});
    } catch (...) {
      tavmir_log::error(kTarget, "Failed to forward the sent start to event channel: {}", capture_error_text());
    }
    co_await drop_expired_session();
  }

  tavmir_async::Task<void> loop() {
    using tavmir_async::branch;
    for (;;) {
      auto next = co_await tavmir_async::select(branch<"shutdown">(stop_.shutdown_token.cancelled_op()),
                                                branch<"request">(requests_.recv_op()));
      if (next.is<"shutdown">()) break;
      auto& request = next.get<"request">();
      if (!request) break;
      std::string failure;
      try {
        co_await dispatch(*this, std::move(*request));
      } catch (...) {
        failure = capture_error_text();
      }
      if (!failure.empty()) {
        tavmir_log::error(kTarget, "Failed to handle local capture preview actor request: {}", failure);
      }
    }
  }

  // What a request needs of the session: the sources it captures (the previous session's
  // previews of them go on), the sources it previews, the previous session again, or nothing
  // (any session does).
  struct Wanted {
    enum class Kind { Nothing, Sources, Preview, Restart };
    Kind kind = Kind::Nothing;
    const std::vector<SourceSpec>* sources = nullptr;
  };

  // Keeps the current session when it is busy or already serves `wanted` (a restart never
  // keeps it); otherwise ends it and starts the one `wanted` needs, if any.
  tavmir_async::Task<void> ensure_session(Wanted wanted) {
    if (session_ && wanted.kind != Wanted::Kind::Restart) {
      if (session_->busy()) co_return;
      if (serves(wanted)) {
        tavmir_log::debug(kTarget, "Existing local capture session is compatible, preserving the current one");
        co_return;
      }
    }
    std::optional<SessionDescriptor> previous;
    if (session_) previous = co_await terminate_session();
    auto created = co_await create_session(wanted, previous);
    if (created) co_await start_session(std::move(*created));
  }

  bool serves(const Wanted& wanted) const {
    if (!wanted.sources) return true;
    for (const auto& spec : *wanted.sources) {
      if (!sources_contain_spec(session_->descriptor.sources, spec)) return false;
    }
    return true;
  }

  // A session that nothing previews ends, unless it is recording or serves the open recorder.
  tavmir_async::Task<void> drop_expired_session() {
    if (!session_ || !session_->descriptor.previewed_sources.empty()) co_return;
    if (session_->busy()) {
      tavmir_log::debug(kTarget, "Local capture session is busy, not dropping");
    } else if (serves_open_recorder()) {
      tavmir_log::debug(kTarget, "Local capture session serves the open recorder, not dropping");
    } else {
      tavmir_log::debug(kTarget, "Dropping expired local capture session");
      co_await terminate_session();
    }
  }

  bool serves_open_recorder() const { return session_->prepared && options_.recorder_open && options_.recorder_open(); }

  // At each status of the session: one kept for the recorder, which nothing previews, ends
  // once the recorder has closed and no take holds it.
  tavmir_async::Task<void> drop_once_unneeded() {
    if (!session_ || !session_->prepared || !session_->descriptor.previewed_sources.empty() || session_->busy() ||
        serves_open_recorder()) {
      co_return;
    }
    tavmir_log::debug(kTarget, "Dropping expired local capture session");
    co_await terminate_session();
  }

  tavmir_async::Task<void> send_to_service(svc::LocalCaptureMainMessage message) {
    auto service = session_->service;
    co_await service->send(std::move(message));
  }

  tavmir_async::Task<void> to_running_session(svc::LocalCaptureMainMessage message, const char* missing) {
    co_await ensure_session(Wanted{});
    if (!session_) {
      tavmir_log::warn(kTarget, "{}", missing);
      co_return;
    }
    co_await send_to_service(std::move(message));
    co_await drop_expired_session();
  }

  tavmir_async::Task<std::optional<LocalCaptureSession>> create_session(
      const Wanted& wanted, const std::optional<SessionDescriptor>& previous) {
    SessionDescriptor descriptor;
    switch (wanted.kind) {
      case Wanted::Kind::Sources:
        descriptor.sources = *wanted.sources;
        if (previous) {
          for (const auto& spec : previous->previewed_sources) {
            if (sources_contain_spec(*wanted.sources, spec)) descriptor.previewed_sources.push_back(spec);
          }
        }
        break;
      case Wanted::Kind::Preview:
        descriptor.sources = *wanted.sources;
        descriptor.previewed_sources = *wanted.sources;
        break;
      case Wanted::Kind::Restart:
        if (!previous) throw tavmir::Error("Can't restart session after crash, no previous session found");
        descriptor.sources = previous->sources;
        descriptor.previewed_sources = previous->previewed_sources;
        break;
      case Wanted::Kind::Nothing:
        co_return std::nullopt;
    }
    auto [preserve_cursor, show_overlay] = co_await read_local_capture_settings();
    auto args = capture_args(descriptor.sources, preserve_cursor, show_overlay);
    auto handle = co_await svc::LocalCaptureHandle::spawn(ipc_, std::move(args), false, options_.spawn);
    LocalCaptureSession session;
    session.descriptor = std::move(descriptor);
    session.service = std::make_shared<svc::LocalCaptureHandle>(std::move(handle));
    session.id = ++last_session_;
    session.oom_kills = options_.oom_kills();
    // Opened at once, while its pid is still the service's (the system does not hand a pid
    // out again so soon): a service already ended reads as nothing.
    session.memory = std::make_shared<const tavmir_machine::ProcessMemory>(static_cast<int>(session.service->pid()));
    co_return std::optional<LocalCaptureSession>(std::move(session));
  }

  tavmir_async::Task<void> start_session(LocalCaptureSession session) {
    tavmir_log::info(kTarget, "Starting new local capture session (descriptor: {})", debug_text(session.descriptor));
    // Throws the two texts of a dead service or a taken receiver; the session is then
    // dropped, which ends its process.
    auto incoming = co_await session.service->take_receiver();
    tavmir_async::spawn(
        on_service_exit(std::move(incoming), self_, std::weak_ptr<svc::LocalCaptureHandle>(session.service), session.id))
        .detach();
    std::vector<std::string> ids;
    for (const auto& spec : session.descriptor.sources) ids.push_back(spec.source);
    tavmir_async::spawn(clear_capture_diagnostics(commands_, std::move(ids))).detach();
    session_ = std::move(session);
  }

  // `over`: the session ends whatever it was doing (its service is gone, or being killed).
  tavmir_async::Task<std::optional<SessionDescriptor>> terminate_session(bool over = false) {
    if (!session_) co_return std::nullopt;
    if (!over && session_->busy()) {
      auto service = session_->service;
      const auto status = co_await service->lock_state();
      if (!status.is_exited()) throw tavmir::Error("Can't terminate a busy session that is still going");
    }
    tavmir_log::debug(kTarget, "Terminating existing local capture session");
    LocalCaptureSession ended = std::move(*session_);
    session_.reset();
    pending_stop_.reset();
    // Never fails: after the limit the process is killed.
    co_await ended.service->terminate(kTerminateLimit);
    try {
      publish_report(events_, reports_, Event{Event::StatusUpdate{std::nullopt}});
    } catch (...) {
      tavmir_log::error(kTarget, "Failed to forward status update to event channel: {}", capture_error_text());
    }
    co_return std::optional<SessionDescriptor>(std::move(ended.descriptor));
  }

  // The quit's end of the session: its service is asked to end and waited for (killed after
  // the limit); nobody listens for its status any more.
  tavmir_async::Task<void> end_session_at_quit() {
    if (!session_) co_return;
    LocalCaptureSession ended = std::move(*session_);
    session_.reset();
    pending_stop_.reset();
    co_await ended.service->terminate(kTerminateLimit);
  }

  // Waits for the read lock: a command is applied in an instant, and defaults here could hide
  // a cursor that the media record says is kept.
  tavmir_async::Task<std::pair<bool, bool>> read_local_capture_settings() {
    auto read = [](const tavmir_store::store::Store& state) {
      return std::pair<bool, bool>(state.root.settings.preserve_original_cursor,
                                   state.root.settings.show_screen_capture_overlay);
    };
    const auto view = store_.view();
    co_return co_await view.read_with(read);
  }

  void note_service_memory(std::uint64_t session) {
    if (!session_ || session_->id != session || !session_->memory) return;
    const auto now = std::chrono::steady_clock::now();
    if (session_->memory_read_at && now - *session_->memory_read_at < kMemoryReadInterval) return;
    session_->memory_read_at = now;
    if (auto held = session_->memory->held()) session_->held_memory = held;
  }

  tavmir_async::Task<void> send_command(tavmir_store::CommandKind kind) {
    auto command = follow_up(std::move(kind));
    co_await commands_.send(std::move(command));
  }

 public:
  // The previews of a session's service that wait, each the newest of its source and kind.
  tavmir_async::Task<void> service_previews(std::uint64_t session, WaitingPreviewsPtr previews) {
    std::map<std::pair<bool, std::string>, WaitingPreviews::Preview> taken;
    {
      std::lock_guard lock(previews->mutex);
      taken.swap(previews->previews);
      previews->woken = false;
    }
    for (auto& [key, preview] : taken) {
      co_await service_message(std::move(preview.message), session, std::move(preview.ticket));
    }
  }

  // One message of a session's service; the ticket holds its frame bytes until it is handled.
  tavmir_async::Task<void> service_message(svc::LocalCaptureServiceMessage message, std::uint64_t session,
                                           [[maybe_unused]] FrameTicketPtr ticket) {
    using M = svc::LocalCaptureServiceMessage;
    note_service_memory(session);
    if (auto* ready = std::get_if<M::SourceReady>(&message.value)) {
      CommandKind command = CommandKind::CaptureDiagnosticsReady{std::move(ready->source)};
      co_await send_command(std::move(command));
    } else if (auto* media = std::get_if<M::MediaUpdates>(&message.value)) {
      try {
        publish_report(events_, reports_, Event{Event::MediasFinalized{std::move(media->updates), std::move(media->context)}});
      } catch (...) {
        throw tavmir::Error("Failed to forward medias finalized to event channel: " + capture_error_text());
      }
    } else if (auto* status = std::get_if<M::StatusUpdate>(&message.value)) {
      if (session_ && session_->id != session) {
        tavmir_log::debug(kTarget, "Dropping status update of a replaced local capture session: {}",
                          tavmir_serde::debug_string(status->status));
        co_return;
      }
      if (session_) {
        session_->descriptor.status = status->status;
        // The stop was answered.
        if (!is_busy(status->status)) pending_stop_.reset();
        // So was the start.
        if (is_busy(status->status)) session_->start_sent_at.reset();
      } else {
        tavmir_log::warn(kTarget, "Received status update for non-existing session");
      }
      try {
        publish_report(events_, reports_, Event{Event::StatusUpdate{std::move(status->status)}});
      } catch (...) {
        throw tavmir::Error("Failed to forward status update to event channel: " + capture_error_text());
      }
      if (session_ && session_->id == session) co_await drop_once_unneeded();
    } else if (auto* video = std::get_if<M::PreviewVideoPacket>(&message.value)) {
      std::shared_ptr<const tavmir_sample::VideoSample> sample;
      try {
        sample = std::move(video->packet).into_sample(pool_);
      } catch (const tavmir_shared_pool::BoundExceeded&) {
        co_return;  // the pool has said so, at most once a second
      } catch (...) {
        tavmir_log::warn(kTarget, "Failed to deserialize video packet from local capture preview actor: {}",
                         capture_error_text());
        co_return;
      }
      try {
        events_.send(Event{Event::PreviewVideoSample{std::move(video->source), std::move(sample)}});
      } catch (const std::exception&) {
        tavmir_log::error(kTarget, "Failed to forward video packet to local capture preview actor: channel closed");
      }
    } else if (auto* audio = std::get_if<M::PreviewAudioPacket>(&message.value)) {
      std::shared_ptr<const tavmir_sample::AudioSample> sample;
      try {
        sample = std::move(audio->packet).into_sample(pool_);
      } catch (const tavmir_shared_pool::BoundExceeded&) {
        co_return;
      } catch (...) {
        tavmir_log::warn(kTarget, "Failed to deserialize audio packet from local capture preview actor: {}",
                         capture_error_text());
        co_return;
      }
      try {
        events_.send(Event{Event::PreviewAudioSample{std::move(audio->source), std::move(sample)}});
      } catch (const std::exception&) {
        tavmir_log::error(kTarget, "Failed to forward audio packet to local capture preview actor: channel closed");
      }
    } else if (auto* error = std::get_if<M::ErrorPacket>(&message.value)) {
      auto shared = std::make_shared<const svc::LocalCaptureError>(error->error);
      try {
        publish_report(events_, reports_, Event{Event::ErrorPacket{error->source, shared}});
      } catch (...) {
        throw tavmir::Error("Failed to forward error packet to event channel: " + capture_error_text());
      }
      // An error of no source is the service's refusal of a start: its session is free again.
      if (!error->source && session_ && session_->id == session && session_->start_sent_at) {
        session_->start_sent_at.reset();
        co_await drop_expired_session();
      }
      if (error->source && session_ && session_->id == session) {
        std::string text = diagnostic_text(*shared);
        if (svc::tells_of_memory(text) && session_->told_of_memory.insert(text).second) {
          co_await tell_short_of_memory(text, tavmir_store::NotificationKind::Warning);
        }
        if (!tavmir_capture::capture::is_leaving_out_pictures(text)) session_->told[*error->source] = std::move(text);
      }
      // A silent source is reported again and again: one diagnostics command per source
      // and second is enough for the store.
      const auto now = std::chrono::steady_clock::now();
      if (error->source) {
        auto last = last_diagnostics_.find(*error->source);
        if (last != last_diagnostics_.end() && now - last->second < kDiagnosticsInterval) co_return;
        last_diagnostics_[*error->source] = now;
      }
      if (error->source) {
        CommandKind command = CommandKind::CaptureDiagnosticsError{*error->source, diagnostic_text(*shared)};
        co_await send_command(std::move(command));
      }
    }
  }

 private:
  tavmir::ipc::manager::IpcManagerHandle ipc_;
  tavmir_shared_pool::ConsumerPool pool_;
  command::CommandActorHandle commands_;
  tavmir_store::manager::StoreManager store_;
  tavmir_async::mpsc::Sender<Request> self_;
  tavmir_async::mpsc::Receiver<Request> requests_;
  EventSender events_;
  EventSender reports_;
  tavmir_async::StopPair stop_;
  LocalCaptureOptions options_;
  std::optional<LocalCaptureSession> session_;
  std::uint64_t last_session_ = 0;
  // The stop of the current session that its service has not answered yet.
  std::optional<std::uint64_t> pending_stop_;
  std::uint64_t last_stop_ = 0;
  std::deque<std::chrono::steady_clock::time_point> crashes_;
  std::optional<std::chrono::steady_clock::time_point> memory_kill_told_at_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_diagnostics_;
};

}  // namespace local_capture_detail

namespace {

// A whole screen is the same whether its configuration is absent or a screen without a region.
const tavmir_store::SourceConfiguration* configuration_of(const tavmir_store::SourceSpec& spec) {
  using C = tavmir_store::SourceConfiguration;
  if (!spec.configuration) return nullptr;
  const auto* screen = std::get_if<C::Screen>(&spec.configuration->value);
  if (screen != nullptr && !screen->region) return nullptr;
  return &*spec.configuration;
}

}  // namespace

bool same_spec(const tavmir_store::SourceSpec& a, const tavmir_store::SourceSpec& b) {
  if (a.source != b.source) return false;
  const auto* config_a = configuration_of(a);
  const auto* config_b = configuration_of(b);
  if ((config_a == nullptr) != (config_b == nullptr)) return false;
  if (config_a == nullptr) return true;
  using C = tavmir_store::SourceConfiguration;
  const auto* ca = std::get_if<C::Camera>(&config_a->value);
  const auto* cb = std::get_if<C::Camera>(&config_b->value);
  if (ca || cb) {
    return ca && cb && ca->width == cb->width && ca->height == cb->height && ca->framerate == cb->framerate;
  }
  const auto& ra = *std::get<C::Screen>(config_a->value).region;
  const auto& rb = *std::get<C::Screen>(config_b->value).region;
  return ra.x == rb.x && ra.y == rb.y && ra.width == rb.width && ra.height == rb.height;
}

bool sources_contain_spec(const std::vector<tavmir_store::SourceSpec>& sources, const tavmir_store::SourceSpec& spec) {
  for (const auto& s : sources) {
    if (same_spec(s, spec)) return true;
  }
  return false;
}

tavmir::service::LocalCaptureArgs capture_args(const std::vector<tavmir_store::SourceSpec>& sources,
                                               bool preserve_original_cursor, bool show_screen_capture_overlay) {
  namespace svc = tavmir::service;
  using C = tavmir_store::SourceConfiguration;
  svc::LocalCaptureArgs args;
  for (const auto& spec : sources) {
    svc::LocalCaptureSourceSpecRequest request;
    request.source = spec.source;
    if (spec.configuration) {
      if (const auto* camera = std::get_if<C::Camera>(&spec.configuration->value)) {
        svc::LocalCaptureSourceConfiguration::Camera c;
        c.resolution = {camera->width, camera->height};
        c.framerate = static_cast<float>(camera->framerate);
        request.configuration = svc::LocalCaptureSourceConfiguration{c};
      } else {
        svc::LocalCaptureSourceConfiguration::Screen s;
        if (const auto& region = std::get<C::Screen>(spec.configuration->value).region) {
          s.region = tavmir_capture::capture::ScreenCaptureRegion{region->x, region->y, region->width, region->height};
        }
        request.configuration = svc::LocalCaptureSourceConfiguration{s};
      }
    }
    args.sources.push_back(std::move(request));
  }
  args.queue_configuration = svc::LocalCaptureQueueConfiguration::Balanced;
  args.preserve_original_cursor = preserve_original_cursor;
  args.show_screen_capture_overlay = show_screen_capture_overlay;
  return args;
}

std::optional<std::string> dead_service_error(const tavmir_store::store::Store& state) {
  auto selection = selectors::select_recording_target(state);
  const auto* sources = std::get_if<std::vector<selectors::RecordingSource>>(&selection);
  if (sources == nullptr) return std::nullopt;
  const auto& diagnostics = state.root.capture.diagnostics;
  for (const auto& source : *sources) {
    auto found = diagnostics.find(source.source);
    if (found == diagnostics.end() || !found->second.error) continue;
    const auto& error = *found->second.error;
    if (error.starts_with(kFailedBeforeReadyError) || error == kKeptCrashingError) return error;
  }
  return std::nullopt;
}

std::string debug_text(const SessionDescriptor& descriptor) {
  return fmt::format("SessionDescriptor {{ sources: {}, previewed_sources: {}, status: {} }}",
                     tavmir_serde::debug_string(descriptor.sources),
                     tavmir_serde::debug_string(descriptor.previewed_sources),
                     tavmir_serde::debug_string(descriptor.status));
}

LocalCaptureActorHandle spawn(const tavmir::ipc::manager::IpcManagerHandle& ipc,
                              const tavmir_shared_pool::ConsumerPool& pool, command::CommandActorHandle commands,
                              const tavmir_store::manager::StoreManager& store, LocalCaptureOptions options) {
  auto [tx, rx] = tavmir_async::mpsc::channel<LocalCaptureRequest>(kLocalCaptureQueueCapacity);
  // Both broadcasts start without subscribers.
  EventSender events(kEventCapacity);
  EventSender reports(kReportCapacity);
  tavmir_async::StopPair stop;
  auto actor = std::make_shared<local_capture_detail::LocalCaptureActor>(ipc, pool, std::move(commands), store, tx,
                                                                         std::move(rx), events, reports, stop,
                                                                         std::move(options));
  tavmir_async::spawn(local_capture_detail::LocalCaptureActor::run(std::move(actor))).detach();
  return LocalCaptureActorHandle(std::move(tx), std::move(events), std::move(reports), std::move(stop));
}

}  // namespace tavmir::process::main::runtime::actors::local_capture
