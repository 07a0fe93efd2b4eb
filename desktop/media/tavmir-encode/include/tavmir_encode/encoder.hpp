#pragma once

// Writing timed video and audio samples into one media file: H.264 video and AAC sound in
// MP4 files (fragmented for recordings), 32-bit float sound in WAV files. One encoder is
// used by one thread: send the samples of each stream in time order, then `finish` once.
//
// Samples wait until every enabled stream has its first one (at most 600 per stream); then
// the streams are made, the header is written and every later sample is encoded within its
// own send. All time stamps count from one origin: the first video sample's time, or the
// first audio sample's without video (audio converts that origin to its own timescale). A
// failed start fails every later call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir_encode {

enum class AudioFormat : std::uint8_t { Aac = 0, Wav = 1 };
// "Aac", "Wav"
std::string_view format_name(AudioFormat format);

// The bit rates of both streams: 0 (5 Mbit/s video, 50 kbit/s sound), 1 (15 M, 100 k) or
// 2 (30 M, 180 k).
using EncoderQuality = std::uint8_t;

struct EncoderOptions {
  // FFmpeg chooses the container from the name: ".mp4" MP4, ".wav" WAV.
  std::filesystem::path path;
  bool video = false;
  // A fragmented file ("frag_keyframe+empty_moov"), written in place and flushed as it
  // goes so that a crash leaves a recoverable file, short of at most its last 2 s of
  // pictures whatever their rate (a fragment starts about every second of stamps): a
  // recording's, its video codec set for a live source's pace (ffmpeg/video.cpp).
  // Otherwise the file is written beside the path and appears there only when `finish`
  // succeeds; an MP4 then has its index before its media ("faststart"), so that it plays
  // while it downloads.
  bool fragmented = false;
  EncoderQuality quality = 2;
  // Pictures a second the video is made at (at most; the stamps still say when each picture
  // is). The H.264 encoder picks its level from it: 1080p60 fits level 4.2. 0: unknown (the
  // encoder then takes its time base's 120).
  std::uint32_t frame_rate = 60;
  // A fragmented file's: the processors its video codec may keep busy (its frame threads
  // follow it, within a bound: ffmpeg/video.cpp); 0: those this process may run on. Other
  // files' codecs take as many threads as the machine has processors.
  std::uint32_t processors = 0;
  // A fragmented file's: what its video codec may hold of memory, in bytes (0: no bound).
  // Each frame thread holds a picture of its own (recording_codec_bytes); where its frame
  // threads do not fit, the codec's threads are sliced ones, which hold none each (a few
  // pictures a second fewer of a 4K screen on two processors).
  std::uint64_t memory = 0;
  // BGRA and RGBA pictures given ahead (`Encoder::prepare_video`) converted to the codec's
  // 4:2:0 on a thread of the encoder's own ("picture-convert") while the codec works on the
  // pictures sent before them, so that the conversion and the codec's work on the sending
  // thread overlap instead of adding up: worth it where the processors outnumber what the
  // codec's frame threads keep busy. The file is the same byte for byte either way. The
  // pictures given ahead hold up to two converted pictures more (1.5 bytes a pixel each).
  bool convert_ahead = false;
  // Absent: no sound.
  std::optional<AudioFormat> audio;
  // A file written beside the path only (not fragmented): asked on the encoder's thread
  // before each piece written (at most 64 KiB) and before the file takes its path. Once true,
  // the call that writes fails (ECANCELED, "Operation canceled") and so does every later one;
  // dropping the encoder then leaves no file at the path. A caller that stops an encoder on a
  // slow drive waits for one piece, not for the call's whole writing.
  std::function<bool()> stopped;
};

class Encoder {
 public:
  // Dropping an encoder without `finish` leaves no file at its path (fragmented outputs
  // keep what was written).
  virtual ~Encoder() = default;
  virtual void send_video(std::shared_ptr<const tavmir_sample::VideoSample> sample) = 0;
  // A picture that a later `send_video` sends (the one queued behind the next send), given
  // ahead so that its conversion runs beside the codec (EncoderOptions::convert_ahead;
  // nothing otherwise, nor before the streams exist). Its send takes the converted picture;
  // a send lets go of the pictures given for earlier stamps, and so do `flush`, `finish`
  // and the encoder's end. Never throws: a picture not given ahead is converted at its send.
  virtual void prepare_video(const std::shared_ptr<const tavmir_sample::VideoSample>& sample) = 0;
  virtual void send_audio(std::shared_ptr<const tavmir_sample::AudioSample> sample) = 0;
  // A fragmented file only (nothing otherwise): everything sent so far reaches the file, so
  // that a crash keeps it all. The video codec is drained (its last picture lasting 1/120 s)
  // and the open fragment written; sound is written as it comes. Later samples go on in the
  // same streams, the next picture a key frame. Before the streams exist it does nothing.
  virtual void flush() = 0;
  // Drains both streams and writes the trailer; a fragmented file's last picture lasts 1/120
  // s (as at a flush), another file's as long as the one before it. A fragmented MP4's header
  // then gets the lengths of its tracks (fragmented_length.hpp).
  virtual void finish() = 0;
  // What the file holds so far, in seconds: the longest of its streams, each from its first
  // picture or sound to the end of its last, as the container has them (a picture lasts
  // until the next one; the last one as the container was told). 0 before any was written.
  virtual double duration() const = 0;
};

// The frame threads of a recording's video codec on `processors` (0: those this process may
// run on): one and a half a processor, at most 6.
std::uint32_t recording_frame_threads(std::uint32_t processors);

// What a recording's video codec holds of memory for pictures of `width` x `height` with
// `frame_threads` frame threads, 0 for sliced threads: x264's own pictures (the reference,
// the one being made and one a frame thread) and the converted picture of a screen's. Taken
// from x264's peaks at the recording's settings (bench/README.md, "The machine it is given").
std::uint64_t recording_codec_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t frame_threads);

// Whether a recording's video codec for pictures of `width` x `height` takes sliced threads
// from its first picture on `processors` (0: those this process may run on): where at the
// pace that many processors keep of such pictures its frame threads would hold them too long
// (an 8K screen on two). It takes frame threads at a fragment whose pace is quick.
bool recording_starts_sliced(std::uint32_t width, std::uint32_t height, std::uint32_t processors);

// Opens the output. Throws tavmir::Error: "At least one of audio or video must be enabled"
// (before any file is made), the output's errors, or the FFmpeg binding's as cause.
std::unique_ptr<Encoder> create_encoder(EncoderOptions options);

}  // namespace tavmir_encode
