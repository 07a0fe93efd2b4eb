#pragma once

// One recording: an encode worker per recorded source, a cursor-encode worker per source
// whose media has a cursor tracking file, and the clock that takes the pauses out of every
// sample and cursor event before they reach them. It knows nothing of the service around
// it: its owner hands it the captured samples and events, and hears of it through the
// media updates it queues (each medium's offset) and the ones `finalize` returns (each
// medium's duration).
//
// Times: samples and events carry the capture clock's stamps (nanoseconds of
// CLOCK_MONOTONIC); each recorded sample is shifted back by the paused total so far, and
// cursor events are made relative to their screen's first recorded frame. Once every source
// has started, each medium's offset (how much earlier it starts than the last to start) is
// queued; at the end each medium's duration is returned. The latest frame of each video
// source, as captured, is kept: it extends the source up to a pause (before every file is
// flushed) and up to the stop. A sound's end is where its latest sound ends: its file
// leaves out sound stamped over sound it holds and has silence where the stamps leave a gap.
//
// A stop (`stop`) comes before `finalize`: a sound server under load hands over its sound
// late, so what was captured before the stop may still be on its way. The owner goes on
// handing over samples until `caught_up` (or a limit of its own) and then finalises; what
// is stamped after the stop is left out. The clock's instants and the samples' stamps are
// both CLOCK_MONOTONIC, so the stop is a stamp too.
//
// Everything runs on the owner's task; nothing here waits except `start` and `finalize`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/services/local_capture/record/cursor_encoder.hpp"
#include "service/services/local_capture/record/encoder.hpp"
#include "service/services/local_capture/record/worker.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/source.hpp"
#include "tavmir_log/repeats.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_time/duration.hpp"
#include "tavmir_time/time.hpp"

namespace tavmir::service::services::local_capture::record {

using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock, replaceable in tests.
using Clock = std::function<Instant()>;
Clock system_clock();

// News of one medium: its offset once every source has started, or its duration once its
// file is finished (the other one none); at the finalisation, for a file that could not be
// finished, neither with the failure: the file keeps what was written, to be repaired.
struct MediaUpdate {
  std::string source_id;
  std::string media_id;
  std::optional<double> offset;
  std::optional<double> duration;
  std::optional<std::string> failure = std::nullopt;
  bool operator==(const MediaUpdate&) const = default;
};

// A recorded source whose file could not be written (a full or failing drive): its worker
// has ended, the other sources go on until the take stops.
struct SourceFailure {
  std::string source_id;
  tavmir::Error error;
  // The file was finished where the failure left it, holding `duration` seconds.
  bool finished = false;
  std::optional<double> duration = std::nullopt;
};
// What a user is told of such a failure: a drive's fault in the words every road uses
// (tavmir_base/drive_fault.hpp: "the drive is full", "the drive is gone", "the drive is
// read-only"), another system error's text ("File too large"), or the failure's own text.
std::string failure_reason(const tavmir::Error& error);
// The failure of a medium that no sample reached before its take was stopped (one stopped
// at once, or a source that stayed silent), a sound's or a picture's.
inline constexpr std::string_view kNoSoundCame = "no sound of its source came before the take was stopped";
inline constexpr std::string_view kNoPictureCame = "no picture of its source came before the take was stopped";
std::string_view nothing_came(bool sound);

// Where a recording's files go.
struct RecordingOptions {
  std::map<std::string, std::string> destination_ids;                              // source id -> media id
  std::map<std::string, std::filesystem::path> destination_paths;                  // media id -> its file
  std::map<std::string, std::filesystem::path> destination_cursor_tracking_paths;  // media id -> its track
  // Only named in the log: no hardware encoder exists on this platform.
  bool prefer_hardware_encoder = false;
  // What each camera's and screen's video codec may hold of memory (EncoderOptions::memory),
  // by source id; none: no bound.
  std::map<std::string, std::uint64_t> codec_memory;
  // The processors the service may keep busy (tavmir_machine::Processors::usable: a CPU
  // quota's as well as the affinity's; 0: unknown): the video codecs take their threads
  // from them (EncoderOptions::processors), and from kConvertAheadProcessors on a screen's
  // pictures (any BGRA or RGBA ones: a camera's NV12 go to the codec as they are) are
  // converted beside its codec (converts_ahead).
  std::uint32_t processors = 0;
};

// From four processors on, the conversion of each screen picture runs beside x264, on the
// encoder's own thread (EncoderOptions::convert_ahead), while the worker's thread feeds the
// codec: on two or three, x264's frame threads already keep the processors busy, and what
// little they leave the capture takes (bench/README.md, "tavmir-recording-steps-bench"). Not
// where the codec's memory is bounded: the pictures given ahead would hold two converted
// pictures more than its share counts.
inline constexpr std::uint32_t kConvertAheadProcessors = 4;
bool converts_ahead(std::uint32_t processors, std::uint64_t codec_memory);

class RecordingSession {
 public:
  struct Parts {
    std::vector<EncodeWorkerHandle> encoders;
    std::vector<CursorEncodeWorkerHandle> cursor_encoders;
    std::unordered_map<std::string, std::size_t> encoder_indices;
    std::unordered_map<std::string, std::string> media_ids;
    std::unordered_map<std::string, std::uint32_t> frame_rates;
    std::unordered_map<std::string, std::size_t> cursor_encoder_indices;
    // The sound sources: a stop waits for each of them, also one that has sent nothing yet.
    std::vector<std::string> sound_sources;
  };

