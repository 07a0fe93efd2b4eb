/*
 * Turns captured pictures, sound and cursor events into one file per source, with pauses cut out
 * of the time line. start() checks the destinations and opens the workers; each sample then passes
 * retimed(), which drops or shifts it, before it is offered to its worker's queue without waiting.
 * Start times, end times and failures are kept in maps keyed by source ID, which the later steps
 * read. After stop(), caught_up() tells when the sound has arrived up to the stop, and finalize()
 * then consumes the session and gives the outcome of each medium.
 */
#include "service/services/local_capture/record/mod.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include "effempeg/error.hpp"
#include "service/services/local_capture/record/file_sync.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/drive_fault.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/found.hpp"

namespace tavmir::service::services::local_capture::record {
namespace {

constexpr std::string_view kRecordTarget = "tavmir::service::services::local_capture::record";

// Gives 0 when the clock has not moved on, so sums of these values cannot shrink. Whole seconds
// and the rest are converted apart to keep nanosecond detail on long spans: 2,500,000,000 ns
// becomes 2 + 0.5.
double elapsed_seconds(Instant since, Instant now) {
  if (now <= since) return 0.0;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  return static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
}

// The same clamp as elapsed_seconds, as a duration that can be added to a stamp: an instant before
// `since` counts as no time at all.
tavmir_time::Duration elapsed_duration(Instant since, Instant now) {
  if (now <= since) return {};
  return tavmir_time::Duration::from(now - since);
}

// The rate goes to the encoder and also sets how long a picture is taken to last, 1/30 s for a
// camera. The microphone's 1 plays no part in its lengths: process_audio_sample works them out
// from the sample rate of each block.
std::uint32_t frame_rate_of(const tavmir_capture::SourceKind& kind) {
  switch (kind.tag) {
    case tavmir_capture::SourceKind::Tag::Camera:
      return 30;
    case tavmir_capture::SourceKind::Tag::Microphone:
      return 1;
    case tavmir_capture::SourceKind::Tag::Screen:
      return 60;
  }
  // Reached only by a tag outside the cases above. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return 60;
}

// For error texts only: the conversion may lose bytes that are not UTF-8, so the result must not
// be used to open the file.
std::string path_text(const std::filesystem::path& path) { return tavmir::utf8::to_lossy(path.native()); }

// Waits for room in the media updates channel when it is full (its receiver may be busy).
tavmir_async::Task<void> send_media_start_time(tavmir_async::mpsc::Sender<MediaUpdate> media_updates,
                                               MediaUpdate update) {
  // The task is spawned detached and may outlive the session, hence its sender and update are its
  // own, taken by value. Nobody awaits it, so a closed channel has to be handled here.
  try {
    co_await media_updates.send(std::move(update));
  } catch (const std::exception&) {
    tavmir_log::error(kRecordTarget, "Failed to send media start time: media updates channel closed");
  }
}

// The detached tail of flush() for a full queue. It owns a sender and the ID, not a reference to
// the worker, because the session may be finalized and gone before room appears.
tavmir_async::Task<void> send_flush_when_room(tavmir_async::mpsc::Sender<EncodeWorkerRequest> requests,
                                              std::string id) {
  try {
    EncodeWorkerRequest flush{EncodeWorkerRequest::Flush{}};
    co_await requests.send(std::move(flush));
  } catch (const std::exception&) {
    tavmir_log::warn(kRecordTarget, "Cannot flush the file of source {}: its worker has ended", id);
  }
}

std::string ids_debug(const std::vector<tavmir_capture::SharedSource>& sources) {
  std::string text = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) text += ", ";
    text += tavmir::utf8::debug_quoted(sources[i]->id());
  }
  return text + "]";
}

