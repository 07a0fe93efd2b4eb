/*
 * Runs the encoder side of a recorded source and measures how its pictures queue. send_video takes
 * a ticket from the PictureBacklog and sends it with the sample; on the worker's side
 * EncodeWorker::write marks the ticket taken, encodes, then marks it done. Those marks update a
 * State shared by the backlog and its tickets under one mutex, from which wait and the time
 * queries answer. A ticket destroyed early gives its place back, so the count of waiting pictures
 * stays right whichever way a request ends. The remaining EncodeWorker functions map the worker's
 * steps onto the encoder and turn its exceptions into errors, results or log lines.
 */
#include "service/services/local_capture/record/encoder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "tavmir_log/log.hpp"

namespace tavmir::service::services::local_capture::record {

// Held by shared_ptr from the backlog and from each live ticket, so a ticket still in a queue can
// settle its place after the backlog itself is gone.
struct PictureBacklog::State {
  explicit State(Clock c) : clock(std::move(c)) {}
  std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  // Const, so now() can read it without the mutex; a clock that is given gets called outside the
  // lock, by whichever thread queues, takes or asks.
  const Clock clock;
  std::mutex mutex;
  // Queuing times, sorted, so begin() is the oldest even if two threads insert out of order. A
  // multiset, because two pictures may be queued at the same instant.
  std::multiset<std::chrono::steady_clock::time_point> waiting;
  // The worker's latest take, whether pictures still waited after it, and the time a picture
  // takes it (the mean of the last takes that followed busy ones).
  std::optional<std::chrono::steady_clock::time_point> last_take;
  bool busy_since = false;
  // Zero stands for a pace not measured yet; wait() then uses kUnknownPace.
  std::chrono::nanoseconds pace{0};
  // The mean of what the latest pictures cost the worker, from take to done.
  std::optional<std::chrono::nanoseconds> spent;
  std::optional<std::chrono::nanoseconds> usual;  // the same, each at most twice it
  std::uint64_t queued = 0;  // so far
  bool past_the_first = false;
};

namespace {

// The weight of the latest pace among those before it.
constexpr int kPaceWeight = 4;
// The pace of a worker not known yet (it has not taken two pictures one after the other): a
// tenth of a second a picture, so that a slow encoder's first pictures do not pile up before
// its pace is learnt; a fast one learns its own as soon as two pictures wait.
constexpr std::chrono::nanoseconds kUnknownPace = std::chrono::milliseconds(100);

}  // namespace

PictureBacklog::Ticket::Ticket(std::shared_ptr<State> state, std::chrono::steady_clock::time_point at)
    : state_(std::move(state)), at_(at) {}

// Empties the source, so that only one ticket answers for the place and the moved-from one's
// destructor does nothing. taken_ needs the exchange: moving from an optional leaves it engaged.
PictureBacklog::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), at_(other.at_), taken_(std::exchange(other.taken_, std::nullopt)) {}

PictureBacklog::Ticket& PictureBacklog::Ticket::operator=(Ticket&& other) noexcept {
  // The place this ticket already holds is given up first; overwriting it would leave its time in
  // `waiting` for good and inflate every later wait().
  if (this != &other) {
    leave(false);
    state_ = std::exchange(other.state_, nullptr);
    at_ = other.at_;
    taken_ = std::exchange(other.taken_, std::nullopt);
  }
  return *this;
}

PictureBacklog::Ticket::~Ticket() { leave(false); }

// To be called once per ticket: on a ticket already taken, leave() treats it as let go and its
// cost is never recorded.
void PictureBacklog::Ticket::take() { leave(true); }

void PictureBacklog::Ticket::done() {
  // Without a take before it this does nothing, and the ticket keeps its place in the queue.
  if (!state_ || !taken_) return;
  const auto one = std::chrono::duration_cast<std::chrono::nanoseconds>(state_->now() - *taken_);
  {
    std::lock_guard lock(state_->mutex);
    // A running mean in which the newest cost weighs a quarter: from 10 ms, a picture of 50 ms
    // gives (3 * 10 + 50) / 4 = 20 ms. The first cost is taken as it is.
    state_->spent = state_->spent ? (*state_->spent * (kPaceWeight - 1) + one) / kPaceWeight : one;
    // The same picture is capped at twice the mean here: (3 * 10 + 20) / 4 = 12.5 ms. The cap uses
    // the mean from before this picture.
    state_->usual = state_->usual ? (*state_->usual * (kPaceWeight - 1) + std::min(one, 2 * *state_->usual)) / kPaceWeight
                                  : one;
    state_->past_the_first = true;
  }
  // Letting go of the state makes the destructor's leave() a no-op, so a finished picture is not
  // also counted as a failed one.
  state_.reset();
  taken_.reset();
}

