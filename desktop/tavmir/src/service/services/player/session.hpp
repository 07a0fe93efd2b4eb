#pragma once

// One medium of the player: a thread "decoder-<media id>" that decodes its file into the
// playback session's lanes, and the provider the playback session drives it through. The
// thread waits on its request queue and on the lanes with blocking calls; the provider's
// operations run on the service's runtime and only queue requests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_playback/session.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir::service::services::player {

struct DecoderRequest {
  struct Load {
    std::filesystem::path location;
  };
  struct RegisterVideoSource {
    tavmir_playback::VideoSender source;
    std::optional<tavmir_playback::VideoSender> urgent;
  };
  struct RegisterAudioSource {
    tavmir_playback::AudioSender source;
  };
  struct Seek {
    double time = 0;
    std::uint32_t seek_id = 0;
  };
  struct Decode {
    double time = 0;
  };
  struct Terminate {};
  std::variant<Load, RegisterVideoSource, RegisterAudioSource, Seek, Decode, Terminate> value;
};

// The largest picture the player decodes at full size; larger media decode at the smallest
// whole divisor that fits, so a lane of frames stays bounded.
inline constexpr std::uint32_t kMaxPlayerWidth = 3840;
inline constexpr std::uint32_t kMaxPlayerHeight = 2160;

class PlayerSession : public tavmir_playback::VideoSourceProvider, public tavmir_playback::AudioSourceProvider {
 public:
  // Starts the decoder thread. A start offset that is not a finite number from 0 to 2^32 s
  // is taken as 0 with a warning. Throws when the thread cannot be started.
  static std::shared_ptr<PlayerSession> create(std::string media_id, tavmir_shared_pool::SharedPool pool,
                                               double start_offset);
  // Tells the thread to end once the requests queued before are handled; must run on the
  // service's runtime.
  ~PlayerSession() override;

  // "channel closed" once the thread has ended.
  tavmir_async::Task<void> load(std::filesystem::path location);

  std::string name() const override { return media_id_; }
  tavmir_async::Task<void> seek(tavmir_playback::ProviderKind kind, double time, std::uint32_t seek_id) override;
  tavmir_async::Task<void> render(tavmir_playback::ProviderKind kind, double time) override;
  tavmir_async::Task<void> register_video_source(tavmir_playback::VideoSender regular,
                                                 std::optional<tavmir_playback::VideoSender> urgent) override;
  tavmir_async::Task<void> register_audio_source(tavmir_playback::AudioSender sender) override;

  PlayerSession(std::string media_id, tavmir_async::mpsc::Sender<DecoderRequest> requests);

 private:
  tavmir_async::Task<void> request(DecoderRequest request);
  std::string media_id_;
  tavmir_async::mpsc::Sender<DecoderRequest> requests_;
};

}  // namespace tavmir::service::services::player
