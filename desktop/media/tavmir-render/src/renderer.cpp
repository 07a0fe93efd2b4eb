/*
 * Drives a video pipeline and an audio renderer, either of which may be absent, over one shared
 * timeline. Setting a timeline stores it with its length, and the render calls hand both to the
 * part that does the work; they throw until a timeline is set. The combined render asks the part
 * that is further behind first and falls back to the other, so its caller gets frames and blocks
 * roughly in time order.
 */
#include "tavmir_render/renderer.hpp"

#include <cmath>

#include "audio/renderer.hpp"
#include "numeric.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "video/pipeline/pipeline.hpp"

namespace tavmir_render {

namespace {
constexpr const char* kVideoTarget = "tavmir_render::video";
}  // namespace

// A null `pipeline` or `audio` means that part was not asked for; the methods below test the
// pointers, as the mode is not kept. Without a pipeline `frame_rate` stays 0.
struct Renderer::Impl {
  std::unique_ptr<video::pipeline::VideoPipeline> pipeline;
  std::uint32_t frame_rate = 0;
  std::uint32_t frame_index = 0;
  std::shared_ptr<const RenderTimeline> timeline;
  double duration = 0;
  std::unique_ptr<audio::AudioRenderer> audio;
};

double timeline_duration(const RenderTimeline& timeline) {
  double duration = 0;
  // Only the last segment of a layer is looked at, which counts on segments being stored in time
  // order; backgrounds are all scanned. Layers ending at 4.0 and 6.5 with a background ending at
  // 5.0 give 6.5, and an empty timeline gives 0.
  for (const VideoLayer& layer : timeline.video) {
    if (!layer.segments.empty() && layer.segments.back().segment_end_time > duration) {
      duration = layer.segments.back().segment_end_time;
    }
  }
  for (const AudioLayer& layer : timeline.audio) {
    if (!layer.segments.empty() && layer.segments.back().segment_end_time > duration) {
      duration = layer.segments.back().segment_end_time;
    }
  }
  for (const BackgroundSegment& background : timeline.background) {
    if (background.segment_end_time > duration) duration = background.segment_end_time;
  }
  return duration;
}

Renderer::Renderer(RendererOptions options) : impl_(std::make_unique<Impl>()) {
  // The video part has to be built first: it reads `options.pool`, which the audio part below
  // moves away.
  if (options.mode != RendererMode::AudioOnly) {
    impl_->pipeline = std::make_unique<video::pipeline::VideoPipeline>(video::pipeline::VideoPipelineConfig{
        options.pool, options.frame_rate, options.width, options.height, options.scale, options.source_scale,
        options.convert_ahead});
    impl_->frame_rate = options.frame_rate;
  }
  if (options.mode != RendererMode::VideoOnly) {
    impl_->audio = std::make_unique<audio::AudioRenderer>(audio::AudioRendererOptions{
        std::move(options.deep_filter_model_path), std::move(options.rnn_denoiser_model_path),
        std::move(options.pool), options.sample_rate, options.channel_layout,
        options.auto_denoiser == 0 ? audio::Denoiser::DeepFilterNet : audio::Denoiser::NnNoiseless,
        options.noise_cancelling});
  }
}

Renderer::~Renderer() = default;

void Renderer::set_timeline(RenderTimeline timeline) {
  set_timeline(std::make_shared<const RenderTimeline>(std::move(timeline)));
}

void Renderer::set_timeline(std::shared_ptr<const RenderTimeline> timeline) {
  // The length is taken before the move empties `timeline`; the pointer is dereferenced here, so
  // it must not be null.
  impl_->duration = timeline_duration(*timeline);
  impl_->timeline = std::move(timeline);
  if (impl_->pipeline) {
    impl_->pipeline->sources().retain_named(*impl_->timeline);
    impl_->pipeline->forget_notes();
  }
}

void Renderer::seek(double seconds) {
  if (impl_->pipeline) {
    if (seconds < 0) {
      tavmir_log::warn(kVideoTarget, "Time must be >= 0 for rendering, but received {}", seconds);
    }
    const double at = seconds < 0 ? 0.0 : seconds;
    // Truncation picks the frame showing at that time: 30 frames a second at 1.55 s is 46.5, so
    // frame 46. Not-a-number passes the test above and ends as frame 0.
    impl_->frame_index = numeric::saturate<std::uint32_t>(static_cast<double>(impl_->frame_rate) * at);
    impl_->pipeline->reset_previous();
  }
  // Audio receives the time unclamped, negative values included.
  if (impl_->audio) impl_->audio->seek(seconds);
}

void Renderer::set_skip_transitions(bool value) {
  if (impl_->pipeline) impl_->pipeline->set_skip_transitions(value);
}

tavmir_async::Task<std::optional<VideoFrame>> Renderer::render_video() {
  if (!impl_->pipeline) throw tavmir::Error("Video renderer is not enabled");
  if (!impl_->timeline) throw tavmir::Error("Unable to render video without a timeline");
  // The timeline is held for the whole frame, whatever replaces it meanwhile.
  const std::shared_ptr<const RenderTimeline> timeline = impl_->timeline;
  std::optional<VideoFrame> frame = co_await impl_->pipeline->render_frame(impl_->frame_index, *timeline, impl_->duration);
  co_return frame;
}

tavmir_async::Task<std::optional<AudioSamplePtr>> Renderer::render_audio() {
  if (!impl_->audio) throw tavmir::Error("Audio renderer is not enabled");
  if (!impl_->timeline) throw tavmir::Error("Unable to render audio without a timeline");
  // Nothing is awaited between reading the timeline and finishing the block, so no extra hold on
  // it is taken as in render_video.
  co_return impl_->audio->render(*impl_->timeline, impl_->duration);
}

tavmir_async::Task<std::optional<RenderOutput>> Renderer::render_half(bool video) {
  if (video) {
    auto frame = co_await render_video();
    if (!frame) co_return std::nullopt;
    co_return RenderOutput{RenderOutput::Video{std::move(frame->first)}};
  }
  auto block = co_await render_audio();
  if (!block) co_return std::nullopt;
  co_return RenderOutput{RenderOutput::Audio{std::move(*block)}};
}

tavmir_async::Task<RenderOutput> Renderer::render() {
  if (!impl_->pipeline && !impl_->audio) throw tavmir::Error("At least one renderer (video or audio) must be enabled");
  bool video_first = impl_->pipeline != nullptr;
  if (impl_->pipeline && impl_->audio) {
    // Frame 91 at 30 frames a second is at 3.03 s; with audio at 144000 / 48000 = 3.0 s, audio
    // goes first.
    const double video_time = static_cast<double>(impl_->frame_index) / static_cast<double>(impl_->frame_rate);
    const auto position = impl_->audio->position();
    const double audio_time = static_cast<double>(position.value) / static_cast<double>(position.timescale);
    // Ties, and times that are not numbers, go to video.
    video_first = !(video_time > audio_time);
  }
  std::optional<RenderOutput> first = co_await render_half(video_first);
  if (first) co_return std::move(*first);
  // A part with nothing left gives no value, and the other then plays on alone; the end is
  // reported only when no enabled part gave anything.
  if (impl_->pipeline && impl_->audio) {
    std::optional<RenderOutput> second = co_await render_half(!video_first);
    if (second) co_return std::move(*second);
  }
  co_return RenderOutput{RenderOutput::End{}};
}

double Renderer::duration() const { return impl_->duration; }
std::uint32_t Renderer::frame_index() const { return impl_->frame_index; }
std::uint64_t Renderer::audio_position() const {
  return impl_->audio ? static_cast<std::uint64_t>(impl_->audio->position().value) : 0;
}

}  // namespace tavmir_render