// Ends the ticket's current stage. A waiting ticket leaves the queue, either taken or dropped
// unread; a taken one that was never done is closed without a cost. An empty ticket, whether
// default, moved from or finished, is ignored.
void PictureBacklog::Ticket::leave(bool taken) {
  if (!state_) return;
  if (taken_) {
    // Taken, and let go without being done (the encoder failed on it): its cost is unknown.
    {
      std::lock_guard lock(state_->mutex);
      state_->past_the_first = true;
    }
    state_.reset();
    taken_.reset();
    return;
  }
  const auto now = taken ? state_->now() : std::chrono::steady_clock::time_point{};
  {
    std::lock_guard lock(state_->mutex);
    // Erases by iterator, since erasing by value would remove every picture queued at the same
    // instant. find always succeeds: an untaken ticket's time is still in the set.
    state_->waiting.erase(state_->waiting.find(at_));
    if (taken) {
      // Only the gap between two takes with pictures waiting in between shows the worker's speed;
      // otherwise it includes idle time. With two pictures queued, takes at 20 ms and 60 ms give a
      // pace of 40 ms; if the second take empties the queue, the gap to the third is not counted.
      if (state_->last_take && state_->busy_since) {
        const auto one = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *state_->last_take);
        state_->pace = state_->pace.count() == 0 ? one : (state_->pace * (kPaceWeight - 1) + one) / kPaceWeight;
      }
      state_->last_take = now;
      // Read after the erase above, so the picture just taken does not count as one still waiting.
      state_->busy_since = !state_->waiting.empty();
    }
  }
  // A taken picture keeps its place until it is done, for what it costs.
  if (taken) {
    taken_ = now;
  } else {
    state_.reset();
  }
}

PictureBacklog::PictureBacklog(Clock clock) : state_(std::make_shared<State>(std::move(clock))) {}

PictureBacklog::Ticket PictureBacklog::queued() {
  const auto at = state_->now();
  std::lock_guard lock(state_->mutex);
  state_->waiting.insert(at);
  ++state_->queued;
  // Queued while the worker has nothing: its next take does not follow a busy one.
  if (state_->waiting.size() == 1) state_->busy_since = false;
  return Ticket(state_, at);
}

// With three pictures waiting at a pace of 40 ms and the oldest queued 150 ms ago, the answer is
// max(150, 120) = 150 ms. The age matters when the worker is stuck on one picture, as the pace
// only changes at a take.
std::optional<std::chrono::nanoseconds> PictureBacklog::wait() const {
  const auto now = state_->now();
  std::lock_guard lock(state_->mutex);
  if (state_->waiting.empty()) return std::nullopt;
  const auto oldest = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *state_->waiting.begin());
  const auto pace = state_->pace.count() > 0 ? state_->pace : kUnknownPace;
  const auto queued = pace * static_cast<std::int64_t>(state_->waiting.size());
  // The zero covers a picture queued after `now` was read but before the lock was taken, whose age
  // would be negative.
  return std::max({std::chrono::nanoseconds(0), oldest, queued});
}

std::size_t PictureBacklog::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

// Counts tickets handed out and never goes down, so pictures dropped unread are included.
std::uint64_t PictureBacklog::queued_so_far() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued;
}

std::optional<std::chrono::nanoseconds> PictureBacklog::time_a_picture() const {
  std::lock_guard lock(state_->mutex);
  return state_->spent;
}

std::optional<std::chrono::nanoseconds> PictureBacklog::time_a_usual_picture() const {
  std::lock_guard lock(state_->mutex);
  return state_->usual;
}

bool PictureBacklog::past_the_first() const {
  std::lock_guard lock(state_->mutex);
  return state_->past_the_first;
}

std::chrono::steady_clock::time_point PictureBacklog::now() const { return state_->now(); }

EncodeWorker::Output EncodeWorker::open(const Options& options) { return tavmir_encode::create_encoder(options); }