  // Starts the workers of `sources` in order (each initialised before the next is made);
  // fails with "No destination ID for source <id>", "No destination path for media ID
  // <media>", "Destination path of media <media> is used twice: <path>", "Destination
  // path of media <media> is not absolute: <path>", "Destination folder of media <media>
  // does not exist: <path>", or the first worker's failure (the workers made so far then
  // finish their files on their own).
  static tavmir_async::Task<RecordingSession> start(std::vector<tavmir_capture::SharedSource> sources,
                                                    RecordingOptions options,
                                                    tavmir_async::mpsc::Sender<MediaUpdate> media_updates,
                                                    Clock clock = system_clock(), WorkerWaits waits = {});
  RecordingSession(Parts parts, tavmir_async::mpsc::Sender<MediaUpdate> media_updates, Clock clock,
                   WorkerWaits waits = {});
  RecordingSession(RecordingSession&&) noexcept = default;
  RecordingSession& operator=(RecordingSession&&) noexcept = default;

  // Re-time the sample and offer it to the source's worker (a full queue loses it with a
  // warning). Samples of other sources, of a source that failed, or while paused, are
  // dropped. A worker found ended makes its source a failed one (`take_failures`). Throws
  // "Invalid rate for source <id>" for a rate of 0.
  void process_video_sample(const std::string& id, std::shared_ptr<const tavmir_sample::VideoSample> sample);
  void process_audio_sample(const std::string& id, std::shared_ptr<const tavmir_sample::AudioSample> sample);
  // The same for a cursor event, relative to its screen's first recorded frame; a track
  // that cannot be written is logged once and takes no more events.
  static void process_cursor_event(RecordingSession* session, const tavmir_capture::capture::CursorEvent& event);

  // A pause first extends each video source up to it and flushes every file (what was
  // recorded reaches the disk); while paused every sample is dropped.
  void pause();
  void resume();
  bool paused() const { return paused_since_.has_value(); }

  // The take ends at `at`: samples and cursor events stamped after it are left out, the
  // recorded time stands still, a pause or resume changes nothing, and the finalisation
  // extends each video source to the stop's stamp. A second stop changes nothing.
  void stop(Instant at);
  bool stopped() const { return stop_.has_value(); }
  // Whether every sound source of this take has delivered up to the stop (its latest sound
  // ends there or later, or a block came from after it), one that has sent nothing yet
  // included; also true while paused, and before a stop.
  bool caught_up() const;
  tavmir_time::Duration paused_duration() const;
  double recorded_duration() const;
  bool records(const std::string& id) const { return parts_.encoder_indices.contains(id); }
  // The pictures of camera or screen `id` that wait for its worker; none for another source.
  std::shared_ptr<const PictureBacklog> backlog(const std::string& id) const;
  // The sources whose files could not be written since the last call, each once.
  std::vector<SourceFailure> take_failures() { return std::exchange(untold_failures_, {}); }

