/*
 * Renders video and sound on two separate threads, each fed by its own bounded request queue.
 * Calls on PlaybackRenderer become requests, which a loop takes in order; a Seek or Render starts
 * a burst that fills the registered lane until there is no room, the time is used up or the
 * timeline ends. A loop renders nothing until it has both a lane and a timeline. Items carry the
 * seek id current when they were made, so output from before and after a seek can be told apart.
 * Terminate, a closed queue or a closed lane ends a loop.
 */
#include "service/services/playback/render.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <utility>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::service::services::playback {

namespace {

constexpr std::string_view kRenderTarget = "tavmir::service::services::playback::render";
// Counted per thread. With eight requests waiting, the next send waits for room, so a busy
// renderer holds its caller back instead of gathering an endless backlog.
constexpr std::size_t kRendererRequestCapacity = 8;
// Seconds to either side of a seek target: three frames at 30 per second.
constexpr double kUrgentTolerance = 0.1;
// Checked between frames or blocks and not during one, so a single slow render can run past it.
constexpr auto kBurstBudget = std::chrono::milliseconds(16);

using Clock = std::chrono::steady_clock;

// Both parts become double before the division: 1500 over a timescale of 600 gives 2.5, where
// whole numbers would give 2.
double seconds_of(const tavmir_time::Time& time) {
  return static_cast<double>(static_cast<std::int64_t>(time.value)) /
         static_cast<double>(static_cast<std::int32_t>(time.timescale));
}

// What both loops share: the queue, the renderer, the generation and whether a timeline
// has arrived (without one a request renders nothing).
struct LoopBase {
  tavmir_async::mpsc::Receiver<RendererRequest> requests;
  std::unique_ptr<tavmir_render::Renderer> renderer;
  // The generation put on each item sent. A Seek with the current id is skipped as a repeat, so a
  // new seek needs a new id, and the first one has to differ from 0.
  std::uint32_t seek_id = 0;
  // In seconds, set by each Seek or Render; output before it is skipped.
  double target_time = 0;
  bool has_timeline = false;
  Clock::time_point burst_start{};
};

// The video side. After a seek it may send the first close frame on an urgent lane as well as the
// regular one, so that frame need not wait behind others already queued.
class VideoLoop : LoopBase {
 public:
  VideoLoop(tavmir_async::mpsc::Receiver<RendererRequest> r, std::unique_ptr<tavmir_render::Renderer> renderer)
      : LoopBase{std::move(r), std::move(renderer), 0, 0, false, {}} {}

  tavmir_async::Task<void> run() {
    while (true) {
      auto request = co_await requests.recv();
      // Empty once the senders are gone and the queue is drained, which ends the thread without a
      // Terminate.
      if (!request) {
        tavmir_log::debug(kRenderTarget, "Video renderer request channel closed, terminating renderer");
        co_return;
      }
      auto& v = request->value;
      if (auto* t = std::get_if<RendererRequest::SetTimeline>(&v)) {
        // Only stores the timeline. Nothing is drawn until the next Seek or Render, so a preview
        // at rest needs a seek after this to show the change.
        renderer->set_timeline(t->timeline);
        has_timeline = true;
      } else if (auto* reg = std::get_if<RendererRequest::RegisterVideoSource>(&v)) {
        // The first registration stays for the life of the loop; a later one is dropped together
        // with its senders.
        if (regular_) {
          tavmir_log::warn(kRenderTarget, "Video source already registered, ignoring new registration");
        } else {
          regular_.emplace(std::move(reg->regular));
          urgent_lane_ = std::move(reg->urgent);
        }
      } else if (std::holds_alternative<RendererRequest::RegisterAudioSource>(v)) {
        tavmir_log::warn(kRenderTarget, "Audio source registration request received in video renderer, ignoring");
      } else if (auto* p = std::get_if<RendererRequest::SetParameter>(&v)) {
        // Other keys are ignored. Only the exact text "true" turns skipping on, so "1" or "True"
        // turns it off.
        if (p->key == "skip_transitions") renderer->set_skip_transitions(p->value == "true");
      } else if (auto* s = std::get_if<RendererRequest::Seek>(&v)) {
        if (s->seek_id == seek_id) continue;
        renderer->seek(s->time);
        // Changed before the burst starts, so the frames made by it already carry the new
        // generation.
        seek_id = s->seek_id;
        urgent_mode_ = true;
        bool go_on = co_await start(s->time);
        // False means nobody receives frames any more, so the loop ends and the thread with it.
        if (!go_on) co_return;
      } else if (auto* r = std::get_if<RendererRequest::Render>(&v)) {
        // An ordinary tick ends the urgent search, even if no frame close enough to the seek
        // target was found.
        urgent_mode_ = false;
        bool go_on = co_await start(r->time);
        if (!go_on) co_return;
      } else {
        tavmir_log::debug(kRenderTarget, "Video renderer termination request received, terminating renderer");
        co_return;
      }
    }
  }

