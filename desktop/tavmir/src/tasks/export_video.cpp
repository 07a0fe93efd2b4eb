#include "tasks/export_video.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "shared/timeline/render/builder.hpp"
#include "shared/timeline/render/provider.hpp"
#include "tasks/kinds.hpp"
#include "tasks/media_errors.hpp"
#include "tavmir_async/errors.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_log/log.hpp"
#include "util/directory.hpp"

namespace tavmir::tasks::export_video {

namespace render_timeline = tavmir::shared::timeline::render;

tavmir_render::RendererOptions export_renderer_options(const tavmir_store::Project& project) {
  const std::int32_t width = project.render_target.width;
  const std::int32_t height = project.render_target.height;
  if (width < 1 || height < 1 || width > kLargestRenderSide || height > kLargestRenderSide) {
    throw tavmir::Error(fmt::format("Project render target size {}x{} is not supported", width, height));
  }
  tavmir_render::RendererOptions options;
  options.frame_rate = kExportFrameRate;
  options.width = static_cast<std::uint32_t>(width);
  options.height = static_cast<std::uint32_t>(height);
  options.sample_rate = kExportSampleRate;
  options.scale = 1;
  options.source_scale = 1;
  options.channel_layout = 0;
  // "Auto" asks for deep filtering in an export; without its archive the filter takes the
  // recurrent-network denoiser and warns once.
  options.auto_denoiser = 0;
  options.mode = tavmir_render::RendererMode::Both;
  // Nothing plays in real time: pictures wait as decoded, a third of their converted size.
  options.convert_ahead = false;
  return options;
}

tavmir_async::Task<void> renderer_loop(tavmir_render::RendererOptions options, SampleSender samples,
                                       TimelineReceiver timelines, tavmir_async::CancellationToken token) {
  const double frame_rate = options.frame_rate;
  const double sample_rate = options.sample_rate;
  tavmir_render::Renderer renderer(std::move(options));
  std::optional<tavmir_render::RenderTimeline> timeline = co_await timelines.recv();
  if (!timeline) {
    tavmir_log::error(kExportVideoTarget, "Failed to receive timeline, terminating renderer");
    co_return;
  }
  renderer.set_timeline(std::move(*timeline));
  for (;;) {
    if (token.is_cancelled()) {
      tavmir_log::debug(kExportVideoTarget, "Renderer termination signal received, terminating renderer");
      co_return;
    }
    const double video_time = static_cast<double>(renderer.frame_index()) / frame_rate;
    const double audio_time = static_cast<double>(renderer.audio_position()) / sample_rate;
    RenderedSample sample;
    if (video_time > audio_time) {
      std::optional<tavmir_render::AudioSamplePtr> block = co_await renderer.render_audio();
      if (!block) co_return;
      sample = std::move(*block);
    } else {
      std::optional<tavmir_render::VideoFrame> frame = co_await renderer.render_video();
      if (!frame) co_return;
      sample = std::move(frame->first);
    }
    co_await samples.send(std::move(sample));
  }
}

void refuse_output_over_input(const std::filesystem::path& output, const tavmir_store::Project& project) {
  struct stat target {};
  if (::stat(output.c_str(), &target) != 0) return;  // nothing there yet, or nothing to reach
  auto same = [&](const std::optional<std::string>& location) {
    struct stat input {};
    return location && ::stat(location->c_str(), &input) == 0 && input.st_dev == target.st_dev &&
           input.st_ino == target.st_ino;
  };
  for (const auto& [id, media] : project.medias) {
    for (const auto* location : {&media.location, &media.cursor_tracking_location}) {
      if (same(*location)) {
        throw tavmir::Error("Output file is one of the project's media files: " +
                            tavmir::util::directory::quoted(std::filesystem::path(**location)));
      }
    }
  }
}

void renderer_thread(tavmir_render::RendererOptions options, SampleSender samples, TimelineReceiver timelines,
                     tavmir_async::CancellationToken token) {
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  try {
    runtime.block_on(renderer_loop(std::move(options), std::move(samples), std::move(timelines), std::move(token)));
  } catch (...) {
    tavmir::Error error = tavmir::Error::from_current();
    tavmir_log::error(kExportVideoTarget, "Failed to run renderer: {}", error.what());
    throw tavmir::Error::context_over(std::current_exception(), "Failed to run renderer");
  }
}

namespace {

// Waits for the renderer thread, which has dropped its sender and is ending.
void join_renderer(tavmir::thread::JoinHandle<void>& thread) {
  try {
    thread.join();
  } catch (const tavmir::thread::ThreadPanicked&) {
    throw tavmir::Error("Failed to join renderer thread: Any { .. }");
  }
}

// Tells the renderer to stop, takes and lets go of what it still sends until its channel
// closes (a renderer blocked on a full channel then sees the stop), and joins it.
void stop_renderer(const tavmir_async::CancellationToken& token, SampleReceiver& samples,
                   tavmir::thread::JoinHandle<void>& thread) {
  token.cancel();
  while (samples.blocking_recv()) {
  }
  join_renderer(thread);
}

enum class Encoded { Finished, Stopped };

// The encoder's side, on one blocking thread from the encoder's creation to its finish: the
// worker's runtime stays free to take a Cancel however long a write waits for the drive.
// `stop` is looked at before each sample and, through the encoder, before each piece it
// writes and before the file takes its path. However the work ends, the renderer is stopped
// and joined first; only one that ended normally, with no stop, gets its file finished (one
// that failed part way would leave a truncated video in place of what the path held).
// Stopped: the encoder is dropped, and its hidden file with it.
Encoded encode_samples(tavmir_encode::EncoderOptions options, SampleReceiver& samples,
                       tavmir::thread::JoinHandle<void>& renderer, const tavmir_async::CancellationToken& renderer_token,
                       const tavmir_async::CancellationToken& stop, std::atomic<double>& time,
                       tavmir_async::oneshot::Sender<bool>& created) {
  std::unique_ptr<tavmir_encode::Encoder> encoder;
  try {
    options.stopped = [stop] { return stop.is_cancelled(); };
    encoder = with_media_errors([&] { return tavmir_encode::create_encoder(std::move(options)); });
    created.send(true);
    while (!stop.is_cancelled()) {
      std::optional<RenderedSample> sample = samples.blocking_recv();
      if (!sample) break;
      if (auto* video = std::get_if<0>(&*sample)) {
        const tavmir_time::Time stamp = (*video)->time();
        time.store(static_cast<double>(stamp.value) / static_cast<double>(stamp.timescale));
        with_media_errors([&] { encoder->send_video(std::move(*video)); });
      } else {
        auto& audio = std::get<1>(*sample);
        const tavmir_time::Time stamp = audio->time();
        time.store(static_cast<double>(stamp.value) / static_cast<double>(stamp.timescale));
        with_media_errors([&] { encoder->send_audio(std::move(audio)); });
      }
    }
  } catch (const std::exception&) {
    const std::exception_ptr failure = std::current_exception();
    encoder.reset();
    try {
      stop_renderer(renderer_token, samples, renderer);
    } catch (const std::exception&) {
      // The encoder's failure is the one told.
    }
    if (stop.is_cancelled()) return Encoded::Stopped;
    std::rethrow_exception(failure);
  }
  stop_renderer(renderer_token, samples, renderer);
  if (stop.is_cancelled()) return Encoded::Stopped;
  try {
    with_media_errors([&] { encoder->finish(); });
  } catch (const std::exception&) {
    if (stop.is_cancelled()) return Encoded::Stopped;
    throw;
  }
  return Encoded::Finished;
}

// Stops the encoding when the body ends before it (a worker that ends while it exports).
struct StopOnExit {
  tavmir_async::CancellationToken token;
  ~StopOnExit() { token.cancel(); }
};

}  // namespace

tavmir_async::Task<ExportVideoTaskResult> ExportVideoTask::execute(std::shared_ptr<TaskContext> context,
                                                                   const ExportVideoTaskArgs& args) {
  std::function<render_timeline::provider::ModelResources()> resolve = [] {
    return render_timeline::provider::resolve_model_resources();
  };
  co_return co_await detail::export_video(std::move(context), args, std::move(resolve));
}

namespace {

tavmir_async::Task<ExportVideoTaskResult> export_video_body(
    std::shared_ptr<TaskContext> context, const ExportVideoTaskArgs& args,
    std::function<render_timeline::provider::ModelResources()> resolve_models) {
  if (!context || !context->in_task_worker()) throw tavmir::Error("Invalid context type");
  refuse_output_over_input(args.output_path, args.project);
  tavmir_render::RendererOptions options = export_renderer_options(args.project);
  auto [sample_tx, sample_rx] = tavmir_async::mpsc::channel<RenderedSample>(2);
  auto [timeline_tx, timeline_rx] = tavmir_async::mpsc::channel<tavmir_render::RenderTimeline>(1);
  render_timeline::provider::ModelResources models = resolve_models();
  options.deep_filter_model_path = models.deep_filter_model_path;
  options.rnn_denoiser_model_path = models.rnn_denoiser_model_path;

  tavmir_async::CancellationToken renderer_token;
  tavmir::thread::JoinHandle<void> thread;
  try {
    thread = tavmir::thread::spawn("renderer", [options = std::move(options), samples = std::move(sample_tx),
                                                timelines = std::move(timeline_rx), token = renderer_token]() mutable {
      renderer_thread(std::move(options), std::move(samples), std::move(timelines), std::move(token));
    });
  } catch (const std::system_error& error) {
    throw tavmir::Error(std::string("Failed to spawn renderer thread: ") + error.what());
  }

  auto provider = std::make_shared<render_timeline::provider::FixedProjectProvider>(
      std::make_shared<const tavmir_store::Project>(args.project));
  render_timeline::TimelineAdapter adapter = co_await render_timeline::build_render_timeline(provider, false);
  const double total_time = adapter.duration;
  {
    tavmir_render::RenderTimeline copy = *adapter.timeline;
    bool sent = true;
    try {
      co_await timeline_tx.send(std::move(copy));
    } catch (const tavmir_async::ChannelClosed&) {
      sent = false;
    }
    if (!sent) throw tavmir::Error("Failed to send timeline to renderer: SendError { .. }");
  }

  tavmir_encode::EncoderOptions encoder_options;
  encoder_options.path = args.output_path;
  encoder_options.video = true;
  encoder_options.fragmented = false;
  encoder_options.quality = 2;
  encoder_options.frame_rate = kExportFrameRate;
  encoder_options.audio = tavmir_encode::AudioFormat::Aac;
  // The preferred hardware encoder has no counterpart here: libx264 either way.

  tavmir_async::CancellationToken cancel = context->cancellation_token();
  StopOnExit stop{cancel.child_token()};
  auto samples = std::make_shared<SampleReceiver>(std::move(sample_rx));
  auto renderer = std::make_shared<tavmir::thread::JoinHandle<void>>(std::move(thread));
  auto time = std::make_shared<std::atomic<double>>(0.0);
  auto [created_tx, created_rx] = tavmir_async::oneshot::channel<bool>();
  auto created = std::make_shared<tavmir_async::oneshot::Sender<bool>>(std::move(created_tx));
  // Only the job holds the sender: an encoder that could not be made closes the channel.
  auto encoding = tavmir_async::spawn_blocking([options = std::move(encoder_options), samples, renderer, renderer_token,
                                                token = stop.token, time, created = std::move(created)]() mutable {
    return encode_samples(std::move(options), *samples, *renderer, renderer_token, token, *time, *created);
  });
  // The file is there before the first update; an encoder that could not be made ended the
  // job with its failure, and the body with it.
  bool made = false;
  try {
    made = co_await created_rx.recv();
  } catch (const tavmir_async::ChannelClosed&) {
  }
  if (!made) {
    (void)co_await encoding.join();
    throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
  }

  // The first tick is immediate, before the samples encoded meanwhile count: its time is 0.
  tavmir_async::Interval interval(std::chrono::seconds(1));
  co_await interval.tick();
  {
    ExportVideoTaskUpdate update{ExportVideoTaskUpdate::Progress{0, total_time}};
    co_await send_progress(*context, std::move(update));
    tavmir_log::info(kExportVideoTarget, "Exporting video: {:.2f} / {:.2f} seconds", 0.0, total_time);
  }
  for (;;) {
    auto event = co_await tavmir_async::select(tavmir_async::branch<"cancel">(cancel.cancelled_op()),
                                               tavmir_async::branch<"tick">(interval.tick_op()),
                                               tavmir_async::branch<"encoded">(encoding.join_op()));
    if (event.is<"cancel">()) {
      tavmir_log::info(kExportVideoTarget, "Received cancel signal, terminating export video task...");
      // The encoding sees it before its next sample or piece and drops the encoder, which
      // removes its hidden file: whatever the path held stays. A file that took its path
      // before that is a finished export.
      std::optional<Encoded> encoded;
      try {
        encoded = co_await encoding.join();
      } catch (const std::exception& e) {
        if (tavmir_async::is_abort(e)) throw;
      }
      if (encoded == Encoded::Finished) break;
      throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
    }
    if (event.is<"tick">()) {
      const double now = time->load();
      ExportVideoTaskUpdate update{ExportVideoTaskUpdate::Progress{now, total_time}};
      co_await send_progress(*context, std::move(update));
      tavmir_log::info(kExportVideoTarget, "Exporting video: {:.2f} / {:.2f} seconds", now, total_time);
      continue;
    }
    if (event.get<"encoded">() == Encoded::Stopped) throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
    break;
  }
  co_return ExportVideoTaskResult{};
}

}  // namespace

tavmir_async::Task<ExportVideoTaskResult> detail::export_video(
    std::shared_ptr<TaskContext> context, const ExportVideoTaskArgs& args,
    std::function<render_timeline::provider::ModelResources()> resolve_models) {
  co_return co_await with_drive_faults(export_video_body(std::move(context), args, std::move(resolve_models)));
}

}  // namespace tavmir::tasks::export_video
