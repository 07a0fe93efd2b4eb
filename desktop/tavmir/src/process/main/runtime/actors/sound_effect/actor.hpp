#pragma once

// The sound effect actor: plays the recorder's countdown beep. Its body holds a thread of
// the runtime's blocking pool for life, keeps a connection to the default sound server open
// and plays each beep as a short stream of its own, so that the server mixes beeps that
// overlap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::process::main::runtime::actors::sound_effect {

inline constexpr const char* kSoundEffectLogTarget = "tavmir::process::main::runtime::actors::sound_effect";
inline constexpr std::size_t kSoundQueueCapacity = 8;

// One playing of the countdown beep.
struct SoundEffectRequest {};

// Cloneable; every clone reaches the same actor.
class SoundEffectActorHandle {
 public:
  explicit SoundEffectActorHandle(tavmir_async::mpsc::Sender<SoundEffectRequest> sender) : sender_(std::move(sender)) {}
  // Queues one beep, waiting for room; completes before it sounds. Throws
  // tavmir_async::ChannelClosed once the actor has ended.
  tavmir_async::Task<void> play() const;

 private:
  tavmir_async::mpsc::Sender<SoundEffectRequest> sender_;
};

// A WAV file's samples, read within its bounds.
struct DecodedSound {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;  // interleaved
};

// Reads a RIFF/WAVE of 32-bit float samples (format 3) from memory; other chunks are
// skipped. Throws on anything truncated, oversized or of another format.
DecodedSound decode_float_wav(std::span<const std::uint8_t> bytes);

// The built-in beep.
std::span<const std::uint8_t> countdown_beep();

// Starts the body on the current runtime's blocking pool. Never fails; the sound server is
// reached by the body.
SoundEffectActorHandle spawn();

}  // namespace tavmir::process::main::runtime::actors::sound_effect