 private:
  // False once the regular lane is closed.
  tavmir_async::Task<bool> start(double time) {
    target_time = time;
    if (!regular_) {
      tavmir_log::warn(kRenderTarget, "No video source registered, ignoring render request");
      co_return true;
    }
    if (!has_timeline) co_return true;
    burst_start = Clock::now();
    // Past the budget the burst goes on only while no request waits: a frame that takes
    // longer than the budget would otherwise make one frame per tick the most the lane ever
    // gets, so the renderer never works ahead and every slow frame is shown late or dropped.
    while (regular_->capacity() >= 1 && (Clock::now() - burst_start <= kBurstBudget || requests.len() == 0)) {
      // Reached only with a free slot in the regular lane, so no frame is rendered that has
      // nowhere to go.
      auto frame = co_await renderer->render_video();
      if (!frame) {
        try {
          // No frame means the end of the timeline. The marker carries the generation, and the
          // loop stays alive because a later seek can move back to where there are frames.
          co_await regular_->send(tavmir_playback::VideoItem::eof(seek_id));
        } catch (const tavmir::Error&) {
          tavmir_log::info(kRenderTarget, "Video source channel closed, terminating renderer");
          co_return false;
        }
        co_return true;
      }
      // After a seek to 5.0, a frame at 4.87 is 0.13 away and skipped, while one at 4.93 is 0.07
      // away and accepted. In the ordinary case anything before 5.0 is skipped. Skipped frames use
      // up the burst's time too.
      double t = seconds_of(frame->first->time());
      if (urgent_mode_) {
        if (std::abs(t - target_time) > kUrgentTolerance) {
          tavmir_log::debug(kRenderTarget, "Skipping urgent video sample with time {}", t);
          continue;
        }
      } else if (t < target_time) {
        tavmir_log::debug(kRenderTarget, "Skipping video sample with time {}", t);
        continue;
      }
      // Shared, because the urgent and the regular item may both point to it.
      auto metadata = std::make_shared<const FrameMetadata>(std::move(frame->second));
      if (urgent_mode_ && urgent_lane_) {
        try {
          // Copies the frame's handle rather than moving it, since the regular lane still needs
          // the frame below.
          auto urgent_payload = tavmir_playback::VideoSourceSample{metadata, frame->first};
          // Does not wait for room. If the urgent copy is not taken, the same frame still goes out
          // on the regular lane.
          urgent_lane_->try_send(tavmir_playback::VideoItem::of(seek_id, std::move(urgent_payload)));
        } catch (const tavmir::Error&) {
          tavmir_log::warn(kRenderTarget, "Error while sending urgent video sample, ignoring");
        }
        // One urgent frame per seek; from here on frames are measured against the target in the
        // ordinary way.
        urgent_mode_ = false;
      }
      try {
        auto payload = tavmir_playback::VideoSourceSample{metadata, std::move(frame->first)};
        auto item = tavmir_playback::VideoItem::of(seek_id, std::move(payload));
        co_await regular_->send(std::move(item));
      } catch (const tavmir::Error&) {
        tavmir_log::info(kRenderTarget, "Video source channel closed, terminating renderer");
        co_return false;
      }
    }
    // Lane full or time used up: the renderer keeps its place, and the next Render goes on from
    // there.
    co_return true;
  }

