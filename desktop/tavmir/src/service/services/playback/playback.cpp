/*
 * Runs one preview as a single coroutine. It waits for a store snapshot, builds a render timeline
 * from it, starts the renderers, the session and the sound sink, publishes the timeline, and then
 * loops over cancellation, incoming messages and session events. Messages change the store copy or
 * steer the session; events bring back status, position, frames and sound, which go on to the
 * client or the sink. Publishing has to come before reseeking, so that the renderers hold the new
 * timeline when a paused position is drawn again. An exception from a handler leaves the loop and
 * ends the run.
 */
#include "service/services/playback/playback.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/services/playback/render.hpp"
#include "shared/timeline/render/builder.hpp"
#include "shared/timeline/render/provider.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_audio_sink/sink.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_playback/session.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir::service::services::playback {

namespace {

constexpr std::string_view kPlaybackTarget = "tavmir::service::services::playback";
// Given to both the video renderer and the session, so frames are made at the rate at which they
// are paced; at 30 a frame lasts about 33 ms.
constexpr std::uint32_t kPlaybackFrameRate = 30;
constexpr std::uint32_t kAudioSampleRate = 48000;
// The recurrent-network engine: what "Auto" segments run here.
constexpr std::uint8_t kNnNoiseless = 1;
// The session's ticks run on this thread and a frame whose tick wakes late is dropped; the
// renderer threads work up to a second ahead and can wait. So this thread comes first.
constexpr int kSessionNice = -15;

namespace timeline = tavmir::shared::timeline::render;

// Returns a copy, because the caller compares the selection before a patch with the one after it,
// and the patch changes the store in place. A missing project gives an empty list.
std::vector<tavmir_store::TimelineSelection> selection_of(const tavmir_store::store::Store& store,
                                                          const std::string& project_id) {
  const tavmir_store::Project* project = tavmir_store::get_project(store.root, project_id);
  return project != nullptr ? project->timeline_selection : std::vector<tavmir_store::TimelineSelection>{};
}

// True for an empty list as well, which then causes no rebuild. A record without a patch makes it
// false, so the timeline is rebuilt in that case.
bool only_playback_records(const std::vector<tavmir_store::store::GenericPatchRecord>& records) {
  return std::all_of(records.begin(), records.end(), [](const auto& record) {
    return record.patch && std::holds_alternative<tavmir_store::PatchKind::Playback>(record.patch->kind.value);
  });
}

// One matching record is enough, and records without a patch are passed over. A true result
// publishes the timeline again even when the rebuilt one equals the published one.
bool edits_timeline(const std::vector<tavmir_store::store::GenericPatchRecord>& records) {
  return std::any_of(records.begin(), records.end(), [](const auto& record) {
    return record.patch && (std::holds_alternative<tavmir_store::PatchKind::SceneTimeline>(record.patch->kind.value) ||
                            std::holds_alternative<tavmir_store::PatchKind::SceneTimelineSegment>(record.patch->kind.value));
  });
}

// Holds the state of one run. Each message or event is handled to its end before the next is
// taken, so the plain fields need no lock; the store has one because the timeline provider shares
// it.
class PlaybackHandler {
 public:
  PlaybackHandler(HandOver& hand_over, types::ServiceSender sender) : hand_over_(hand_over), sender_(std::move(sender)) {}

