#pragma once

// Reading a media file: its pictures as RGBA video samples and its sound as packed 32-bit
// float audio samples at a chosen rate and channel count, in file order, from an optional
// seek position. One decoder is driven by one thread: seek, then next_sample until it
// yields nothing or fails; seek again at any time. Samples handed out stay valid after the
// decoder is gone and may go to other threads.
//
// Pictures are converted and scaled in one pass into buffers of a pool of the stream's own
// (a buffer is reused once no sample holds it, so a long decode pays no fresh allocation per
// picture). A picture's time is in its stream's own time base, numerator included (`Time
// {pts x num, den}`); a block of sound is stamped in frames at the requested rate. Packets of
// other streams (timecode, subtitles, a second sound track) are skipped. A decoding failure
// is an error of that call only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir_decode {

using tavmir_sample::AudioSample;
using tavmir_sample::AudioSampleChannelLayout;
using tavmir_sample::VideoSample;
using tavmir_sample::VideoSampleFormat;

struct VideoDecoderOptions {
  // Off: the file's pictures are neither opened nor decoded (a reader of its sound only:
  // waveforms, transcription, the renderer's audio sources, the muxer's sound input).
  bool enabled = true;
  // The formats the caller accepts; pictures are always RGBA, so only whether RGBA is
  // among them matters.
  std::vector<VideoSampleFormat> formats{VideoSampleFormat::NV12, VideoSampleFormat::BGRA, VideoSampleFormat::RGBA};
  // Pictures come out at the stream's size divided by this (at least one pixel, at most
  // 8192 each way). A codec that can decode at a half, a quarter or an eighth of the size
  // itself (`lowres`: JPEG, MPEG-4 Visual) does so when this asks for that much less; H.264
  // and PNG have no such mode, which is why the player picks its divisor from the declared
  // size before its first picture.
  float scale = 1.0f;
  // Pictures stay as decoded until first read: `data()` converts one then, once, on the
  // reading thread, unless it was written straight into a buffer of the reader's own before
  // (`DeferredPicture`), which saves converting into a picture of its own and copying that.
  // While the reader reads its pictures rather than have them written (a zoomed or framed
  // screen), the next ones are converted on the decoder's thread, ahead, as without this, so
  // that playback's renderer thread does not take that work over.
  bool convert_on_read = false;
  // With `convert_on_read`, off: no picture is converted ahead, each waits as decoded until it
  // is read (an export, which needs no head start: a waiting picture then takes its decoded
  // size, not its RGBA one), and a read picture's conversion lives while a reader holds it or
  // while it is one of the stream's last two read; a later read converts it again, to the same
  // bytes.
  bool convert_ahead = true;
};

// A picture of a decoder with `convert_on_read` (a `VideoSample` too).
class DeferredPicture {
 public:
  // Until the picture is first read: writes it into `pixels` as BGRA (`bytes_per_row`
  // apart, at its own size), exactly the bytes of its RGBA reading with red and blue
  // swapped, when its source has no alpha (so every pixel is opaque): true. Otherwise
  // false, and nothing is written. Throws the converter's errors.
  virtual bool write_opaque_bgra(std::uint8_t* pixels, std::size_t bytes_per_row) const = 0;

 protected:
  ~DeferredPicture() = default;
};

struct AudioDecoderOptions {
  AudioSampleChannelLayout channel_layout = AudioSampleChannelLayout::Mono{};
  // Hz, from 1000 to 768000.
  std::uint32_t sample_rate = 44100;
  // Off: a block stamped one tick before where the previous block ended is moved onto it.
  bool exact_timestamps = false;
};

struct DecoderOptions {
  std::filesystem::path path;
  VideoDecoderOptions video;
  AudioDecoderOptions audio;
  // When present, every picture is copied once into a buffer of this pool.
  std::optional<tavmir_shared_pool::SharedPool> pool;
};

// A picture or a block of sound.
using DecodedSample = std::variant<std::shared_ptr<const VideoSample>, std::shared_ptr<const AudioSample>>;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // To `seconds` (below 0: 0, with a warning); later samples before it are dropped.
  virtual void seek(double seconds) = 0;
  // The next sample, or none at the end of the file.
  virtual std::optional<DecodedSample> next_sample() = 0;
  // Seconds, 0.0 when the file tells none.
  virtual double duration() const = 0;
  // The size of the video stream's pictures as the file declares it, before `scale`; none
  // without a video part.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> video_size() const = 0;
  // Info lines about the file and its streams.
  virtual void diagnostics() const = 0;
};

// Opens the file. Throws tavmir::Error: "Input file does not exist", "Input file is not a
// regular file", "Unsupported video format. Effempeg decoder only supports RGBA", the checks
// of stream_checks.hpp, the limits of picture size and sample rate, or the FFmpeg binding's
// error as its cause.
std::unique_ptr<Decoder> create_decoder(DecoderOptions options);

}  // namespace tavmir_decode