  std::optional<tavmir_playback::VideoSender> regular_;
  // May stay empty after a registration, as the urgent lane is optional.
  std::optional<tavmir_playback::VideoSender> urgent_lane_;
  bool urgent_mode_ = false;
};

// The audio side, with a single lane and no urgent path. Its burst stops at the time budget even
// when no request is waiting.
class AudioLoop : LoopBase {
 public:
  AudioLoop(tavmir_async::mpsc::Receiver<RendererRequest> r, std::unique_ptr<tavmir_render::Renderer> renderer)
      : LoopBase{std::move(r), std::move(renderer), 0, 0, false, {}} {}

  tavmir_async::Task<void> run() {
    while (true) {
      auto request = co_await requests.recv();
      if (!request) {
        tavmir_log::debug(kRenderTarget, "Audio renderer request channel closed, terminating renderer");
        co_return;
      }
      auto& v = request->value;
      if (auto* t = std::get_if<RendererRequest::SetTimeline>(&v)) {
        renderer->set_timeline(t->timeline);
        has_timeline = true;
      } else if (std::holds_alternative<RendererRequest::RegisterVideoSource>(v)) {
        tavmir_log::warn(kRenderTarget, "Video source registration request received in audio renderer, ignoring");
      } else if (auto* reg = std::get_if<RendererRequest::RegisterAudioSource>(&v)) {
        if (lane_) {
          tavmir_log::warn(kRenderTarget, "Audio source already registered, ignoring new registration");
        } else {
          lane_.emplace(std::move(reg->sender));
        }
      } else if (std::holds_alternative<RendererRequest::SetParameter>(v)) {
      } else if (auto* s = std::get_if<RendererRequest::Seek>(&v)) {
        // A repeated seek must not move the renderer back and send the same sound twice.
        if (s->seek_id == seek_id) continue;
        renderer->seek(s->time);
        seek_id = s->seek_id;
        bool go_on = co_await start(s->time);
        if (!go_on) co_return;
      } else if (auto* r = std::get_if<RendererRequest::Render>(&v)) {
        bool go_on = co_await start(r->time);
        if (!go_on) co_return;
      } else {
        tavmir_log::debug(kRenderTarget, "Renderer termination request received, terminating renderer");
        co_return;
      }
    }
  }

 private:
  tavmir_async::Task<bool> start(double time) {
    target_time = time;
    if (!lane_) {
      tavmir_log::warn(kRenderTarget, "No audio source registered, ignoring render request");
      co_return true;
    }
    if (!has_timeline) co_return true;
    burst_start = Clock::now();
    // Both conditions are looked at before each block. What does not fit is left for the next
    // request, so waiting seeks and timelines are reached soon.
    while (lane_->capacity() >= 1 && Clock::now() - burst_start <= kBurstBudget) {
      auto block = co_await renderer->render_audio();
      if (!block) {
        try {
          // Marks the end for this generation only; the thread goes on waiting for requests, such
          // as a seek back.
          co_await lane_->send(tavmir_playback::AudioItem::eof(seek_id));
        } catch (const tavmir::Error&) {
          tavmir_log::info(kRenderTarget, "Audio source channel closed, terminating renderer");
          co_return false;
        }
        co_return true;
      }
      double t = seconds_of((*block)->time());
      // Judged by the block's own time: with a target of 2.0, a block at 1.99 is dropped and one
      // at 2.0 is sent.
      if (target_time > t) {
        tavmir_log::debug(kRenderTarget, "Skipping audio sample with time {}", t);
        continue;
      }
      try {
        co_await lane_->send(tavmir_playback::AudioItem::of(seek_id, std::move(*block)));
      } catch (const tavmir::Error&) {
        tavmir_log::info(kRenderTarget, "Audio source channel closed, terminating renderer");
        co_return false;
      }
    }
    co_return true;
  }