  tavmir_async::Task<void> run(PlaybackOptions options) {
    // Applies to the calling thread. On Linux, threads started from here inherit the value, and
    // the renderer threads then set their own.
    raise_thread_priority(kSessionNice);
    tavmir_shared_pool::SharedPoolConfig pool_config;
    pool_config.scope = "playback-" + std::string(tavmir_execution_scope::to_string(
                                          tavmir_execution_scope::current_execution_scope()));
    try {
      // Both renderers are given this one pool, so it has to exist before their options are filled
      // in.
      pool_.emplace(pool_config);
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("Failed to create shared pool for playback service");
    }

    tavmir_log::debug(kPlaybackTarget, "Waiting for store snapshot...");
    // Nothing can be built without a store, so the first message has to be a snapshot. A closed
    // queue and a message of another kind both fail the start; an early Play or Seek is not kept
    // for later.
    auto first = co_await hand_over_.incoming.recv();
    if (!first) {
      throw tavmir::Error("Playback service terminated before sending StoreSnapshot message")
          .context("Failed to wait for store snapshot in playback service");
    }
    auto* snapshot = std::get_if<PlaybackMainMessage::StoreSnapshot>(&first->value);
    if (snapshot == nullptr) {
      throw tavmir::Error("Expected StoreSnapshot message").context("Failed to wait for store snapshot in playback service");
    }
    const auto& args = hand_over_.args;
    tavmir_log::info(kPlaybackTarget, "Initializing renderer for project {}", args.project_id);

    tavmir_render::RendererOptions video;
    video.pool = *pool_;
    video.frame_rate = kPlaybackFrameRate;
    video.width = args.resolution.first;
    video.height = args.resolution.second;
    // One quality sets both scales: Balanced gives 1.5 to each.
    video.scale = video.source_scale = quality_scale(args.quality);
    video.mode = tavmir_render::RendererMode::VideoOnly;

    tavmir_render::RendererOptions audio;
    audio.pool = *pool_;
    audio.sample_rate = kAudioSampleRate;
    audio.channel_layout = 0;
    audio.auto_denoiser = kNnNoiseless;
    audio.mode = tavmir_render::RendererMode::AudioOnly;
    try {
      auto models = options.executable ? timeline::provider::detail::resolve_model_resources(*options.executable)
                                       : timeline::provider::resolve_model_resources();
      audio.deep_filter_model_path = models.deep_filter_model_path;
      audio.rnn_denoiser_model_path = models.rnn_denoiser_model_path;
    } catch (const std::exception&) {
      // Sound without noise cancelling is better than no preview at all.
      tavmir_log::error(kPlaybackTarget, "Playing without noise cancelling: {}",
                        tavmir::Error::from_current().alternate_form());
      // Has to be set before create() takes the options by move.
      audio.noise_cancelling = false;
    }
    // Returns once both renderer threads have made their renderers. A failure in either is thrown
    // here, before a session exists.
    renderer_ = PlaybackRenderer::create(std::move(video), std::move(audio));

    tavmir_log::info(kPlaybackTarget, "Creating project provider...");
    // The provider holds the same store, so later reads and changes in this class take the lock
    // first.
    store_ = std::make_shared<tavmir_async::Mutex<tavmir_store::store::Store>>(std::move(snapshot->snapshot));
    provider_ = std::make_shared<timeline::provider::StoreProjectProvider>(store_, args.project_id);
    tavmir_log::info(kPlaybackTarget, "Creating timeline adapter...");
    try {
      adapter_ = co_await timeline::build_render_timeline(provider_, true);
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("Failed to create timeline adapter for playback service");
    }
    tavmir_log::info(kPlaybackTarget, "Creating playback session...");
    // One renderer object serves as both the video and the audio provider; the kind passed with a
    // request picks the thread that gets it.
    tavmir_playback::PlaybackSession::VideoProviders video_providers{renderer_};
    tavmir_playback::PlaybackSession::AudioProviders audio_providers{renderer_};
    session_.emplace(co_await tavmir_playback::PlaybackSession::create(std::move(video_providers),
                                                                       std::move(audio_providers), kPlaybackFrameRate));
    tavmir_log::info(kPlaybackTarget, "Creating audio sink...");
    try {
      sink_.emplace();
    } catch (const std::exception&) {
      // Without an output the preview still shows; its sound is dropped. A machine without
      // a sound output is in its ordinary state: said once a process, not as an error.
      static std::atomic<bool> said{false};
      // exchange returns the old value, so only the first failure in the process sees false and
      // logs, even if several handlers fail at once.
      if (!said.exchange(true)) {
        tavmir_log::warn(kPlaybackTarget, "Playing without sound: {}", tavmir::Error::from_current().alternate_form());
      }
    }
    auto events = session_->take_events();
    // The first timeline and its duration go out before the loop, so the first message handled
    // there already finds a published timeline.
    co_await publish();
    tavmir_log::info(kPlaybackTarget, "Starting playback loop...");

    while (true) {
      auto next = co_await tavmir_async::select(tavmir_async::branch<"cancel">(hand_over_.token.cancelled_op()),
                                                tavmir_async::branch<"message">(hand_over_.incoming.recv_op()),
                                                tavmir_async::branch<"event">(events.recv_op()));
      if (next.is<"cancel">()) {
        tavmir_log::debug(kPlaybackTarget, "Playback handler cancelled");
        co_return;
      }
      if (auto* received = next.get_if<"message">()) {
        auto& message = *received;
        // An empty result means the senders are gone. Here that is a normal end, while the same
        // case before the first snapshot throws.
        if (!message) {
          tavmir_log::debug(kPlaybackTarget, "Playback handler terminated");
          co_return;
        }
        co_await handle(std::move(*message));
        continue;
      }
      auto& event = next.get<"event">();
      if (!event) {
        tavmir_log::debug(kPlaybackTarget, "Playback session terminated");
        co_return;
      }
      co_await handle(std::move(*event));
    }
  }

