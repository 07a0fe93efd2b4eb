#include "process/main/runtime/actors/sound_effect/actor.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::main::runtime::actors::sound_effect {

extern const std::uint8_t kCountdownBeep[];
extern const std::size_t kCountdownBeepSize;

namespace sound_effect_detail {

constexpr const char* kTarget = kSoundEffectLogTarget;
// The reader takes the file through a window of this size at most.
constexpr std::size_t kReadBuffer = 8192;
// Far above any sound effect: a few seconds.
constexpr std::size_t kMaxSamples = std::size_t{1} << 20;

std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The default server through a threaded main loop; each beep is a stream of its own that
// ends itself once drained.
class PulseOutput {
 public:
  PulseOutput() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw tavmir::Error("unable to create the sound main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tavmir");
    if (!context_) {
      pa_threaded_mainloop_free(loop_);
      throw tavmir::Error("unable to create the sound context");
    }
    pa_context_set_state_callback(context_, &PulseOutput::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      std::string reason = pa_strerror(pa_context_errno(context_));
      release();
      throw tavmir::Error(reason);
    }
    pa_threaded_mainloop_lock(loop_);
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::string reason = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        release();
        throw tavmir::Error(reason);
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;
  ~PulseOutput() { release(); }

  // Hands the sound to the server; does not wait for it to sound.
  void play(const DecodedSound& sound) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sound.sample_rate, static_cast<std::uint8_t>(sound.channels)};
    if (!pa_sample_spec_valid(&spec)) throw tavmir::Error("unsupported sample format");
    pa_threaded_mainloop_lock(loop_);
    std::string failure;
    pa_stream* stream = pa_stream_new(context_, "Countdown beep", &spec, nullptr);
    if (!stream) {
      failure = pa_strerror(pa_context_errno(context_));
    } else {
      pa_stream_set_state_callback(stream, &PulseOutput::on_stream_state, this);
      if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        failure = pa_strerror(pa_context_errno(context_));
      } else {
        for (;;) {
          auto state = pa_stream_get_state(stream);
          if (state == PA_STREAM_READY) break;
          if (!PA_STREAM_IS_GOOD(state)) {
            failure = pa_strerror(pa_context_errno(context_));
            break;
          }
          pa_threaded_mainloop_wait(loop_);
        }
      }
      if (failure.empty() &&
          pa_stream_write(stream, sound.samples.data(), sound.samples.size() * sizeof(float), nullptr, 0,
                          PA_SEEK_RELATIVE) < 0) {
        failure = pa_strerror(pa_context_errno(context_));
      }
      if (failure.empty()) {
        streams_.insert(stream);
        pa_operation* drain = pa_stream_drain(stream, &PulseOutput::on_drained, this);
        if (drain) pa_operation_unref(drain);
      } else {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!failure.empty()) throw tavmir::Error(failure);
  }

 private:
  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
  }
  static void on_stream_state(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
  }
  // On the loop's thread, under its lock.
  static void on_drained(pa_stream* stream, int, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    if (self->streams_.erase(stream) == 0) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  void release() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    for (auto* stream : streams_) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    streams_.clear();
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::set<pa_stream*> streams_;
};

void run_sound_effects(tavmir_async::mpsc::Receiver<SoundEffectRequest> requests) {
  std::optional<PulseOutput> output;
  try {
    output.emplace();
  } catch (const std::exception& e) {
    // Closed before the end is told, so that a request sent after it is refused rather
    // than queued for no one.
    requests.close();
    tavmir_log::error(kTarget, "Failed to create audio stream: {}", e.what());
    return;
  }
  while (requests.blocking_recv()) {
    DecodedSound sound;
    try {
      sound = decode_float_wav(countdown_beep());
    } catch (const std::exception& e) {
      requests.close();
      tavmir_log::error(kTarget, "Failed to decode beep sound effect: {}", e.what());
      return;
    }
    try {
      output->play(sound);
    } catch (const std::exception& e) {
      tavmir_log::error(kTarget, "Failed to play countdown beep sound effect: {}", e.what());
    }
  }
}

}  // namespace sound_effect_detail

DecodedSound decode_float_wav(std::span<const std::uint8_t> bytes) {
  using sound_effect_detail::le16;
  using sound_effect_detail::le32;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw tavmir::Error("not a RIFF/WAVE file");
  }
  const std::size_t declared = le32(bytes.data() + 4);
  if (declared < 4 || declared > bytes.size() - 8) throw tavmir::Error("RIFF size beyond the file");
  const std::size_t end = 8 + declared;
  std::size_t at = 12;
  bool have_format = false;
  DecodedSound sound;
  while (at + 8 <= end) {
    const std::uint8_t* header = bytes.data() + at;
    const std::size_t size = le32(header + 4);
    at += 8;
    if (size > end - at) throw tavmir::Error("chunk beyond the file");
    const std::uint8_t* body = bytes.data() + at;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (size < 16) throw tavmir::Error("format chunk too short");
      if (le16(body) != 3) throw tavmir::Error("samples are not 32-bit floats");
      sound.channels = le16(body + 2);
      sound.sample_rate = le32(body + 4);
      if (le16(body + 14) != 32) throw tavmir::Error("samples are not 32-bit floats");
      if (sound.channels == 0 || sound.sample_rate == 0) throw tavmir::Error("no channels or no rate");
      have_format = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!have_format) throw tavmir::Error("data before the format");
      if (size % (4 * sound.channels) != 0) throw tavmir::Error("data ends inside a frame");
      const std::size_t count = size / 4;
      if (count > sound_effect_detail::kMaxSamples) throw tavmir::Error("sound too long");
      sound.samples.resize(count);
      // Through a bounded window, as a stream reader would.
      for (std::size_t done = 0; done < size; done += sound_effect_detail::kReadBuffer) {
        const std::size_t n = std::min(sound_effect_detail::kReadBuffer, size - done);
        std::memcpy(reinterpret_cast<std::uint8_t*>(sound.samples.data()) + done, body + done, n);
      }
      return sound;
    }
    at += size + (size & 1);
  }
  throw tavmir::Error("no data chunk");
}

std::span<const std::uint8_t> countdown_beep() { return {kCountdownBeep, kCountdownBeepSize}; }

SoundEffectActorHandle spawn() {
  auto [tx, rx] = tavmir_async::mpsc::channel<SoundEffectRequest>(kSoundQueueCapacity);
  auto requests = std::make_shared<tavmir_async::mpsc::Receiver<SoundEffectRequest>>(std::move(rx));
  tavmir_async::spawn_blocking([requests] { sound_effect_detail::run_sound_effects(std::move(*requests)); }).detach();
  return SoundEffectActorHandle(std::move(tx));
}

}  // namespace tavmir::process::main::runtime::actors::sound_effect