  std::optional<tavmir_playback::AudioSender> lane_;
};

// Runs one renderer thread: the renderer is made there, and the outcome reported through
// `made` before the loop starts. A loop that fails logs its line and ends the thread alone.
template <typename Loop>
void renderer_thread(const char* what, tavmir_render::RendererOptions options,
                     tavmir_async::mpsc::Receiver<RendererRequest> requests, std::promise<void> made) {
  // Done by the new thread itself, since the priority is set for the calling thread.
  raise_thread_priority(kRendererNice);
  std::unique_ptr<tavmir_render::Renderer> renderer;
  try {
    renderer = std::make_unique<tavmir_render::Renderer>(std::move(options));
  } catch (...) {
    // Carries the failure over to create(), which is waiting on the matching future and throws it
    // again there.
    made.set_exception(std::current_exception());
    return;
  }
  // Lets create() go on. Failures after this point can no longer reach it and are only logged.
  made.set_value();
  try {
    // Each thread has its own runtime, so the loop's waits are served on this thread and block_on
    // returns when the loop ends.
    auto runtime = tavmir_async::Runtime::current_thread();
    Loop loop(std::move(requests), std::move(renderer));
    runtime.block_on(loop.run());
  } catch (const std::exception&) {
    tavmir_log::error(kRenderTarget, "{} renderer error: {}", what, tavmir::Error::from_current().alternate_form());
  }
}

}  // namespace

// Linux keeps a nice value per thread, and PRIO_PROCESS with a thread id changes just that thread.
// The result is not looked at: where the system refuses a negative value, the thread keeps its old
// priority.
void raise_thread_priority(int nice) { setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice); }

PlaybackRenderer::PlaybackRenderer(tavmir_async::mpsc::Sender<RendererRequest> audio,
                                   tavmir_async::mpsc::Sender<RendererRequest> video)
    : audio_requests_(std::move(audio)), video_requests_(std::move(video)) {}

// Starts both threads and blocks the caller until each has reported, so the object returned has
// two working renderers behind it.
std::shared_ptr<PlaybackRenderer> PlaybackRenderer::create(tavmir_render::RendererOptions video,
                                                           tavmir_render::RendererOptions audio) {
  auto [audio_tx, audio_rx] = tavmir_async::mpsc::channel<RendererRequest>(kRendererRequestCapacity);
  auto [video_tx, video_rx] = tavmir_async::mpsc::channel<RendererRequest>(kRendererRequestCapacity);
  std::promise<void> video_made, audio_made;
  // The futures are taken first, because the promises are moved into the threads below.
  auto video_ready = video_made.get_future();
  auto audio_ready = audio_made.get_future();
  try {
    // The lambda is mutable so that it can move its captures on. No thread handle is kept: the
    // queues alone decide when the threads end.
    tavmir::thread::spawn("video_renderer", [options = std::move(video), rx = std::move(video_rx),
                                             made = std::move(video_made)]() mutable {
      renderer_thread<VideoLoop>("Video", std::move(options), std::move(rx), std::move(made));
    });
    tavmir::thread::spawn("audio_renderer", [options = std::move(audio), rx = std::move(audio_rx),
                                             made = std::move(audio_made)]() mutable {
      renderer_thread<AudioLoop>("Audio", std::move(options), std::move(rx), std::move(made));
    });
  } catch (const std::system_error& e) {
    throw tavmir::Error::from(e);
  }
  // Either failure ends the other thread too: its queue's sender goes with this frame.
  video_ready.get();
  audio_ready.get();
  return std::make_shared<PlaybackRenderer>(std::move(audio_tx), std::move(video_tx));
}