 private:
  // Paused and End both count as not playing, so a preview that ran to its end is still drawn
  // again after an edit.
  bool playing() const { return status_ == tavmir_store::PlaybackStatus::Playing; }

  // Sends the whole state each time, so an update can be read without the ones before it. The
  // metadata stays empty until a frame has brought some.
  tavmir_async::Task<void> send_update() {
    std::optional<tavmir_render::VideoMetadata> metadata;
    if (metadata_) metadata = metadata_->value;
    PlaybackServiceMessage message = PlaybackServiceMessage::UpdatePlayback{status_, time_, duration_, std::move(metadata)};
    co_await sender_.send_playback(std::move(message));
  }

  tavmir_async::Task<void> publish() {
    // published_ changes only after both renderer queues have taken the timeline. If a send
    // throws, it still names the last one handed over in full.
    co_await renderer_->set_timeline(adapter_.timeline);
    published_ = adapter_.timeline;
    duration_ = adapter_.duration;
    co_await send_update();
  }

  // The rendered position again, from the timeline now published.
  void reseek() {
    // An edit may have shortened the timeline. With a duration of 10 and a position of 12 this
    // seeks to 9.9; with a position of 4 it seeks to 4. Running playback is not interrupted.
    if (!playing()) session_->handle.seek(std::min(duration_ - 0.1, time_));
  }

  bool differs_from_published() const {
    // With a null on either side the pointers are compared: two nulls are equal, one alone is a
    // difference. Otherwise the contents decide, so an equal timeline in a new object does not
    // count as a change.
    if (!published_ || !adapter_.timeline) return published_ != adapter_.timeline;
    return !(*published_ == *adapter_.timeline);
  }

  // The project as the copy now holds it; false without the project.
  tavmir_async::Task<bool> rebuild() {
    bool found = false;
    try {
      found = co_await adapter_.rebuild();
    } catch (const std::exception&) {
      // Logged and then passed on, so a timeline that cannot be built ends the run, while a
      // missing project only skips the update and leaves the published timeline in use.
      auto error = tavmir::Error::from_current();
      tavmir_log::error(kPlaybackTarget, "Failed to update timeline: Other({})", error.alternate_form());
      throw;
    }
    if (!found) tavmir_log::warn(kPlaybackTarget, "Project not found, skipping timeline update");
    co_return found;
  }

  tavmir_async::Task<void> handle(PlaybackMainMessage message) {
    auto& v = message.value;
    if (std::holds_alternative<PlaybackMainMessage::Play>(v)) {
      // Only asks the session; status_ changes when the session's own event comes back.
      session_->handle.play();
    } else if (std::holds_alternative<PlaybackMainMessage::Pause>(v)) {
      session_->handle.pause();
    } else if (auto* seek = std::get_if<PlaybackMainMessage::Seek>(&v)) {
      // NaN compares false with every number, so it would pass through later range checks; it
      // becomes the start of the timeline instead.
      session_->handle.seek(std::isnan(seek->time) ? 0.0 : seek->time);
    } else if (auto* parameter = std::get_if<PlaybackMainMessage::SetParameter>(&v)) {
      co_await renderer_->set_parameter(parameter->key, parameter->value);
      // Asks for the same position again, after the parameter is queued, so that a preview at rest
      // is drawn with the new value.
      if (!playing()) session_->handle.seek(time_);
    } else if (auto* snapshot = std::get_if<PlaybackMainMessage::StoreSnapshot>(&v)) {
      tavmir_log::info(kPlaybackTarget, "Received store snapshot, applying it...");
      {
        // The inner block gives the lock back before rebuild(), whose provider shares this mutex.
        auto guard = co_await store_->lock();
        *guard = std::move(snapshot->snapshot);
      }
      // A catch-up snapshot may carry timeline changes that no patch will repeat.
      bool found = co_await rebuild();
      if (found && differs_from_published()) {
        co_await publish();
        reseek();
      }
    } else if (auto* patch = std::get_if<PlaybackMainMessage::StorePatch>(&v)) {
      bool timeline_edited = edits_timeline(patch->records);
      // The service's own reports coming back change nothing the timeline reads.
      bool rebuild_needed = !only_playback_records(patch->records);
      bool selection_changed = false;
      {
        // The selection is read on both sides of the patch under one lock, so a difference can
        // only come from these records.
        auto guard = co_await store_->lock();
        auto before = selection_of(*guard, hand_over_.args.project_id);
        try {
          guard->apply_patch_records(patch->records);
        } catch (const tavmir_store::store::PatchSequenceError& e) {
          // Ends the run: after a gap the copy no longer follows the sender's store, and later
          // patches would be applied to the wrong state.
          throw e.into_error();
        }
        selection_changed = before != selection_of(*guard, hand_over_.args.project_id);
      }
      // The exit comes after the patch is applied, since even records that need no rebuild belong
      // to the sequence.
      if (!rebuild_needed) co_return;
      bool found = co_await rebuild();
      if (!found) co_return;
      // Whatever changed what the timeline shows publishes it: an edit, a medium that became
      // ready, moved offsets, a removed take.
      if (timeline_edited || selection_changed || differs_from_published()) {
        co_await publish();
        reseek();
      }
    }
  }

