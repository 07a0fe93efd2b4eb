#pragma once

// The playback service's two renderer threads, "video_renderer" and "audio_renderer", each
// with a Renderer and a single-threaded runtime of its own, and the provider through which
// the playback session drives them. Each thread renders in short bursts on request into the
// session's lanes; a seek answers with an urgent frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_playback/session.hpp"
#include "tavmir_render/renderer.hpp"

namespace tavmir::service::services::playback {

struct RendererRequest {
  struct SetTimeline {
    std::shared_ptr<const tavmir_render::RenderTimeline> timeline;
  };
  struct RegisterVideoSource {
    tavmir_playback::VideoSender regular;
    std::optional<tavmir_playback::VideoSender> urgent;
  };
  struct RegisterAudioSource {
    tavmir_playback::AudioSender sender;
  };
  struct SetParameter {
    std::string key;
    std::string value;
  };
  struct Seek {
    double time = 0;
    std::uint32_t seek_id = 0;
  };
  struct Render {
    double time = 0;
  };
  struct Terminate {};
  std::variant<SetTimeline, RegisterVideoSource, RegisterAudioSource, SetParameter, Seek, Render, Terminate> value;
};

// Lowers the calling thread's nice value to `nice` where permitted (a refusal is ignored);
// never a realtime class: a runaway loop at realtime priority would freeze the desktop.
void raise_thread_priority(int nice);

// The renderer threads' nice value: they come before the rest of the desktop.
inline constexpr int kRendererNice = -10;

// The layer boxes of a rendered frame, as the video thread attaches them.
struct FrameMetadata final : tavmir_playback::SampleMetadata {
  explicit FrameMetadata(tavmir_render::VideoMetadata v) : value(std::move(v)) {}
  tavmir_render::VideoMetadata value;
};

class PlaybackRenderer : public tavmir_playback::VideoSourceProvider, public tavmir_playback::AudioSourceProvider {
 public:
  // Starts both threads and waits until each has made its renderer: a renderer that cannot
  // be made (a size of 0 or over the surface's limit) fails the call with its error.
  static std::shared_ptr<PlaybackRenderer> create(tavmir_render::RendererOptions video,
                                                  tavmir_render::RendererOptions audio);
  // Tells both threads to end after what was queued; must run on the service's runtime.
  ~PlaybackRenderer() override;

  // Audio thread first, then video; "channel closed" once a thread has ended.
  tavmir_async::Task<void> set_timeline(std::shared_ptr<const tavmir_render::RenderTimeline> timeline);
  tavmir_async::Task<void> set_parameter(std::string key, std::string value);

  std::string name() const override { return "renderer"; }
  tavmir_async::Task<void> seek(tavmir_playback::ProviderKind kind, double time, std::uint32_t seek_id) override;
  tavmir_async::Task<void> render(tavmir_playback::ProviderKind kind, double time) override;
  tavmir_async::Task<void> register_video_source(tavmir_playback::VideoSender regular,
                                                 std::optional<tavmir_playback::VideoSender> urgent) override;
  tavmir_async::Task<void> register_audio_source(tavmir_playback::AudioSender sender) override;

  PlaybackRenderer(tavmir_async::mpsc::Sender<RendererRequest> audio, tavmir_async::mpsc::Sender<RendererRequest> video);

 private:
  static tavmir_async::Task<void> send_to(tavmir_async::mpsc::Sender<RendererRequest> to, RendererRequest request);
  const tavmir_async::mpsc::Sender<RendererRequest>& of(tavmir_playback::ProviderKind kind) const {
    return kind == tavmir_playback::ProviderKind::Video ? video_requests_ : audio_requests_;
  }
  tavmir_async::mpsc::Sender<RendererRequest> audio_requests_;
  tavmir_async::mpsc::Sender<RendererRequest> video_requests_;
};

}  // namespace tavmir::service::services::playback
