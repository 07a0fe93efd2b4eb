#pragma once

// The "local_capture" service: resolves the requested sources against the machine's
// connected sources, opens one capture session over them, announces each source once it
// delivers, previews video at its rate and every audio block by shared-memory reference,
// reports its status every second and the sources that fall silent, and records on
// request (record/mod.hpp: the handler hands the recording its samples and cursor events
// and turns what it hears of it into service messages). One task owns all of the state;
// no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "ipc/client.hpp"
#include "service/services/local_capture/memory_plan.hpp"
#include "service/services/local_capture/record/mod.hpp"
#include "service/types.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/source.hpp"
#include "tavmir_capture/source_manager.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/repeats.hpp"
#include "tavmir_machine/machine.hpp"
#include "tavmir_service_model/messages.hpp"
#include "tavmir_time/time.hpp"

namespace tavmir::service::services::local_capture {

using HandOver = types::HandOver<LocalCaptureArgs, LocalCaptureMainMessage>;

// Where the handler's messages go: offered without waiting (false: the queue is full and
// the message is dropped; throws once the channel is closed), or queued waiting for room.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual bool try_send(const LocalCaptureServiceMessage& message) = 0;
  virtual tavmir_async::Task<void> send(LocalCaptureServiceMessage message) = 0;
  // A preview offered like try_send (null: dropped), with what tells once the main process
  // has read it off the connection; a sink that cannot tell has it read at once.
  virtual std::shared_ptr<const ipc::client::Delivery> try_send_preview(const LocalCaptureServiceMessage& message);
};
std::shared_ptr<MessageSink> ipc_sink(std::shared_ptr<ipc::client::IpcClient> client);

struct SelectedCaptureSource {
  tavmir_capture::SharedSource source;
  tavmir_capture::SourceStatus status = tavmir_capture::SourceStatus::Connected;
  bool authorized = false;
  std::optional<LocalCaptureSourceConfiguration> configuration;
};

// How the session captures a selected camera: the size and rate that its configuration
// asks, if any.
tavmir_capture::capture::CameraCaptureConfig camera_capture_config(const SelectedCaptureSource& camera);

// How the session captures a selected screen: its region, if its configuration asks one,
// at 60 a second at most, its cursor as the arguments say.
tavmir_capture::capture::ScreenCaptureConfig screen_capture_config(const SelectedCaptureSource& screen,
                                                                   const LocalCaptureArgs& args,
                                                                   tavmir_execution_scope::ExecutionScope scope);

// The capture options of the selected sources; unauthorized ones are left out (logged).
// Video in NV12, BGRA or RGBA, in that order of preference; a pool delay of 100 ms.
// Lane capacities per source: microphones 200/150/150 (four or three seconds of 20-ms
// blocks), cameras and screens 120/60/60 (two seconds or one at 60 a second) for
// HighQuality/Balanced/LowMemory, times the number of sources of the kind (at least 1).
// Whatever the lanes' counts, the frames of one screen hold at most 384/256/128 MiB and those
// of one camera 96/64/32 MiB (the capture leaves pictures out past it: CaptureOptions), or,
// for a frame larger than a twelfth of that, twelve of its buffers: what a 60 Hz source
// holds with an encoder that keeps up (the latest frame, the next one, the six of the
// pool's delay and the previews held) and as much again for the encoder to fall behind.
// The frames of all the session's cameras and screens together hold what `memory_plan`
// gives them of `machine`, each source keeping room for its minimum of frames within it; a
// source whose minimum does not fit is told once with the words that name the memory
// (service/recording_errors.hpp). A source that the plan leaves out is not captured (a
// screen's cursor is followed, CaptureOptions::screens_left_out).
tavmir_capture::capture::CaptureOptions capture_options(const std::vector<SelectedCaptureSource>& selected,
                                                        const LocalCaptureArgs& args,
                                                        tavmir_execution_scope::ExecutionScope scope,
                                                        const tavmir_machine::Machine& machine =
                                                            tavmir_machine::read_machine());

// A start or stop request queued for the handler's loop.
struct LocalCaptureRequest {
  struct StartRecording {
    std::vector<std::string> sources;
    LocalCaptureRecordingOptions options;
    record::Instant requested_at;
  };
  struct StopRecording {
    // When the main process's stop came in; none: when the loop takes it.
    std::optional<record::Instant> requested_at;
  };
  std::variant<StartRecording, StopRecording> value;
  // A start queued again to wait for its sources (LocalCaptureHandler::waiting_starts).
  bool waiting = false;
};