  // Extends each video source with its latest frame as captured: up to the stop's stamp
  // once stopped, otherwise by the time since that frame came.
  void send_synthetic_last_samples();

  // Finishes every worker (all asked at once, each after the samples queued before, then
  // each awaited in order) and gives one update per medium: its duration (for a source that
  // failed, what its file was finished with), or, for a file that could not be finished
  // (logged), its failure.
  static tavmir_async::Task<std::vector<MediaUpdate>> finalize(RecordingSession session);

  // What the timing keeps, per source (for tests and the status).
  const std::unordered_map<std::string, tavmir_time::Time>& start_times() const { return start_times_; }
  const std::unordered_map<std::string, tavmir_time::Time>& end_times() const { return end_times_; }
  const std::unordered_map<std::string, tavmir_time::Time>& last_sample_times() const { return last_sample_times_; }

 private:
  void send_media_start_times();
  // Whether a sample or event stamped `time` comes after the stop.
  bool after_stop(const tavmir_time::Time& time) const;
  // The time checks shared by video and audio; none when the sample is dropped.
  std::optional<tavmir_time::Time> retimed(const std::string& id, const tavmir_time::Time& time, bool refuse_repeats);
  void record_times(const std::string& id, const tavmir_time::Time& t, tavmir_time::Duration length);
  // Re-times a video sample and offers it to its worker.
  void offer_video_sample(const std::string& id, std::shared_ptr<const tavmir_sample::VideoSample> sample);
  // Asks the worker to flush its file; a full queue gets it once there is room.
  void flush(std::size_t index);
  // The worker of source `id` was found ended: its source failed (once).
  void worker_ended(const std::string& id);
  // "Skipped <what> for source <id>", at most one line per source and kind every few seconds.
  void warn_skipped(const char* what, const std::string& id);
  // A sample of `kind` ("audio", "video") at `t` that its full queue lost, or that got in
  // (`written_end`: where the source's samples before it ended): a run of losses is logged
  // once, when it ends (or at the finalisation), as "Skipped <n> <kind> samples for source
  // <id> (<s> s)" with the hole it leaves, from the end of the samples before it to the
  // next one that got in.
  void note_offer(const char* kind, const std::string& id, const tavmir_time::Time& t,
                  const std::optional<tavmir_time::Time>& written_end, bool lost);
  void log_skipped_run(const std::string& key, const tavmir_time::Time& until);

  Parts parts_;
  tavmir_async::mpsc::Sender<MediaUpdate> media_updates_;
  Clock clock_;
  WorkerWaits waits_;
  tavmir_log::RepeatLimiter repeats_;
  double recorded_seconds_ = 0.0;
  double paused_seconds_ = 0.0;
  std::optional<Instant> running_since_;
  std::optional<Instant> paused_since_;
  // The stop: its instant and its stamp.
  struct Stop {
    Instant at;
    tavmir_time::Time stamp;
  };
  std::optional<Stop> stop_;
  // Where each sound source's latest sound ends, as stamped at capture.
  std::unordered_map<std::string, tavmir_time::Time> captured_sound_ends_;
  std::unordered_map<std::string, tavmir_time::Time> start_times_;
  std::unordered_map<std::string, tavmir_time::Time> last_sample_times_;
  std::unordered_map<std::string, tavmir_time::Time> end_times_;
  std::unordered_map<std::string, Instant> last_sample_instants_;
  std::unordered_map<std::string, std::uint32_t> sample_log_counts_;
  std::unordered_map<std::string, std::shared_ptr<const tavmir_sample::VideoSample>> last_video_samples_;
  struct SkippedRun {
    std::string kind;
    std::string id;
    std::uint64_t count = 0;
    tavmir_time::Time from;
  };
  std::map<std::string, SkippedRun> skipped_runs_;
  std::map<std::string, SourceFailure> failures_;
  std::vector<SourceFailure> untold_failures_;
  std::set<std::string> failed_cursor_tracks_;
};

}  // namespace tavmir::service::services::local_capture::record
