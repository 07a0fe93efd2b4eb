#pragma once

// The sound effect actor: plays the recorder's countdown beep. Its body holds a thread of
// the runtime's blocking pool for life, keeps a connection to the default sound server open
// and plays each beep as a short stream of its own, so that the server mixes beeps that
// overlap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavmir_sound_effect_actor_model/sound_effect_interface.hpp"

namespace tavmir::process::main::runtime::actors::sound_effect {

inline constexpr const char* kSoundEffectLogTarget = "tavmir::process::main::runtime::actors::sound_effect";
inline constexpr std::size_t kSoundQueueCapacity = 8;

// The requests and the handle (sound_effect.tvs): play() queues one beep, waiting for room,
// and throws tavmir_async::ChannelClosed once the actor has ended.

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