struct HandlerOptions {
  record::Clock clock = record::system_clock();
  record::WorkerWaits waits;
  tavmir_capture::source::SourceManagerOptions sources;
  std::chrono::milliseconds start_retry{10};
  std::chrono::milliseconds start_timeout{5000};
  // How long a stop waits at most for the sound captured before it, which a sound server
  // under load hands over late (a source silent that long is told of by the watchdog).
  std::chrono::milliseconds stop_catch_up{2000};
  // The machine as it is now (tests); empty: tavmir_machine::read_machine.
  std::function<tavmir_machine::Machine()> machine;
};

// The state of a running handler and its operations; each runs to its end inside the loop.
struct LocalCaptureHandler {
  LocalCaptureHandler(LocalCaptureArgs args, std::shared_ptr<MessageSink> service, HandlerOptions options);

  LocalCaptureArgs args;
  std::shared_ptr<MessageSink> service;
  HandlerOptions options;
  std::vector<SelectedCaptureSource> selected_sources;
  std::optional<record::RecordingSession> recording_session;
  // The take of the recording: every MediaUpdates message of it carries it.
  LocalCaptureRecordingContext recording_context;
  std::optional<record::Instant> last_lag_report_at;
  std::unordered_set<std::string> ready_sources;
  // The sources whose capture has ended (told on the errors channel as their end), and those
  // that were not listed when the session began (told as not found): they are neither waited
  // for nor watched, and a take leaves them out. A session follows the sources as the
  // machine lists them: a microphone or a camera among them that the source manager lists
  // again, in a list made after its end, is captured again (`capture_returned_sources`), once
  // no take that records it is running.
  std::unordered_set<std::string> ended_sources;
  // The source manager's passes when each of them ended.
  std::unordered_map<std::string, std::uint64_t> ended_at_pass;
  // The listing of each that could not be captured again: tried again once its listing changes.
  std::unordered_map<std::string, tavmir_capture::SharedSource> failed_listing;
  // The source manager's list and its passes so far, and the capture session's new capture
  // of a microphone, a camera or a screen (CaptureSession::capture_again; it throws for one
  // it cannot open); empty: nothing is captured again.
  std::function<std::vector<tavmir_capture::SourceEntry>()> listed_sources;
  std::function<std::uint64_t()> listing_passes;
  // The microphones as the sound server lists them now and the cameras as the machine does
  // (blocks: run off the loop's threads), asked by a start that wants one that has ended: a
  // user who plugs a microphone or a camera back and starts at once has it in the take.
  std::function<std::vector<tavmir_capture::SourceEntry>()> listed_now;
  std::function<void(const SelectedCaptureSource&)> capture_again;
  // The cameras and screens that the memory plan left out (they have ended, note_ended, but
  // the listing does not bring them back): each is planned again at the next take's start
  // and captured again (capture_again, a screen's too) where it fits. While left out it is
  // not captured and holds no preview: `leave_out` ends its capture
  // (CaptureSession::leave_out); empty: nothing to end.
  std::unordered_set<std::string> left_out_for_memory;
  // Those told so since the latest take began: each is told once a take.
  std::unordered_set<std::string> told_left_out;
  std::function<void(const std::string&)> leave_out;
  // The media of the take's sources that it left out: over, without a file, at its end.
  std::vector<record::MediaUpdate> left_out_of_take;
  std::unordered_map<std::string, record::Instant> last_packet_at;
  // The pictures each camera or screen has left out for its budget so far (the capture
  // session's count), and the count at the watchdog's last look: a ready source that leaves
  // its pictures out while its frames hold the budget (a take's files being finished) is
  // capturing, not silent, unless a take records it: a source that keeps no picture for 3 s
  // of its take is told as a silent one is.
  std::function<std::uint64_t(const std::string&)> pictures_left_out;
  // Tells the capture session when a recorded camera's or screen's next picture would wait
  // too long for its encoder, or behind two others (let_in.hpp's kMostWait and
  // kBehindPictures, counting those on their way while it is behind, at its pace:
  // waits_too_long): the source then leaves it out where it captures it, as for its
  // budget, told in the encoder's words ("its encoder is behind"), so that what a crash
  // loses stays within about 2 s however far the encoder falls behind, and no picture is
  // copied only to wait.
  std::function<void(const std::string&, std::function<bool()>)> hold_back;
  std::unordered_map<std::string, std::uint64_t> left_out_seen;
  // The machine the session was given and its memory's plan (memory_plan.hpp), read at the
  // session's start and again at each take's (plan_memory): the group's cache and its other
  // processes change over hours. The take's codecs and the session's frames are bounded by
  // it, and a recorded source that keeps no picture for 3 s of its take while its pictures
  // are left out, in a session short of memory, is told once a take in the words that name
  // the memory.
  tavmir_machine::Machine machine;
  MemoryPlan memory;
  std::unordered_set<std::string> told_short_of_memory;
  // What the capture session's frames hold now, and its new bound on them
  // (CaptureSession::frames_held, set_frames_budget); empty: nothing is bounded again.
  std::function<std::uint64_t()> frames_held;
  std::function<void(std::optional<std::uint64_t>, std::uint32_t)> set_frames_budget;
  // When the watchdog last looked: a look long after the one before means the handler itself
  // was held up (the process stopped, the machine suspended), not its sources.
  std::optional<record::Instant> last_watch_at;
  // The lanes' losses not yet said, and where each source's latest packet ended.
  struct PendingLag {
    std::uint64_t count = 0;
    std::unordered_set<std::string> told;
  };
  std::unordered_map<std::string, PendingLag> pending_lags;
  std::unordered_map<std::string, tavmir_time::Time> last_packet_end;
  // A machine that cannot keep up lags again and again: one line per lane and source every
  // few seconds, with the count of those left out.
  tavmir_log::RepeatLimiter lag_repeats;
  std::uint64_t lagged_packets = 0;
  std::uint64_t total_packets = 0;
  bool all_sources_ready = false;
  std::unordered_map<std::string, record::Instant> last_preview_at;
  // The last previews sent of each source, held until kHeldPreviews more were sent and, for
  // sound, every block the main process has not read yet, up to kHeldSoundPreviews (a sound
  // server hands over up to two seconds of blocks at once, and every block is previewed).
  // A camera's or a screen's held pictures are also bounded by their buffers' bytes, at
  // kHeldPreviewBytes (four 1080p frames, two 4K ones, one of 5K; always the newest): they
  // lie in the source's budget, which has room for them beside the frames the recording
  // needs (capture_options), so that they never take those frames' room, however large
  // the frame; where memory is short (MemoryPlan::short_of_memory) a source has only its
  // fewest frames to itself, and keeps kHeldByPreview of them. Past those, previews are latest-wins: a source's next one waits until the
  // oldest held one has been read, so that every preview the main process may still open
  // keeps its buffer, however far behind it reads.
  static constexpr std::size_t kHeldPreviews = 4;
  static constexpr std::size_t kHeldSoundPreviews = 128;
  static constexpr std::uint64_t kHeldPreviewBytes = std::uint64_t{64} << 20;
  struct HeldPreview {
    std::shared_ptr<const void> sample;
    std::shared_ptr<const ipc::client::Delivery> delivery;
    std::uint64_t bytes = 0;  // a picture's buffer, or its inline planes
  };
  std::unordered_map<std::string, std::deque<HeldPreview>> held_previews;
  record::Instant started_at;
  // A stop waiting for the sound captured before it; the starts that came meanwhile.
  std::optional<record::Instant> stopping_since;
  std::vector<LocalCaptureRequest::StartRecording> starts_after_stop;
  // The starts queued again to wait for their sources, and how many of them (the first in
  // the queue) a stop has ended since: an ended one does nothing when its turn comes.
  std::size_t waiting_starts = 0;
  std::size_t ended_starts = 0;
  tavmir_async::mpsc::Sender<LocalCaptureRequest> request_tx;
  tavmir_async::mpsc::Receiver<LocalCaptureRequest> request_rx;
  tavmir_async::mpsc::Sender<record::MediaUpdate> media_updates_tx;
  tavmir_async::mpsc::Receiver<record::MediaUpdate> media_updates_rx;