PlaybackRenderer::~PlaybackRenderer() {
  // The senders are parameters and not captures: a coroutine's frame keeps its parameters, while
  // captures would be gone with the lambda object once the destructor returns.
  auto terminate = [](tavmir_async::mpsc::Sender<RendererRequest> audio,
                      tavmir_async::mpsc::Sender<RendererRequest> video) -> tavmir_async::Task<void> {
    try {
      auto request = RendererRequest{RendererRequest::Terminate{}};
      // A closed queue means that thread has already ended, so there is nothing left to stop. The
      // two sends are guarded apart, so one closed queue does not keep Terminate from the other.
      co_await audio.send(std::move(request));
    } catch (const tavmir_async::ChannelClosed&) {
    }
    try {
      auto request = RendererRequest{RendererRequest::Terminate{}};
      co_await video.send(std::move(request));
    } catch (const tavmir_async::ChannelClosed&) {
    }
  };
  // A destructor cannot wait, so the sending is left to a detached task, which needs a running
  // runtime. The task owns copies of both senders and may outlive this object.
  if (tavmir_async::detail::current_core() != nullptr) {
    tavmir_async::spawn(terminate(audio_requests_, video_requests_)).detach();
  }
  // Without a runtime the threads end at the end of their queues, as the senders go.
}

// Waits while the queue is full. The sender comes by value, so the coroutine keeps it across that
// wait. A closed queue becomes a tavmir::Error, which in the playback service ends the run.
tavmir_async::Task<void> PlaybackRenderer::send_to(tavmir_async::mpsc::Sender<RendererRequest> to,
                                                   RendererRequest request) {
  try {
    co_await to.send(std::move(request));
  } catch (const tavmir_async::ChannelClosed&) {
    throw tavmir::Error("channel closed");
  }
}

// Both threads share one unchanging timeline. The call finishes only when both queues hold it, so
// a seek requested afterwards is queued behind it and drawn from the new timeline.
tavmir_async::Task<void> PlaybackRenderer::set_timeline(std::shared_ptr<const tavmir_render::RenderTimeline> timeline) {
  auto audio_request = RendererRequest{RendererRequest::SetTimeline{timeline}};
  co_await send_to(audio_requests_, std::move(audio_request));
  auto video_request = RendererRequest{RendererRequest::SetTimeline{std::move(timeline)}};
  co_await send_to(video_requests_, std::move(video_request));
}

// Goes to both threads, though the audio loop takes it without acting on it.
tavmir_async::Task<void> PlaybackRenderer::set_parameter(std::string key, std::string value) {
  auto audio_request = RendererRequest{RendererRequest::SetParameter{key, value}};
  co_await send_to(audio_requests_, std::move(audio_request));
  auto video_request = RendererRequest{RendererRequest::SetParameter{std::move(key), std::move(value)}};
  co_await send_to(video_requests_, std::move(video_request));
}

// Goes to one thread only, so video and sound are each sought with a call of their own.
tavmir_async::Task<void> PlaybackRenderer::seek(tavmir_playback::ProviderKind kind, double time, std::uint32_t seek_id) {
  auto request = RendererRequest{RendererRequest::Seek{time, seek_id}};
  co_await send_to(of(kind), std::move(request));
}

// Carries no seek id: what it produces is marked with the generation of the last Seek that thread
// handled.
tavmir_async::Task<void> PlaybackRenderer::render(tavmir_playback::ProviderKind kind, double time) {
  auto request = RendererRequest{RendererRequest::Render{time}};
  co_await send_to(of(kind), std::move(request));
}

// Sent to the video thread alone. It has to arrive before the first Seek or Render there, since a
// request without a lane renders nothing and is not repeated.
tavmir_async::Task<void> PlaybackRenderer::register_video_source(tavmir_playback::VideoSender regular,
                                                                 std::optional<tavmir_playback::VideoSender> urgent) {
  auto request = RendererRequest{RendererRequest::RegisterVideoSource{std::move(regular), std::move(urgent)}};
  co_await send_to(video_requests_, std::move(request));
}

tavmir_async::Task<void> PlaybackRenderer::register_audio_source(tavmir_playback::AudioSender sender) {
  auto request = RendererRequest{RendererRequest::RegisterAudioSource{std::move(sender)}};
  co_await send_to(audio_requests_, std::move(request));
}

}  // namespace tavmir::service::services::playback