  tavmir_async::Task<void> handle(tavmir_playback::PlaybackEvent event) {
    using E = tavmir_playback::PlaybackEvent;
    auto& v = event.value;
    if (std::holds_alternative<E::Playing>(v)) {
      status_ = tavmir_store::PlaybackStatus::Playing;
      co_await send_update();
    } else if (std::holds_alternative<E::Paused>(v)) {
      status_ = tavmir_store::PlaybackStatus::Paused;
      co_await send_update();
    } else if (std::holds_alternative<E::Ended>(v)) {
      status_ = tavmir_store::PlaybackStatus::End;
      co_await send_update();
    } else if (auto* block = std::get_if<E::AudioSample>(&v)) {
      // Without a sink the block is dropped and the loop goes on.
      if (sink_) co_await sink_->push(std::move(block->sample), block->due);
    } else if (auto* frame = std::get_if<E::VideoSample>(&v)) {
      // Built while the frame still owns its sample; the move into sent_ has to come afterwards.
      PlaybackServiceMessage packet =
          PlaybackServiceMessage::VideoPacket{tavmir_sample::VideoSamplePacket::from_sample(*frame->sample)};
      co_await sender_.send_playback(std::move(packet));
      // The packet only refers to the picture in the pool, so the sample is held on to after
      // sending instead of being released at once.
      sent_.keep(std::move(frame->sample));
      // The cast gives null for metadata of another type, and the update then goes out without
      // any.
      metadata_ = std::dynamic_pointer_cast<const FrameMetadata>(frame->metadata);
      co_await send_update();
    } else if (auto* time = std::get_if<E::Time>(&v)) {
      // Kept as well as reported, because reseek() and a changed parameter return to this
      // position.
      time_ = time->time;
      co_await send_update();
    } else if (auto* error = std::get_if<E::Error>(&v)) {
      tavmir_log::error(kPlaybackTarget, "Playback error: {}", error->error.alternate_form());
      throw error->error;
    }
  }

  HandOver& hand_over_;
  types::ServiceSender sender_;
  std::optional<tavmir_shared_pool::SharedPool> pool_;
  std::shared_ptr<tavmir_async::Mutex<tavmir_store::store::Store>> store_;
  std::shared_ptr<timeline::provider::StoreProjectProvider> provider_;
  // The newest timeline built, whereas published_ is the one the renderers were given. The two
  // differ between a rebuild and the publish that may follow it.
  timeline::TimelineAdapter adapter_;
  std::shared_ptr<const tavmir_render::RenderTimeline> published_;
  std::shared_ptr<PlaybackRenderer> renderer_;
  // Members are destroyed in reverse order, so the kept frames, the sink and the session go before
  // the handler's hold on the renderer, and the pool handle goes after them.
  std::optional<tavmir_playback::PlaybackSession> session_;
  std::optional<tavmir_audio_sink::AudioSink> sink_;
  double time_ = 0;
  double duration_ = 0;
  std::shared_ptr<const FrameMetadata> metadata_;
  tavmir_playback::SentFrames sent_;
  tavmir_store::PlaybackStatus status_ = tavmir_store::PlaybackStatus::Paused;
};

}  // namespace

// The return after the switch covers a value outside the enumerators and treats it like Best.
float quality_scale(tavmir_store::PlaybackQuality quality) {
  switch (quality) {
    case tavmir_store::PlaybackQuality::Best: return 1.0f;
    case tavmir_store::PlaybackQuality::Balanced: return 1.5f;
    case tavmir_store::PlaybackQuality::Fast: return 2.0f;
    case tavmir_store::PlaybackQuality::Fastest: return 3.0f;
  }
  return 1.0f;
}

tavmir_async::Task<void> run(HandOver hand_over, PlaybackOptions options) {
  // hand_over is a by-value parameter and lives in this coroutine's frame, so the handler's
  // reference to it stays valid across each wait.
  PlaybackHandler handler(hand_over, types::ServiceSender(hand_over.client));
  co_await handler.run(std::move(options));
}

}  // namespace tavmir::service::services::playback