// Each failure is rethrown with the step that failed as context and the encoder's error as its
// cause. A Finalize matches no branch and does nothing here.
void EncodeWorker::write(Output& encoder, Request request, const std::string&) {
  if (auto* video = std::get_if<Request::Video>(&request.value)) {
    // Taken before encoding, so the picture stops counting as waiting while the codec works on it.
    // If send_video throws, done() is skipped and the ticket's destructor records only that the
    // first picture is past.
    if (video->queued) video->queued->take();
    try {
      encoder->send_video(std::move(video->sample));
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("Failed to encode video sample");
    }
    if (video->queued) video->queued->done();
  } else if (auto* audio = std::get_if<Request::Audio>(&request.value)) {
    try {
      encoder->send_audio(std::move(audio->sample));
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("Failed to encode audio sample");
    }
  } else if (std::holds_alternative<Request::Flush>(request.value)) {
    try {
      encoder->flush();
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("Failed to flush the file");
    }
  }
}

// Only looks at the next request: its sample stays in place for write(), and its ticket is not
// taken, so the picture still counts as waiting.
void EncodeWorker::ahead(Output& encoder, const Request& next) {
  if (const auto* video = std::get_if<Request::Video>(&next.value)) encoder->prepare_video(video->sample);
}

// Returns the failure instead of throwing it, so the caller can report it as the answer to a
// finalize.
std::optional<tavmir::Error> EncodeWorker::finish(Output& encoder) {
  try {
    encoder->finish();
  } catch (const std::exception&) {
    return tavmir::Error::from_current();
  }
  return std::nullopt;
}

bool EncodeWorker::finish_after_failure(Output& encoder, const std::string& label) {
  try {
    encoder->finish();
    tavmir_log::info(kEncoderLogTarget, "Encoder '{}' finished its file after the failure", label);
    return true;
  } catch (const std::exception&) {
    tavmir_log::error(kEncoderLogTarget, "Encoder '{}' could not finish its file after the failure: {}", label,
                      tavmir::Error::from_current().alternate_form());
    return false;
  }
}

// Nobody is left to receive a result here, so a failed finish is logged and goes no further.
void EncodeWorker::abandon(Output& encoder, const std::string& label) {
  tavmir_log::warn(kEncoderLogTarget,
                   "Recording session terminated before asking encoder '{}' to finalize, attempting forced "
                   "finalization",
                   label);
  try {
    encoder->finish();
    tavmir_log::info(kEncoderLogTarget, "Encoder '{}' forced-finalized successfully", label);
  } catch (const std::exception&) {
    tavmir_log::error(kEncoderLogTarget, "Encoder '{}' forced-finalization failed: {}", label,
                      tavmir::Error::from_current().alternate_form());
  }
}

// The ticket is made before the request is offered, so the worker cannot take a picture that has
// no place yet. If the request is destroyed unread, the ticket goes with it and frees the place. A
// handle with no backlog sends pictures uncounted.
Offer EncodeWorkerHandle::send_video(std::shared_ptr<const tavmir_sample::VideoSample> sample) const {
  std::shared_ptr<PictureBacklog::Ticket> queued;
  if (backlog) queued = std::make_shared<PictureBacklog::Ticket>(backlog->queued());
  return offer(requests, EncodeWorkerRequest{EncodeWorkerRequest::Video{std::move(sample), std::move(queued)}});
}

Offer EncodeWorkerHandle::send_audio(std::shared_ptr<const tavmir_sample::AudioSample> sample) const {
  return offer(requests, EncodeWorkerRequest{EncodeWorkerRequest::Audio{std::move(sample)}});
}

Offer EncodeWorkerHandle::send_flush() const {
  return offer(requests, EncodeWorkerRequest{EncodeWorkerRequest::Flush{}});
}

tavmir_async::Task<EncodeWorkerHandle> start_encode_worker(tavmir_encode::EncoderOptions options, std::string id,
                                                           WorkerWaits waits, std::shared_ptr<FileSync> sync) {
  // Worked out before `options` is moved from in the next statement. A worker without video gets
  // the sound queue's capacity.
  const std::size_t capacity = options.video ? kWorkerQueueCapacity : kSoundWorkerQueueCapacity;
  return start_worker<EncodeWorker>(std::move(options), std::move(id), waits, capacity, std::move(sync));
}

}  // namespace tavmir::service::services::local_capture::record
