#pragma once

// The renderer: a render timeline turned into timed output. Its video half yields the next
// frame as a BGRA sample (premultiplied, time {frame, frame rate}) with the metadata of
// where each layer was drawn; its audio half yields the next mono block of at most 1024
// frames. `render` interleaves both in time order for an encoder. A renderer is used by the
// one thread that made it, on a runtime of tavmir-async (its video sources wait for decode
// workers of their own). A failure is thrown as tavmir::Error and leaves the clocks where
// they were, so the call can be repeated.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "tavmir_async/task.hpp"
#include "tavmir_render/timeline.hpp"
#include "tavmir_render_model/frame.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir_render {

enum class RendererMode : std::uint8_t { AudioOnly = 0, VideoOnly = 1, Both = 2 };

struct RendererOptions {
  // The noise-cancelling models (audio half): the deep filtering archive and the RNN model.
  std::optional<std::filesystem::path> deep_filter_model_path;
  std::optional<std::filesystem::path> rnn_denoiser_model_path;
  // Frames and audio blocks go into buffers of this pool, else into ordinary memory.
  std::optional<tavmir_shared_pool::SharedPool> pool;
  std::uint32_t frame_rate = 60;
  std::uint32_t width = 1920;  // output size, before `scale`
  std::uint32_t height = 1080;
  std::uint32_t sample_rate = 48000;
  // Frames are drawn and delivered at width / scale x height / scale; metadata stays in
  // output pixels. A finite number of at least 0.1.
  float scale = 1;
  // Divides the size at which the media are decoded; a finite number of at least 0.1.
  float source_scale = 1;
  // On: the video sources convert the pictures they decode ahead of their drawing, as soon as
  // the drawing reads pictures rather than having them written (playback, whose drawing
  // thread keeps its time for drawing). Off: pictures wait as decoded and are converted where
  // they are drawn, and only the last drawn stay converted (an export, which needs no head
  // start and then holds a third of the memory per waiting 1080p picture). The same pixels.
  bool convert_ahead = true;
  std::uint8_t channel_layout = 0;  // 0 mono (the only one the audio half renders), 1 stereo
  std::uint8_t auto_denoiser = 0;   // for "Auto" segments: 0 deep filtering, 1 RNN
  RendererMode mode = RendererMode::Both;
  // Off: no noise cancelling at all (chains are decoder and volume); a segment asking for it
  // plays unfiltered, with one warning per source.
  bool noise_cancelling = true;
};

using VideoSamplePtr = std::shared_ptr<const tavmir_sample::VideoSample>;
using AudioSamplePtr = std::shared_ptr<const tavmir_sample::AudioSample>;
using VideoFrame = std::pair<VideoSamplePtr, tavmir_render::VideoMetadata>;

struct RenderOutput {
  struct Video {
    VideoSamplePtr sample;
  };
  struct Audio {
    AudioSamplePtr sample;
  };
  struct End {};
  std::variant<Video, Audio, End> value;
};

class Renderer {
 public:
  // The halves the mode asks for. Fails with their errors: "Invalid render scale", the
  // surface's ("Unable to create raster surface with dimensions WxH"), "AudioRenderer only
  // supports mono audio at the moment".
  explicit Renderer(RendererOptions options);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Rendering goes on at the same time on the new timeline. Video sources that no segment
  // of it names are released.
  void set_timeline(RenderTimeline timeline);
  void set_timeline(std::shared_ptr<const RenderTimeline> timeline);
  // Both halves to `seconds` (below 0: 0, with a warning per half; not a number: 0). The
  // next frame starts at rest.
  void seek(double seconds);
  void set_skip_transitions(bool value);

  // The next frame; nothing at the end of the timeline. "Video renderer is not enabled",
  // "Unable to render video without a timeline", or the frame's failure.
  tavmir_async::Task<std::optional<VideoFrame>> render_video();
  // The next block; nothing at the end. "Audio renderer is not enabled", "Unable to render
  // audio without a timeline", or the block's failure.
  tavmir_async::Task<std::optional<AudioSamplePtr>> render_audio();
  // Video or audio, whichever comes first in time (ties go to video), or the end of both.
  tavmir_async::Task<RenderOutput> render();

  // Seconds at which rendering ends: the last segment's end over every layer.
  double duration() const;
  // The number of the next frame, and the audio position in samples.
  std::uint32_t frame_index() const;
  std::uint64_t audio_position() const;

  struct Impl;

 private:
  tavmir_async::Task<std::optional<RenderOutput>> render_half(bool video);
  std::unique_ptr<Impl> impl_;
};

// The end of a timeline: over the video and then the audio layers with segments, the larger
// of the last segment's end (in list order) and what came before; then the background's
// ends, so that a stretch without clips that the background covers (a scene not recorded
// yet) is rendered too.
double timeline_duration(const RenderTimeline& timeline);

}  // namespace tavmir_render