  void handle_capture_packet(tavmir_capture::capture::CapturePacket packet);
  // A lane ("high-priority", "normal-priority", "low-priority") lost `count` packets: said
  // once, with the hole it left, by the next packet of each of its sources ("Lagged <n>
  // packets from <lane> capture: a hole of <s> s in <source>").
  void note_lag(const std::string& lane, std::uint64_t count);
  void handle_request(LocalCaptureMainMessage message);
  // A recording's media offset, as the main process's MediaUpdates.
  void handle_media_updates(record::MediaUpdate update);
  void send_status_update();
  LocalCaptureStatus status() const;
  // Ready once every requested source has delivered or ended, one at least delivering.
  void check_ready();
  // A capture error as the main process's ErrorPacket, with the error's own text; a source's
  // end also stops the wait for it.
  void send_error_packet(const tavmir_capture::capture::CaptureErrorPacket& event);
  // `id` is over for this session until it is listed again: told as its end or as not found.
  void note_ended(const std::string& id);
  // The ended microphones and cameras that the source manager lists again (see
  // ended_sources), or that `fresh` lists (a list made now), are captured again: each is
  // announced with SourceReady once it delivers, and the next take records it. A camera is
  // the one that went when it is listed under the same device identity (its id: the node's
  // stable link, by its device's id where the machine gives one) and, where the session knew
  // it, with the same device name. The status tick and each start look.
  void capture_returned_sources(const std::vector<tavmir_capture::SourceEntry>* fresh = nullptr);
  // The recorded sources whose files could not be written since the last call, each told
  // once as an error of that source (service/recording_errors.hpp); the recording goes on.
  void tell_source_failures();
  void check_source_packet_timeouts();
  std::vector<tavmir_capture::SharedSource> find_source(const std::vector<std::string>& ids) const;
  // A queued start or stop request.
  tavmir_async::Task<void> handle_local_request(LocalCaptureRequest request);
  // Finalises a recording still running when the loop ends, and reports it if it can.
  tavmir_async::Task<void> finish_recording_at_end();
  // A stop ends the take at its instant but is finished (the files, their MediaUpdates, the
  // status) only once the sound captured before it came, or `stop_catch_up` passed: the
  // loop asks after every event, and finishes it when due. Starts that came meanwhile go
  // after it.
  bool stop_due() const;
  tavmir_async::Task<void> finish_stop();
  // A stop ends every start that waits (queued again for its sources, or behind the stop
  // under way): the main process has stopped its take, and nothing may record it behind the
  // user's back. Each is told as a start refused, "The recording was stopped before it
  // started".
  tavmir_async::Task<void> end_waiting_starts();
  // Reads the machine and plans its memory for the sources still captured and those left
  // out for memory before, logging both ("The machine given: ...", "The frames of the
  // session may hold ..."), and bounds the session's frames by it. A camera or screen whose
  // fewest frames do not fit is told to the main process as an error of that source, in the
  // plan's words, its capture ended and its previews let go, and has ended (note_ended):
  // the others are captured and recorded without it. One left out before that fits now is
  // captured again ("Source <id> fits in the memory again: capturing it again"). A take's
  // start plans after the sources that came back are captured again.
  void plan_memory();
  // While a take records short of memory (MemoryPlan::short_of_memory), the machine is read
  // and planned again at each status tick: where what the program can still get has grown
  // (another program let go of its memory), the session's frames are bounded anew, logged
  // as plan_memory does; the take's codecs and sources stay as they are.
  void plan_again_while_short();
  // The recording's sources that its workers encode leave their next pictures out while
  // those would wait too long (hold_back); a start does it for its sources.
  void follow_encoders(const std::vector<std::string>& sources);

 private:
  // The selected sources whose capture has not ended.
  std::vector<SelectedCaptureSource> captured_sources() const;
  // "The frames of the session may hold <size>, each camera or screen keeping <n> of its own".
  void log_frames_bound() const;
  tavmir_async::Task<void> start_recording(LocalCaptureRequest::StartRecording request);
  tavmir_async::Task<void> stop_recording(LocalCaptureRequest::StopRecording request);
};

// The service body. Returns at Exit or when a channel closes (a recording still running
// is finished first); throws set-up failures and failures of the loop.
tavmir_async::Task<void> run(HandOver hand_over, HandlerOptions options = {});
// The same body with its messages going to `service` (`run` hands it the IPC client's).
tavmir_async::Task<void> run_with(LocalCaptureArgs args, std::shared_ptr<MessageSink> service,
                                  tavmir_async::mpsc::Receiver<LocalCaptureMainMessage> incoming,
                                  tavmir_async::CancellationToken cancellation, HandlerOptions options = {});

}  // namespace tavmir::service::services::local_capture