// Numbers of log lines: the shortest decimal form that reads back, no exponent, and no
// fraction for a whole number ("10", "2.5").
std::string log_number(double value) {
  std::string text = tavmir_serde::f64_plain(value);
  // "10.0" becomes "10" while "2.5" stays. The size test makes sure that something is left in
  // front of the cut ".0".
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// The seconds of a stamp: value / timescale in doubles.
double seconds_of(const tavmir_time::Time& time) {
  // Lets stamps of different timescales be compared with each other, which the checks against the
  // stop rely on.
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

// Seconds to a duration, rounded to the nearest nanosecond (ties to even).
tavmir_time::Duration duration_from_seconds(double seconds) {
  // Refuses NaN, infinity and negative values before the casts below, since converting such a
  // double to an unsigned integer is undefined.
  if (!std::isfinite(seconds) || seconds < 0) throw tavmir::Error("Invalid duration in seconds");
  // The fraction is rounded apart from the whole seconds: 1/30 gives 0 s and 33,333,333 ns, and
  // 2.5 gives 2 s and 500,000,000 ns.
  const double whole = std::floor(seconds);
  double nanos = std::nearbyint((seconds - whole) * 1e9);  // the default rounding: ties to even
  return tavmir_time::Duration(static_cast<std::uint64_t>(whole), static_cast<std::uint64_t>(nanos));
}

// An instant of the clock as a capture stamp: both count CLOCK_MONOTONIC's nanoseconds.
tavmir_time::Time stamp_of(Instant instant) {
  return tavmir_time::Time{std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count(),
                           1'000'000'000};
}

// `time` moved on to `until` (of another timescale), in whole nanoseconds not past it.
tavmir_time::Time moved_on_to(const tavmir_time::Time& time, const tavmir_time::Time& until) {
  // From 10.0 s to 10.5 s the gap is 0.5, so 500,000,000 ns are added. The floor keeps the result
  // from passing `until`, where after_stop() would refuse it.
  const double gap = seconds_of(until) - seconds_of(time);
  // Written as a negation so that a NaN gap also leaves the stamp as it is.
  if (!(gap > 0)) return time;
  return time.checked_add_duration(
      tavmir_time::Duration::from(std::chrono::nanoseconds(static_cast<std::int64_t>(std::floor(gap * 1e9)))));
}

}  // namespace

// A monotonic clock: setting the wall clock during a take does not change the recorded or paused
// time. stamp_of() needs this same clock, as it compares its instants with capture stamps.
Clock system_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::string_view nothing_came(bool sound) {
  return sound ? kNoSoundCame : kNoPictureCame;
}

// A source with any codec memory set does not convert ahead, however many processors there are.
bool converts_ahead(std::uint32_t processors, std::uint64_t codec_memory) {
  return processors >= kConvertAheadProcessors && codec_memory == 0;
}

// Picks the most telling words for the user: a drive fault wins over the encoder's message, and
// the full error text is the last resort. An error that matches both of the first two is thus told
// as the drive's.
std::string failure_reason(const tavmir::Error& error) {
  if (const auto drive = tavmir::drive_failure_in(error)) return tavmir::drive_fault_words(drive->fault);
  if (const auto* written = error.find<effempeg::EffempegError>()) return written->message();
  return error.alternate_form();
}

// Members are initialised in the order the class declares them, so clock_ has to be declared
// before repeats_ and running_since_, which use it. Recorded time begins here, at construction.
RecordingSession::RecordingSession(Parts parts, tavmir_async::mpsc::Sender<MediaUpdate> media_updates, Clock clock,
                                   WorkerWaits waits)
    : parts_(std::move(parts)),
      media_updates_(std::move(media_updates)),
      clock_(std::move(clock)),
      waits_(waits),
      repeats_(tavmir_log::RepeatLimiter::kInterval, clock_),
      running_since_(clock_()) {}

// Works in two passes, first a plan with every check and then the workers, so that a bad path for
// the last source is found before the first file exists. Throws on the first problem it meets.
tavmir_async::Task<RecordingSession> RecordingSession::start(std::vector<tavmir_capture::SharedSource> sources,
                                                             RecordingOptions options,
                                                             tavmir_async::mpsc::Sender<MediaUpdate> media_updates,
                                                             Clock clock, WorkerWaits waits) {
  tavmir_log::info(kRecordTarget, "Starting recording session with sources {}. Preferred video encoder: {}",
                   ids_debug(sources), options.prefer_hardware_encoder ? "Hardware" : "HardwareLegacy");
  Parts parts;
  std::set<std::filesystem::path> destinations;
  // Shared by media files and cursor tracks, so the two cannot claim one path either. Paths are
  // compared in normal form: "/a/b/../c" and "/a/c" count as the same. This works on the text
  // alone and does not see through symbolic links.
  auto check_destination = [&](const std::string& media, const std::filesystem::path& path) {
    if (!path.is_absolute()) {
      throw tavmir::Error::format("Destination path of media {} is not absolute: {}", media, path_text(path));
    }
    if (!destinations.insert(path.lexically_normal()).second) {
      throw tavmir::Error::format("Destination path of media {} is used twice: {}", media, path_text(path));
    }
    // With an error code the check gives false for a missing or unreadable folder instead of
    // throwing, so the caller gets the message below in each case.
    std::error_code error;
    if (!std::filesystem::is_directory(path.parent_path(), error)) {
      throw tavmir::Error::format("Destination folder of media {} does not exist: {}", media, path_text(path));
    }
  };
  // Every destination is checked before any file is made.
  struct Planned {
    std::string media;
    std::filesystem::path path;
    // Empty when no cursor track was asked for; no cursor worker is started then.
    std::optional<std::filesystem::path> cursor_path;
  };
  // Holds exactly one element per source in the same order, since the second loop pairs plan[i]
  // with sources[i].
  std::vector<Planned> plan;
  for (const auto& source : sources) {
    const std::string& id = source->id();
    auto media_it = options.destination_ids.find(id);
    if (media_it == options.destination_ids.end()) throw tavmir::Error("No destination ID for source " + id);
    const std::string& media = media_it->second;
    auto path_it = options.destination_paths.find(media);
    if (path_it == options.destination_paths.end()) throw tavmir::Error("No destination path for media ID " + media);
    check_destination(media, path_it->second);
    Planned planned{media, path_it->second, std::nullopt};
    // Unlike the media path, a missing cursor path is no error.
    auto cursor_it = options.destination_cursor_tracking_paths.find(media);
    if (cursor_it != options.destination_cursor_tracking_paths.end()) {
      check_destination(media, cursor_it->second);
      planned.cursor_path = cursor_it->second;
    }
    plan.push_back(std::move(planned));
  }
  // One thread syncs every file of the take as it grows; the workers keep it while they write.
  auto sync = std::make_shared<FileSync>();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string& id = sources[i]->id();
    const auto kind = sources[i]->kind();
    const bool microphone = kind.tag == tavmir_capture::SourceKind::Tag::Microphone;
    tavmir_encode::EncoderOptions encoder_options;
    encoder_options.path = plan[i].path;
    encoder_options.video = !microphone;
    // Fragments let a file that was never finished keep what was already written, which the flush
    // in pause() counts on.
    encoder_options.fragmented = true;
    encoder_options.quality = 2;
    encoder_options.frame_rate = frame_rate_of(kind);
    if (microphone) encoder_options.audio = tavmir_encode::AudioFormat::Wav;
    encoder_options.processors = options.processors;
    // Has to come before converts_ahead() is asked below, which reads the memory set here. A
    // source without an entry keeps the option's default.
    if (auto memory = options.codec_memory.find(id); memory != options.codec_memory.end()) {
      encoder_options.memory = memory->second;
    }
    encoder_options.convert_ahead = !microphone && converts_ahead(options.processors, encoder_options.memory);

    EncodeWorkerHandle encoder = co_await start_encode_worker(std::move(encoder_options), id, waits, sync);
    if (plan[i].cursor_path) {
      CursorEncodeWorkerHandle cursor = co_await start_cursor_encode_worker(*plan[i].cursor_path, id, waits, sync);
      // The size before the push is the index of the handle about to be added. Indices are kept
      // rather than pointers because the vector may move its elements as it grows.
      parts.cursor_encoder_indices[id] = parts.cursor_encoders.size();
      parts.cursor_encoders.push_back(std::move(cursor));
    }
    parts.frame_rates[id] = frame_rate_of(kind);
    parts.encoder_indices[id] = parts.encoders.size();
    parts.encoders.push_back(std::move(encoder));
    // These keys are also the list of sources that send_media_start_times() waits for.
    parts.media_ids[id] = plan[i].media;
    // caught_up() waits for each source listed here, even one that has delivered nothing yet, and
    // backlog() gives none for them.
    if (microphone) parts.sound_sources.push_back(id);
  }
  // Built once all workers have started, so the time they took to start is not counted as
  // recorded.
  RecordingSession session(std::move(parts), std::move(media_updates), std::move(clock), waits);
  co_return session;
}

// The order matters: the last pictures are sent while the session still counts as running, because
// send_synthetic_last_samples() and retimed() do nothing once paused. Does nothing when already
// paused or stopped.
void RecordingSession::pause() {
  if (paused_since_ || stop_) return;
  // Nothing is captured while paused: what was recorded before goes to the files now (each
  // video source's latest picture moved on to the pause, then every file flushed), so that
  // a crash during the pause keeps it all.
  try {
    // A failure here is logged and the pause goes on, as the files can still be flushed with what
    // they have.
    send_synthetic_last_samples();
  } catch (const std::exception&) {
    tavmir_log::error(kRecordTarget, "Failed to send synthetic last samples before the pause: {}",
                      tavmir::Error::from_current().alternate_form());
  }
  // Comes after the last pictures, so that in each queue the flush stands behind them and covers
  // them.
  for (std::size_t i = 0; i < parts_.encoders.size(); ++i) flush(i);
  const Instant now = clock_();
  if (running_since_) recorded_seconds_ += elapsed_seconds(*running_since_, now);
  running_since_.reset();
  paused_since_ = now;
}

// Closes the running pause into paused_seconds_. Paused at 10 s and resumed at 14 s adds 4, so a
// picture captured at 15 s is written at 11 s. A stopped session cannot be resumed.
void RecordingSession::resume() {
  if (running_since_ || stop_) return;
  const Instant now = clock_();
  if (paused_since_) paused_seconds_ += elapsed_seconds(*paused_since_, now);
  paused_since_.reset();
  running_since_ = now;
}

// The first stop counts and later calls change nothing. Recorded time is summed up to `at`, not to
// the moment of the call, and a stop during a pause adds none. Samples from before the stop may
// still come in afterwards and are accepted.
void RecordingSession::stop(Instant at) {
  if (stop_) return;
  stop_ = Stop{at, stamp_of(at)};
  if (running_since_) recorded_seconds_ += elapsed_seconds(*running_since_, at);
  running_since_.reset();
}

// Strictly later: a sample exactly on the stop is still recorded. The synthetic last picture is
// placed on that very stamp and would be refused otherwise.
bool RecordingSession::after_stop(const tavmir_time::Time& time) const {
  return stop_ && seconds_of(time) > seconds_of(stop_->stamp);
}

// Tells whether finalize() would still cut off sound captured before the stop. Pictures are not
// waited for, since the last one is extended to the stop anyway. Without a stop, or while paused,
// there is nothing to wait for.
bool RecordingSession::caught_up() const {
  if (!stop_ || paused()) return true;
  const auto delivered = [&](const std::string& id) {
    auto end = captured_sound_ends_.find(id);
    return end != captured_sound_ends_.end() && seconds_of(end->second) >= seconds_of(stop_->stamp);
  };
  if (!std::all_of(parts_.sound_sources.begin(), parts_.sound_sources.end(), delivered)) return false;
  // Covers sound that comes from a source not listed in sound_sources, such as one that also has
  // pictures: it is waited for once it has delivered a first block.
  return std::all_of(captured_sound_ends_.begin(), captured_sound_ends_.end(),
                     [&](const auto& end) { return delivered(end.first); });
}

// Includes a pause still under way, so the value grows until resume() and then stands still. All
// stamps written to the files are shifted by it.
tavmir_time::Duration RecordingSession::paused_duration() const {
  double total = paused_seconds_;
  if (paused_since_) total += elapsed_seconds(*paused_since_, clock_());
  return duration_from_seconds(total);
}

// Follows the session's clock, not the samples, so it can differ from the length of a file.
double RecordingSession::recorded_duration() const {
  double total = recorded_seconds_;
  if (running_since_) total += elapsed_seconds(*running_since_, clock_());
  auto d = duration_from_seconds(total);
  return static_cast<double>(d.seconds) + static_cast<double>(d.nanoseconds) / 1e9;
}

// The gate that both pictures and sound pass. Nothing returned means the sample is to be left out:
// unknown source, paused, after the stop, or a picture that does not move forward. It compares
// with the previous stamp, so record_times() must be called after it, not before.
std::optional<tavmir_time::Time> RecordingSession::retimed(const std::string& id, const tavmir_time::Time& time,
                                                           bool refuse_repeats) {
  if (!parts_.encoder_indices.contains(id) || paused() || after_stop(time)) return std::nullopt;
  tavmir_time::Time t;
  try {
    t = time.checked_sub_duration(paused_duration());
  } catch (const std::exception&) {
    throw tavmir::Error::from_current().context("Failed to subtract pause duration from sample time");
  }
  if (auto previous = last_sample_times_.find(id); previous != last_sample_times_.end()) {
    const double before = seconds_of(previous->second);
    const double now = seconds_of(t);
    // Only a step back is logged. A picture with an equal stamp is dropped without a line, while
    // sound goes on in both cases.
    if (before > now) {
      if (auto left_out = repeats_.admit("jump " + id)) {
        tavmir_log::warn(kRecordTarget, "Detected jump in start times for source {}, current {}, previous {}{}", id,
                         log_number(now), log_number(before), tavmir_log::RepeatLimiter::suffix(*left_out));
      }
    }
    // A muxer refuses a frame that does not move forward: it would end the worker.
    if (refuse_repeats && before >= now) return std::nullopt;
  }
  // Noted only for samples that get this far. Before a pause, send_synthetic_last_samples()
  // measures from here how long the latest picture has been standing.
  last_sample_instants_[id] = clock_();
  // The start is the stamp with the pauses already taken off, and it is set once. Cursor events
  // and the final duration are measured from it.
  if (!start_times_.contains(id)) {
    start_times_[id] = t;
    tavmir_log::info(kRecordTarget, "Setting start time for source {} to {} - Media {}", id,
                     log_number(seconds_of(t)), parts_.media_ids[id]);
    send_media_start_times();
  }
  // Logs the first five samples of each source and then falls silent; a new source's count begins
  // at zero.
  auto& count = sample_log_counts_[id];
  if (count < 5) {
    ++count;
    tavmir_log::info(kRecordTarget, "Received sample for source {} at time {}", id, log_number(seconds_of(t)));
  }
  return t;
}

// Called before the offer to the worker, so both values also move on for a sample that a full
// queue then loses.
void RecordingSession::record_times(const std::string& id, const tavmir_time::Time& t, tavmir_time::Duration length) {
  last_sample_times_[id] = t;
  end_times_[id] = t.checked_add_duration(length);
}

// Does not wait for the worker. A source that already failed is skipped.
void RecordingSession::flush(std::size_t index) {
  const EncodeWorkerHandle& worker = parts_.encoders.at(index);
  if (failures_.contains(worker.source_id)) return;
  switch (worker.send_flush()) {
    case Offer::Sent:
      return;
    case Offer::Full: {
      // Nothing more comes while paused: the queue empties, and the flush follows it.
      tavmir_async::mpsc::Sender<EncodeWorkerRequest> requests = worker.requests;
      tavmir_async::spawn(send_flush_when_room(std::move(requests), worker.source_id)).detach();
      return;
    }
    case Offer::Closed:
      worker_ended(worker.source_id);
      return;
  }
}

// Can be called again for the same source: the first call takes the worker's answer and records
// the failure, later ones return at once. From then on samples for this source are ignored, while
// the other sources go on.
void RecordingSession::worker_ended(const std::string& id) {
  if (failures_.contains(id)) return;
  EncodeWorkerHandle& worker = parts_.encoders.at(parts_.encoder_indices.at(id));
  std::optional<WorkerResponse> answer = failure_of(worker);
  // A worker that ended without its answer died on its own.
  tavmir::Error error = answer && answer->error
                            ? *answer->error
                            : tavmir::Error(EncodeWorkerError(EncodeWorkerError::Kind::WorkerCrashed).what());
  // Without an answer the file counts as unfinished and has no duration, and finalize() then
  // reports the medium as failed.
  SourceFailure failure{id, std::move(error), answer && answer->finished, answer ? answer->duration : std::nullopt};
  tavmir_log::error(kRecordTarget, "The file of source {} could not be written, its recording ends here ({}): {}", id,
                    failure.finished ? "the file was finished" : "the file is left to be repaired",
                    failure.error.alternate_form());
  // A copy, because the next line moves the failure into the map that marks the source as ended.
  untold_failures_.push_back(failure);
  failures_.emplace(id, std::move(failure));
}

void RecordingSession::warn_skipped(const char* what, const std::string& id) {
  if (auto left_out = repeats_.admit(std::string(what) + id)) {
    tavmir_log::warn(kRecordTarget, "Skipped {} for source {}{}", what, id, tavmir_log::RepeatLimiter::suffix(*left_out));
  }
}

// Gathers losses in a row into one log line, written when a sample gets through again. At 30
// pictures a second, with the file ending at 4.000 s, losses at 4.000 and 4.033 and a success at
// 4.067 give "Skipped 2 video samples" and 0.067 s.
void RecordingSession::note_offer(const char* kind, const std::string& id, const tavmir_time::Time& t,
                                  const std::optional<tavmir_time::Time>& written_end, bool lost) {
  // The kind is part of the key, so a source's picture losses and sound losses are counted apart.
  const std::string key = std::string(kind) + " " + id;
  auto run = skipped_runs_.find(key);
  if (lost) {
    // The hole starts where what the file holds ends.
    if (run == skipped_runs_.end()) run = skipped_runs_.emplace(key, SkippedRun{kind, id, 0, written_end.value_or(t)}).first;
    // The run keeps the start of its first loss: by the second one, the end passed in has already
    // moved on with the lost sample.
    ++run->second.count;
  } else if (run != skipped_runs_.end()) {
    log_skipped_run(key, t);
  }
}

// `until` is where the hole ends: the stamp of the sample that got through, or at the end of the
// take the source's last end time. A negative span, possible when sound steps back, is shown as 0.
void RecordingSession::log_skipped_run(const std::string& key, const tavmir_time::Time& until) {
  auto run = skipped_runs_.find(key);
  if (run == skipped_runs_.end()) return;
  const SkippedRun& r = run->second;
  const double seconds = std::max(0.0, seconds_of(until) - seconds_of(r.from));
  if (auto left_out = repeats_.admit("skipped " + key)) {
    tavmir_log::warn(kRecordTarget, "Skipped {} {} sample{} for source {} ({:.3f} s){}", r.count, r.kind,
                     r.count == 1 ? "" : "s", r.id, seconds, tavmir_log::RepeatLimiter::suffix(*left_out));
  }
  // Erased even when the limiter held the line back, so the next loss starts a new run. `r` refers
  // into the erased element and must not be used after this.
  skipped_runs_.erase(run);
}

// Null for an unknown source and for a sound source, so callers have to check.
std::shared_ptr<const PictureBacklog> RecordingSession::backlog(const std::string& id) const {
  const auto index = parts_.encoder_indices.find(id);
  const auto& sound = parts_.sound_sources;
  if (index == parts_.encoder_indices.end() || std::find(sound.begin(), sound.end(), id) != sound.end()) return nullptr;
  return parts_.encoders.at(index->second).backlog;
}

// The entry for captured pictures. It remembers the sample before offering it, so even a picture
// lost to a full queue can come back as the synthetic last one.
void RecordingSession::process_video_sample(const std::string& id,
                                            std::shared_ptr<const tavmir_sample::VideoSample> sample) {
  if (failures_.contains(id)) return;
  // Kept as captured: the synthetic last sample at the stop is made from it.
  if (records(id) && !paused() && !after_stop(sample->time())) last_video_samples_[id] = sample;
  offer_video_sample(id, std::move(sample));
}

// Kept apart from process_video_sample() so that a synthetic picture takes the same path. The end
// of the previous picture has to be read before record_times() overwrites it, because a hole is
// measured from there.
void RecordingSession::offer_video_sample(const std::string& id,
                                          std::shared_ptr<const tavmir_sample::VideoSample> sample) {
  if (failures_.contains(id)) return;
  auto t = retimed(id, sample->time(), true);
  if (!t) return;
  const std::uint32_t rate = parts_.frame_rates[id];
  // The lookup above gives 0 for a source without a rate, and the length below divides by it.
  if (rate == 0) throw tavmir::Error("Invalid rate for source " + id);
  const std::optional<tavmir_time::Time> written_end =
      end_times_.contains(id) ? std::optional(end_times_.at(id)) : std::nullopt;
  record_times(id, *t, duration_from_seconds(1.0 / rate));
  const auto& worker = parts_.encoders.at(parts_.encoder_indices.at(id));
  switch (worker.send_video(tavmir_sample::retime_video_sample(std::move(sample), *t))) {
    case Offer::Sent:
      note_offer("video", id, *t, written_end, false);
      return;
    // The picture is dropped rather than waited for, so a slow encoder does not hold up the
    // capture.
    case Offer::Full:
      note_offer("video", id, *t, written_end, true);
      return;
    case Offer::Closed:
      worker_ended(id);
      return;
  }
}

void RecordingSession::process_audio_sample(const std::string& id,
                                            std::shared_ptr<const tavmir_sample::AudioSample> sample) {
  if (!parts_.encoder_indices.contains(id) || paused()) return;
  // A block that starts at the stop holds nothing from before it.
  const bool past_stop = stop_ && seconds_of(sample->time()) >= seconds_of(stop_->stamp);
  // Without a rate no length can be worked out. Before the stop this is an error; after it the
  // block would be left out anyway, so it is passed over.
  if (sample->sample_rate() == 0) {
    if (past_stop) return;
    throw tavmir::Error("Invalid rate for source " + id);
  }
  // 480 samples at 48,000 a second last 0.01 s, or 10,000,000 ns.
  const tavmir_time::Duration length =
      duration_from_seconds(static_cast<double>(sample->samples()) / static_cast<double>(sample->sample_rate()));
  // How far the source has delivered, also with a block from after the stop: the stop waits
  // for it.
  const tavmir_time::Time captured_end = sample->time().checked_add_duration(length);
  // Kept in capture time, without the pauses taken off, because caught_up() compares it with the
  // stop's capture stamp. It moves forward only, so a late block cannot undo progress.
  auto sound_end = captured_sound_ends_.find(id);
  if (sound_end == captured_sound_ends_.end()) {
    captured_sound_ends_.emplace(id, captured_end);
  } else if (seconds_of(captured_end) > seconds_of(sound_end->second)) {
    sound_end->second = captured_end;
  }
  // Comes after the delivered end was noted, so blocks of a source whose file has failed, or from
  // after the stop, still let caught_up() become true.
  if (past_stop || failures_.contains(id)) return;
  // Sound that steps back is let through, unlike pictures. A block that begins before the stop and
  // runs past it is passed on whole.
  auto t = retimed(id, sample->time(), false);
  if (!t) return;
  // The file leaves out sound stamped over sound it holds: it ends where the latest sound ends.
  const std::optional<tavmir_time::Time> end_before =
      end_times_.contains(id) ? std::optional(end_times_.at(id)) : std::nullopt;
  record_times(id, *t, length);
  // With sound held up to 5.00 s, a block of 0.05 s stamped 4.90 would set the end to 4.95; it is
  // put back to 5.00.
  if (end_before && seconds_of(*end_before) > seconds_of(end_times_.at(id))) end_times_[id] = *end_before;
  const auto& worker = parts_.encoders.at(parts_.encoder_indices.at(id));
  switch (worker.send_audio(tavmir_sample::retime_audio_sample(std::move(sample), *t))) {
    case Offer::Sent:
      note_offer("audio", id, *t, end_before, false);
      return;
    case Offer::Full:
      note_offer("audio", id, *t, end_before, true);
      return;
    case Offer::Closed:
      worker_ended(id);
      return;
  }
}

// Writes the event's time relative to the source's first sample, less the pauses: first sample at
// 100 s, 4 s paused, event at 110 s gives 6 s. A null session or an event without a source is
// ignored.
void RecordingSession::process_cursor_event(RecordingSession* session,
                                            const tavmir_capture::capture::CursorEvent& event) {
  if (session == nullptr || !event.source) return;
  const std::string& id = event.source->id();
  if (!session->parts_.encoder_indices.contains(id) || session->paused() || session->after_stop(event.time) ||
      session->failed_cursor_tracks_.contains(id)) {
    return;
  }
  auto start = session->start_times_.find(id);
  // Before the first sample there is no zero point to measure from, so such early events are
  // dropped.
  if (start == session->start_times_.end()) return;
  tavmir_time::Time relative;
  try {
    relative = event.time.checked_sub(start->second);
  } catch (const std::exception&) {
    throw tavmir::Error::from_current().context(
        "Failed to difference cursor event time from first associated sample time");
  }
  try {
    relative = relative.checked_sub_duration(session->paused_duration());
  } catch (const std::exception&) {
    throw tavmir::Error::from_current().context("Failed to subtract pause duration from sample time");
  }
  auto index = session->parts_.cursor_encoder_indices.find(id);
  if (index == session->parts_.cursor_encoder_indices.end()) throw tavmir::Error("Unknown source for cursor event");
  tavmir_cursor_serde::CursorEvent out;
  out.time = relative;
  out.x = event.x;
  out.y = event.y;
  out.width = event.width;
  out.height = event.height;
  // Both casts carry the plain number over, so the capture and file enums must keep the same
  // values in the same order.
  out.cursor = static_cast<tavmir_cursor_serde::CursorShape>(event.shape);
  out.kind = static_cast<tavmir_cursor_serde::CursorEventKind>(event.kind);
  auto& cursor = session->parts_.cursor_encoders.at(index->second);
  switch (cursor.send_event(out)) {
    case Offer::Sent:
      return;
    case Offer::Full:
      session->warn_skipped("cursor event", id);
      return;
    case Offer::Closed: {
      // The track keeps the events before it; the recording itself goes on.
      session->failed_cursor_tracks_.insert(id);
      // The track was marked as failed just before, so later events return at the top and this is
      // logged once per source.
      std::optional<WorkerResponse> answer = failure_of(cursor);
      tavmir_log::error(kRecordTarget, "The cursor track of source {} could not be written, it ends here: {}", id,
                        answer && answer->error ? answer->error->alternate_form()
                                                : std::string(CursorEncodeWorkerError(
                                                                  CursorEncodeWorkerError::Kind::WorkerCrashed)
                                                                  .what()));
      return;
    }
  }
}

// Does nothing until every source has a start, so the first sample of the last source to begin
// sends all the updates together. Starts at 10.0 s and 10.4 s give a span of 0.4: the earlier
// source gets offset 0.4 and the later one 0.
void RecordingSession::send_media_start_times() {
  double earliest = 0;
  bool first = true;
  for (const auto& [id, media] : parts_.media_ids) {
    auto start = start_times_.find(id);
    if (start == start_times_.end()) return;
    const double s = seconds_of(start->second);
    if (first || s < earliest) earliest = s;
    first = false;
  }
  double span = 0;
  for (const auto& [id, media] : parts_.media_ids) span = std::max(span, seconds_of(start_times_[id]) - earliest);
  for (const auto& [id, media] : parts_.media_ids) {
    const double offset = span - (seconds_of(start_times_[id]) - earliest);
    tavmir_log::info(kRecordTarget, "Sending media start time for source {} with offset {}", id, log_number(offset));
    MediaUpdate update{id, media, offset, std::nullopt};
    auto sent = media_updates_.try_send(std::move(update));
    // A full channel gives the update back, and a detached task waits for room, so the sample
    // being handled is not held up.
    if (sent.is_full()) {
      tavmir_async::spawn(send_media_start_time(media_updates_, std::move(*sent.value()))).detach();
    } else if (sent.is_closed()) {
      tavmir_log::error(kRecordTarget, "Failed to send media start time: media updates channel closed");
    }
  }
}

// Repeats each source's latest picture at the stop, or at the present moment before a pause, so
// that a still screen does not leave its file shorter than the take. Sources without pictures are
// passed over.
void RecordingSession::send_synthetic_last_samples() {
  // While paused, the recording ends where the pause began.
  if (paused()) return;
  std::vector<std::string> ids;
  for (const auto& [id, media] : parts_.media_ids) ids.push_back(id);
  for (const auto& id : ids) {
    auto instant = last_sample_instants_.find(id);
    auto sample = last_video_samples_.find(id);
    if (instant == last_sample_instants_.end() || sample == last_video_samples_.end() || !sample->second) continue;
    // The sample as captured, moved on to the stop's stamp, or else by the time since it
    // came: the pauses come off once, in offer_video_sample.
    const tavmir_time::Time captured = sample->second->time();
    tavmir_time::Time at = captured.checked_add_duration(elapsed_duration(instant->second, clock_()));
    // Takes the place of the elapsed time above once a stop is set. With equal timescales the
    // stop's stamp is used exactly; otherwise the picture keeps its own timescale and is moved up
    // to the stop, not past it.
    if (stop_) at = stop_->stamp.timescale == captured.timescale ? stop_->stamp : moved_on_to(captured, stop_->stamp);
    const double elapsed = std::max(0.0, seconds_of(at) - seconds_of(captured));
    const tavmir_time::Time retimed_at = at.checked_sub_duration(paused_duration());
    auto end = end_times_.find(id);
    // The file already reaches this far, so nothing is added: an end at 8.00 s covers a stop at
    // 7.99 s.
    if (end != end_times_.end() && seconds_of(end->second) >= seconds_of(retimed_at)) continue;
    tavmir_log::info(kRecordTarget,
                     "Sending synthetic last sample for source {} at {}. Last sample time: {} with elapsed time {}", id,
                     log_number(seconds_of(retimed_at)), log_number(seconds_of(last_sample_times_[id])),
                     log_number(elapsed));
    // Kept as the latest picture, with the instant offer_video_sample notes: a later
    // extension (after a pause) moves on from here.
    auto synthetic = tavmir_sample::retime_video_sample(sample->second, at);
    sample->second = synthetic;
    offer_video_sample(id, std::move(synthetic));
  }
}

// Takes the session by value, so the coroutine keeps it alive across its waits. A failing source
// becomes an update with a reason instead of an exception, so one lost file does not hide the
// results of the others.
tavmir_async::Task<std::vector<MediaUpdate>> RecordingSession::finalize(RecordingSession session) {
  tavmir_log::info(kRecordTarget, "Finalizing recording session...");
  try {
    session.send_synthetic_last_samples();
  } catch (const std::exception&) {
    tavmir_log::error(kRecordTarget, "Failed to send synthetic last samples: {}",
                      tavmir::Error::from_current().alternate_form());
  }
  // Losses still running end here.
  while (!session.skipped_runs_.empty()) {
    // Each pass erases the run it logs, which ends the loop. The key is copied for the call
    // because the original lives in the element being erased.
    const auto& [key, run] = *session.skipped_runs_.begin();
    auto end = session.end_times_.find(run.id);
    const tavmir_time::Time until = end != session.end_times_.end() ? end->second : run.from;
    session.log_skipped_run(std::string(key), until);
  }
  auto& parts = session.parts_;
  // Every worker is asked first, so that they all finish their files at once; one that ended
  // after a failure has finished what it could already.
  std::vector<std::optional<tavmir::Error>> failures(parts.encoders.size());
  for (std::size_t i = 0; i < parts.encoders.size(); ++i) {
    const std::string& id = parts.encoders[i].source_id;
    if (session.failures_.contains(id)) continue;
    try {
      co_await ask_to_finalize(parts.encoders[i], session.waits_);
    } catch (const std::exception&) {
      // A closed queue means that the worker has ended, and its own answer tells why. Any other
      // failure to ask is kept by index and thrown again in the second loop, so it is reported in
      // the same place as the rest.
      if (parts.encoders[i].requests.is_closed()) {
        session.worker_ended(id);
      } else {
        failures[i] = tavmir::Error::from_current();
      }
    }
  }
  std::vector<MediaUpdate> updates;
  for (std::size_t i = 0; i < parts.encoders.size(); ++i) {
    // A copy, not a reference: the handle it comes from is moved away below while the ID is still
    // needed.
    const std::string id = parts.encoders[i].source_id;
    auto media = parts.media_ids.find(id);
    if (auto failed = session.failures_.find(id); failed != session.failures_.end()) {
      co_await await_end(std::move(parts.encoders[i]));
      if (media == parts.media_ids.end()) continue;
      const SourceFailure& failure = failed->second;
      // A worker that failed but could still close its file is reported with its duration like a
      // success; otherwise the update carries the reason and no duration.
      if (failure.finished && failure.duration) {
        tavmir_log::info(kRecordTarget, "Finalized recording for source {} with duration {}, where its failure "
                         "ended it", id, log_number(*failure.duration));
        updates.push_back(MediaUpdate{id, media->second, std::nullopt, failure.duration});
      } else {
        updates.push_back(MediaUpdate{id, media->second, std::nullopt, std::nullopt, failure_reason(failure.error)});
      }
      continue;
    }
    try {
      if (failures[i]) throw *failures[i];
      const std::optional<double> length = co_await await_finalization(std::move(parts.encoders[i]), session.waits_);
      tavmir_log::info(kRecordTarget, "Finalized worker for source {}", id);
      if (media == parts.media_ids.end()) throw tavmir::Error("Unable to find media id");
      // A missing start means that no sample was accepted; the throw leads to the handler below,
      // which looks this up again to choose its words.
      auto start = session.start_times_.find(id);
      if (start == session.start_times_.end()) throw tavmir::Error("Unable to find start time for encoder");
      auto end = session.end_times_.find(id);
      if (end == session.end_times_.end()) throw tavmir::Error("Unable to find end time for encoder");
      // Both stamps have the pauses taken off, so their difference is the fallback length when the
      // worker gives none: 100 s to 112 s makes 12 s.
      const double start_s = seconds_of(start->second);
      const double end_s = seconds_of(end->second);
      // What the file holds, as its encoder wrote it: samples its full queue lost, or a last
      // picture the container gives a length of its own, are not in the stamps' sum.
      const double duration = length.value_or(end_s - start_s);
      tavmir_log::info(kRecordTarget, "Finalized recording for source {} with duration {} (start: {}, end: {})", id,
                       log_number(duration), log_number(start_s), log_number(end_s));
      updates.push_back(MediaUpdate{id, media->second, std::nullopt, duration});
    } catch (const std::exception&) {
      const tavmir::Error failure = tavmir::Error::from_current();
      // Its medium is over all the same, told as failed: its file keeps what was written. One
      // that no sample reached (its encoder never began, and says so in its own terms) is
      // told so in the user's words, in the log too.
      const bool came = session.start_times_.contains(id);
      const bool sound = std::find(parts.sound_sources.begin(), parts.sound_sources.end(), id) != parts.sound_sources.end();
      if (came) {
        tavmir_log::error(kRecordTarget, "Failed to finalize recording for source {}: {}", id, failure.alternate_form());
      } else {
        tavmir_log::warn(kRecordTarget, "Nothing of source {} was recorded: {}", id, nothing_came(sound));
      }
      if (media != parts.media_ids.end()) {
        std::string why = came ? failure_reason(failure) : std::string(nothing_came(sound));
        updates.push_back(MediaUpdate{id, media->second, std::nullopt, std::nullopt, std::move(why)});
      }
    }
  }
  // Cursor workers are asked together as well, before any is waited for. A failed ask is passed
  // over here, and a failure of the wait in the next loop is logged there.
  for (auto& cursor : parts.cursor_encoders) {
    if (session.failed_cursor_tracks_.contains(cursor.source_id)) continue;
    try {
      co_await ask_to_finalize(cursor, session.waits_);
    } catch (const std::exception&) {
    }
  }
  for (auto& cursor : parts.cursor_encoders) {
    // Copied because the handle is moved into the wait. A track that failed earlier was already
    // logged, so its worker's end is awaited without another line.
    const std::string id = cursor.source_id;
    if (session.failed_cursor_tracks_.contains(id)) {
      co_await await_end(std::move(cursor));
      continue;
    }
    try {
      co_await await_finalization(std::move(cursor), session.waits_);
    } catch (const std::exception&) {
      // A lost cursor track is only logged: the updates speak of the media files, and theirs are
      // already made.
      tavmir_log::error(kRecordTarget, "Failed to finalize cursor recording for source {}: {}", id,
                        tavmir::Error::from_current().alternate_form());
    }
  }
  co_return updates;
}

}  // namespace tavmir::service::services::local_capture::record
