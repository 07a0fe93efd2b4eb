/*
 * Runs a task's body in the test's own process and turns its end into plain data a test can
 * compare. A test fills a ProjectBuilder, makes real media for its clips, and hands run_body a
 * callable that starts the body with a TestContext. Updates collect in that context while run_body
 * blocks, and the test reads them back by type afterwards. To cancel midway, a test sets on_update
 * before the run and cancels the context's token from it.
 */
#pragma once

// What the tests of the task bodies share: a context that records updates (and may react to
// them), a body run to its outcome, media made with ffmpeg and small projects.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_task/task_error.hpp"
#include "tavmir_test_support/media.hpp"

namespace body_support {

class TestContext final : public tavmir_task::TaskContext {
 public:
  explicit TestContext(bool in_worker = true) : in_worker_(in_worker) {}
  tavmir_async::CancellationToken cancellation_token() const override { return token; }
  // Records the update first, then calls the hook with the lock released: the mutex is not
  // recursive, so a hook that calls updates() would otherwise deadlock. It never suspends, so a
  // cancel made in the hook is visible to the body as soon as the send returns.
  tavmir_async::Task<void> send_update(tavmir_task::TaskUpdatePtr update) override {
    {
      std::lock_guard lock(mutex_);
      updates_.push_back(update);
    }
    if (on_update) on_update(*update);
    co_return;
  }
  bool in_task_worker() const override { return in_worker_; }

  // Gives the recorded payloads of type U in sending order. Updates of other types are left out
  // silently, so an empty answer may also mean the wrong U.
  template <class U>
  std::vector<U> updates() {
    std::lock_guard lock(mutex_);
    std::vector<U> out;
    for (const auto& u : updates_) {
      if (const U* typed = tavmir_task::payload_as<U>(*u)) out.push_back(*typed);
    }
    return out;
  }

  tavmir_async::CancellationToken token;
  std::function<void(const tavmir_task::TaskUpdate&)> on_update;

 private:
  bool in_worker_;
  std::mutex mutex_;
  std::vector<tavmir_task::TaskUpdatePtr> updates_;
};

// The body's result, or its failure as the worker would answer it: "cancelled" or the text.
template <class R>
struct Outcome {
  std::optional<R> result;
  // Stays empty on success, so comparing it with "" checks that the body succeeded.
  std::string failure;
};

// Takes a callable and keeps it until block_on returns, because a coroutine lambda reads its
// captures from the closure object. Exceptions that are neither a TaskFailure nor a tavmir::Error
// pass through to the test.
template <class R>
Outcome<R> run_body(std::function<tavmir_async::Task<R>()> body) {
  auto runtime = tavmir_async::Runtime::current_thread();
  Outcome<R> outcome;
  try {
    outcome.result = runtime.block_on(body());
  } catch (const tavmir_task::TaskFailure& failure) {
    outcome.failure = tavmir_task::to_string(failure.error());
  } catch (const tavmir::Error& error) {
    // A TaskFailure wrapped in an Error reads the same as a bare one; an Error without one gets
    // the prefix "other ".
    const auto* inner = error.find<tavmir_task::TaskFailure>();
    outcome.failure = inner ? tavmir_task::to_string(inner->error()) : "other " + error.short_form();
  }
  return outcome;
}

inline std::filesystem::path make_video(const std::filesystem::path& path, int width, int height, double seconds,
                                        bool with_audio = false) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30"};
  // The second input has to stand before the output options, since ffmpeg applies options to the
  // next file named.
  if (with_audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  // yuv420p halves both dimensions for colour, so width and height must be even.
  args.insert(args.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                           "yuv420p"});
  if (with_audio) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(path.string());
  tavmir_test_support::ffmpeg(args);
  return path;
}

inline std::filesystem::path make_sound(const std::filesystem::path& path, double seconds, int rate = 48000) {
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate), "-t",
                               std::to_string(seconds), path.string()});
  return path;
}

// A project of scenes "s1", "s2"... each with takes and clips added by the calls below.
struct ProjectBuilder {
  tavmir_store::Project project;

  ProjectBuilder() {
    project.id = "p";
    project.name = "Demo";
    project.render_target.width = 64;
    project.render_target.height = 36;
  }
  // Finds or creates the scene and take, and overwrites started_at on each call: a later call
  // without that argument sets it back to 0.
  tavmir_store::Take& take(const std::string& scene, const std::string& take, double started_at = 0) {
    tavmir_store::Scene& s = project.scenes[scene];
    s.id = scene;
    tavmir_store::Take& t = s.takes[take];
    t.id = take;
    t.started_at = started_at;
    return t;
  }
  void source(const std::string& id, const std::string& name, tavmir_store::SourceKind kind) {
    tavmir_store::ProjectSource& s = project.sources[id];
    s.id = id;
    s.name = name;
    s.kind = std::move(kind);
  }
  // A clip with its media (same id) recorded for `source`.
  void clip(const std::string& scene, const std::string& take_id, const std::string& id, const std::string& source,
            std::optional<std::filesystem::path> location, tavmir_store::MediaKind kind, double start_offset = 0) {
    // Passes the take's present start time back in, so adding a clip does not reset it.
    tavmir_store::Clip& c = take(scene, take_id, project.scenes[scene].takes[take_id].started_at).clips[id];
    c.id = id;
    c.media = id;
    c.source = source;
    c.start_offset = start_offset;
    tavmir_store::Media& m = project.medias[id];
    m.id = id;
    m.kind = kind;
    m.project_source = source;
    m.status = tavmir_store::MediaStatus::Ready{};
    // A fixed value, whatever length the file really has.
    m.duration = 1;
    if (location) m.location = location->string();
  }
  void video_segment(const std::string& scene, const std::string& id, const std::string& take, const std::string& clip,
                     double start, double duration, std::optional<tavmir_store::VideoContentKind> kind =
                                                        tavmir_store::VideoContentKind::Screen) {
    // The ids are stored unchecked, so a segment can name a clip that does not exist.
    segment(scene, id, start, duration,
            tavmir_store::SceneTimelineSegmentKind::VideoClip{scene, take, clip, 0, std::nullopt, kind});
  }
  void audio_segment(const std::string& scene, const std::string& id, const std::string& take, const std::string& clip,
                     double start, double duration, std::optional<tavmir_store::NoiseCancellingMode> mode = {},
                     std::optional<double> strength = {}) {
    segment(scene, id, start, duration,
            tavmir_store::SceneTimelineSegmentKind::AudioClip{scene, take, clip, 0, std::nullopt, std::nullopt, strength,
                                                              mode, tavmir_store::AudioContentKind::Microphone});
  }
  // A second call with the same id replaces the scene's earlier segment.
  void segment(const std::string& scene, const std::string& id, double start, double duration,
               tavmir_store::SceneTimelineSegmentKind kind) {
    tavmir_store::Scene& s = project.scenes[scene];
    s.id = scene;
    tavmir_store::SceneTimelineSegment& seg = s.timeline.segments[id];
    seg.id = id;
    seg.start = start;
    seg.duration = duration;
    seg.kind = std::move(kind);
  }
};

}  // namespace body_support
