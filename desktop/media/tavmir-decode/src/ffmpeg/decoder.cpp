// The FFmpeg decoder: one input, its best video and audio streams, a scaler to RGBA at the
// requested size and a resampler to packed floats at the requested rate.

#include <cstdint>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "effempeg/effempeg.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_decode/stream_checks.hpp"
#include "tavmir_log/log.hpp"
#include "timing.hpp"

namespace tavmir_decode {

namespace ffmpeg {

// The quotient is cut, not rounded: a side of 1081 at scale 2 gives 540.5 and comes out as 540. A
// side that would reach zero becomes 1, so a 3 pixel side at scale 8 still makes a picture.
std::uint32_t scaled_side(int side, float scale) {
  // The division can give NaN (0 by 0) or infinity (a scale of 0). Converting either to an integer
  // is undefined, so both are sorted out before the cast below; infinity ends as the largest
  // value, which open_video refuses as over its side limit.
  const float quotient = static_cast<float>(static_cast<std::uint32_t>(std::max(side, 0))) / scale;
  std::uint32_t out = 0;
  if (std::isnan(quotient) || quotient <= 0.0f) {
    out = 0;
  } else if (quotient >= 4294967296.0f) {
    out = std::numeric_limits<std::uint32_t>::max();
  } else {
    out = static_cast<std::uint32_t>(quotient);
  }
  return std::max<std::uint32_t>(out, 1);
}

// Frames per channel to allocate for one resampled block. Going up from 44100 to 48000 Hz, 1024
// frames need about 1114.6, and with the 10 spare ones the result is 1124. Going down, the input
// count is already more than enough. The input rate must not be 0; open_audio checks it before the
// resampler is made.
int output_capacity(int in_rate, int out_rate, int samples) {
  const double ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  if (ratio < 1.0) return samples;
  return static_cast<int>(ratio * samples + 10.0);
}

// Rounds to the nearest output frame: 1024 ticks of 1/48000 at 44100 Hz are 940.8, so 941. That
// rounding is one way for a block to land a tick beside the end of the block before it, which snap
// then mends.
std::int64_t audio_stamp(std::int64_t pts, effempeg::Rational time_base, int out_rate) {
  return av_rescale_q(pts, AVRational{time_base.num, time_base.den}, AVRational{1, out_rate});
}

// Closes a gap of exactly one tick backwards: with 941 expected, 940 becomes 941, while 939 and
// 942 stay as they are, since a larger difference or a late block may be a real jump in the file.
std::int64_t snap(std::int64_t value, std::int64_t expected, bool snapping) {
  return snapping && value == expected - 1 ? expected : value;
}

// Seconds to whole microseconds, cut toward zero: 1.5 becomes 1500000. Values outside the 64-bit
// range are clamped first, because casting such a double is undefined.
std::int64_t seek_timestamp(double seconds) {
  const double micros = seconds * 1000000.0;
  if (std::isnan(micros)) return 0;
  // As a double this literal is 2^63, one more than the largest int64, so the comparison must
  // include equality.
  if (micros >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (micros <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(micros);
}

}  // namespace ffmpeg

namespace {

constexpr const char* kTarget = "tavmir_decode::ffmpeg";
constexpr const char* kVideoTarget = "tavmir_decode::ffmpeg::video";
constexpr const char* kAudioTarget = "tavmir_decode::ffmpeg::audio";
// Larger pictures would make buffers without bound.
constexpr std::uint32_t kMaxPictureSide = 8192;

using effempeg::EffempegError;
using tavmir_sample::AudioSampleData;
using tavmir_sample::AudioSampleFormat;
using tavmir_sample::VideoSampleData;
using tavmir_sample::VideoSamplePlane;
using tavmir_sample::VideoSampleSharedPlanes;
using tavmir_sample::VideoSampleView;
using tavmir_time::Time;

// av_buffer_pool_uninit wants the address of a pointer and sets it to null, so it gets the
// parameter's own copy.
struct PicturePoolRelease {
  void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};

// The RGBA pictures of one stream. A buffer goes back to the pool when the last sample that
// holds it goes, so a picture never costs a fresh allocation (and its page faults) once the
// pool holds as many as are alive at once; the pool itself lives until its last buffer is back.
struct PicturePool {
  // Rows are padded to a multiple of 64 bytes: a width of 1918 needs 7672 bytes and gets 7680.
  // av_buffer_alloc does not clear memory, and reused buffers keep old bytes, so nothing may rely
  // on the padding or on pixels the scaler has not written yet.
  PicturePool(std::uint32_t width, std::uint32_t height)
      : width(static_cast<int>(width)), height(static_cast<int>(height)),
        linesize(static_cast<int>((std::size_t{width} * 4 + 63) & ~std::size_t{63})),
        buffers(av_buffer_pool_init(static_cast<std::size_t>(linesize) * height, av_buffer_alloc)) {
    if (!buffers) tavmir::fatal("out of memory");
  }
  // An empty RGBA frame of the pool's size over one of its buffers.
  effempeg::Frame take() const {
    effempeg::Frame frame;
    AVFrame* f = frame.get();
    // The frame owns this reference, and releasing the frame is what hands the buffer back to the
    // pool.
    f->buf[0] = av_buffer_pool_get(buffers.get());
    if (f->buf[0] == nullptr) tavmir::fatal("out of memory");
    f->data[0] = f->buf[0]->data;
    f->linesize[0] = linesize;
    f->format = AV_PIX_FMT_RGBA;
    f->width = width;
    f->height = height;
    return frame;
  }

  int width;
  int height;
  // Must stay declared before `buffers`: members are initialised in declaration order, and the
  // size of a buffer is computed from this one.
  int linesize;
  std::unique_ptr<AVBufferPool, PicturePoolRelease> buffers;
};

// The conversion of one stream's pictures to RGBA (and, for deferred ones, straight to BGRA),
// shared with its deferred pictures, which convert on the threads that read them. YUV goes
// through the matrix the stream is tagged with (our own files' BT.709); untagged streams
// through BT.601, as ffmpeg takes them.
struct Conversion {
  // Both sizes are fixed here: the source size is the opened decoder's, which a reduced decoding
  // makes smaller than the declared one, and the output size is the one asked for.
  Conversion(int format, int width, int height, std::uint32_t out_width, std::uint32_t out_height, bool ahead,
             int colorspace)
      : convert_ahead(ahead), source_format(format), source_width(width), source_height(height),
        colorspace(colorspace),
        rgba(format, width, height, AV_PIX_FMT_RGBA, static_cast<int>(out_width), static_cast<int>(out_height),
             kScaling),
        pictures(out_width, out_height) {
    (void)rgba.set_yuv_matrix(colorspace);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    // A palette may hold transparent entries, so palette formats count as not opaque, just like
    // formats with an alpha plane. An unknown format counts as not opaque too, which merely rules
    // out direct BGRA writing.
    opaque = descriptor != nullptr && (descriptor->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL)) == 0;
  }

  effempeg::Frame to_rgba(const effempeg::Frame& frame) {
    // The buffer is taken before the lock, as FFmpeg's buffer pools may be used from several
    // threads; the lock is then held for the scaling alone.
    effempeg::Frame picture = pictures.take();
    std::lock_guard lock(mutex);
    rgba.run(frame, picture);
    return picture;
  }

  // Scales straight into the caller's memory, which must hold `pictures.height` rows of
  // `bytes_per_row` bytes. The target frame has no buffer reference, so it neither owns nor frees
  // those pixels.
  void to_bgra(const effempeg::Frame& frame, std::uint8_t* pixels, std::size_t bytes_per_row) {
    effempeg::Frame target;
    AVFrame* t = target.get();
    t->data[0] = pixels;
    t->linesize[0] = static_cast<int>(bytes_per_row);
    t->format = AV_PIX_FMT_BGRA;
    t->width = pictures.width;
    t->height = pictures.height;
    std::lock_guard lock(mutex);
    // Made on first use, under the lock, so that a stream whose pictures are never written as BGRA
    // pays for one scaler. It gets the same source, size, filter and matrix as the RGBA one, on
    // which the equality of both outputs rests.
    if (!bgra) {
      bgra.emplace(source_format, source_width, source_height, AV_PIX_FMT_BGRA, pictures.width, pictures.height,
                   kScaling);
      (void)bgra->set_yuv_matrix(colorspace);
    }
    bgra->run(frame, target);
  }

  // Keeps one of the pictures converted as they were read, for a reader that reads it again
  // soon (the next frame, a layer shown twice); the oldest kept one goes.
  void keep_read(std::shared_ptr<const void> picture) {
    // Declared before the lock so that it is destroyed after the unlock: freeing the old picture
    // then does not hold up other readers.
    std::shared_ptr<const void> dropped;
    std::lock_guard lock(kept_mutex);
    dropped = std::exchange(kept_read[next_kept], std::move(picture));
    // The slots are used in turn, 0, 1, 0, so the one overwritten is the older of the two.
    next_kept = (next_kept + 1) % kept_read.size();
  }

  static constexpr int kScaling = SWS_BILINEAR;
  // Whether a reader that reads its pictures gets the next ones converted ahead (see
  // VideoDecoderOptions::convert_ahead).
  const bool convert_ahead;
  // Whether the readers of deferred pictures last read one rather than had it written: then
  // the next pictures are converted on the decoder's thread, ahead of their reading, as
  // without deferral.
  std::atomic<bool> read_ahead{false};
  // These describe the pictures both scalers are made for. FFmpegDecoder::receive compares each
  // picture to be deferred with them before it hands it out.
  int source_format;
  int source_width;
  int source_height;
  int colorspace;  // AVColorSpace
  bool opaque = false;
  std::mutex mutex;  // the scalers'
  effempeg::SwsContext rgba;
  std::optional<effempeg::SwsContext> bgra;
  PicturePool pictures;
  // Apart from the scalers' mutex, so that keeping a picture does not wait for a conversion
  // running on another thread.
  std::mutex kept_mutex;
  // Holds finished FFmpegVideoSample objects, which do not point back to this Conversion. Keeping
  // deferred samples here instead would make a cycle, since they own the Conversion, and neither
  // would be freed.
  std::array<std::shared_ptr<const void>, 2> kept_read;
  std::size_t next_kept = 0;
};

// What the decoder needs for its picture stream once open_video has succeeded. The conversion is
// shared with the deferred samples because they may outlive the decoder.
struct VideoPart {
  int stream_index;
  std::pair<std::uint32_t, std::uint32_t> declared_size;
  effempeg::CodecContext codec;
  effempeg::Rational time_base;
  std::shared_ptr<Conversion> conversion;
  bool convert_on_read;
};

// A decoded picture, RGBA, in a frame of its own.
class FFmpegVideoSample final : public VideoSample, public std::enable_shared_from_this<FFmpegVideoSample> {
 public:
  FFmpegVideoSample(effempeg::Frame frame, Time time) : frame_(std::move(frame)), time_(time) {}

  std::uint32_t width() const override { return static_cast<std::uint32_t>(frame_->width); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(frame_->height); }
  Time time() const override { return time_; }
  // shared_from_this needs an object already owned by a shared_ptr, so samples have to be made
  // with make_shared. Data and View each hold the sample in turn, which keeps the pixels alive for
  // as long as a view exists, even if the caller drops the sample.
  std::unique_ptr<VideoSampleData> data() const override { return std::make_unique<Data>(shared_from_this()); }

 private:
  class View final : public VideoSampleView {
   public:
    explicit View(std::shared_ptr<const FFmpegVideoSample> s) : s_(std::move(s)) {}
    VideoSampleFormat format() const override { return VideoSampleFormat::RGBA; }
    std::vector<VideoSamplePlane> planes() const override {
      const AVFrame* f = s_->frame_.get();
      const auto row = static_cast<std::size_t>(f->linesize[0]);
      // The span covers the row padding as well, so a reader must step by the given bytes per row
      // and not by width x 4.
      return {VideoSamplePlane{std::span<const std::uint8_t>(f->data[0], row * static_cast<std::size_t>(f->height)),
                               static_cast<std::uint32_t>(row)}};
    }

   private:
    std::shared_ptr<const FFmpegVideoSample> s_;
  };
  class Data final : public VideoSampleData {
   public:
    explicit Data(std::shared_ptr<const FFmpegVideoSample> s) : s_(std::move(s)) {}
    std::unique_ptr<VideoSampleView> view() const override { return std::make_unique<View>(s_); }
    std::optional<VideoSampleSharedPlanes> shared_planes() const override { return std::nullopt; }

   private:
    std::shared_ptr<const FFmpegVideoSample> s_;
  };

  effempeg::Frame frame_;
  Time time_;
};

// A decoded picture as the decoder gave it, converted to RGBA when first read. Without
// conversion ahead, the decoded picture stays and its conversion lives only while a reader
// holds it (or it is one of the last read), so that the pictures waiting in a reader's
// buffers take their decoded size; a later read converts it again, to the same bytes.
class DeferredVideoSample final : public VideoSample, public DeferredPicture {
 public:
  DeferredVideoSample(effempeg::Frame frame, Time time, std::shared_ptr<Conversion> conversion)
      : frame_(std::move(frame)), time_(time), conversion_(std::move(conversion)) {}

  // Taken from the pool, not the frame: the frame has the decoded size, before scaling, and is
  // empty once converted for good.
  std::uint32_t width() const override { return static_cast<std::uint32_t>(conversion_->pictures.width); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(conversion_->pictures.height); }
  Time time() const override { return time_; }
  // Two ways to the pixels. With conversion ahead, the first read converts for good and frees the
  // decoded picture. Without it, the decoded picture stays and a weak pointer finds a conversion
  // that is still alive, or a new one is made. The mutex makes simultaneous readers share one
  // conversion.
  std::unique_ptr<VideoSampleData> data() const override {
    std::lock_guard lock(mutex_);
    if (converted_) return converted_->data();
    // From here on write_opaque_bgra refuses this picture, even if the conversion below throws.
    converted_before_ = true;
    if (conversion_->convert_ahead) {
      convert();
      // Tells the decoder's thread that pictures are being read, so that FFmpegDecoder::receive
      // converts the following ones before handing them out.
      conversion_->read_ahead.store(true, std::memory_order_relaxed);
      return converted_->data();
    }
    std::shared_ptr<const FFmpegVideoSample> picture = held_.lock();
    if (!picture) {
      picture = std::make_shared<FFmpegVideoSample>(conversion_->to_rgba(frame_), time_);
      held_ = picture;
      // held_ alone does not keep the conversion alive; this does, until two other pictures of the
      // stream have been converted for reading.
      conversion_->keep_read(picture);
    }
    return picture->data();
  }

  bool write_opaque_bgra(std::uint8_t* pixels, std::size_t bytes_per_row) const override {
    if (!conversion_->opaque) return false;
    // Cleared before the check below, so even a refused call counts. A reader that changes from
    // reading to writing first meets pictures already converted ahead and gets false for them, but
    // the pictures decoded from then on arrive unconverted and can be written.
    conversion_->read_ahead.store(false, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    // Also protects the frame: convert() empties it and sets this flag, so past this line the
    // decoded picture is still there.
    if (converted_before_) return false;
    conversion_->to_bgra(frame_, pixels, bytes_per_row);
    return true;
  }

  // On the decoder's thread, for readers that read their pictures.
  void convert_ahead() const {
    // Runs before the sample is handed out, so nobody else waits on this lock yet; it is held
    // because convert() expects it.
    std::lock_guard lock(mutex_);
    convert();
  }

 private:
  // The caller holds mutex_. The decoded frame is given up last: if the scaler throws, it is still
  // there and a later data() can try again.
  void convert() const {
    converted_ = std::make_shared<FFmpegVideoSample>(conversion_->to_rgba(frame_), time_);
    converted_before_ = true;
    frame_ = effempeg::Frame();  // the decoder's buffer goes back
  }

  // Guards the frame, both conversion pointers and the flag; time and conversion do not change
  // after construction. It is taken before the locks inside Conversion, never after them, which
  // rules out a deadlock between the two.
  mutable std::mutex mutex_;
  mutable effempeg::Frame frame_;  // empty once converted for good
  // Stays null when the stream does not convert ahead, so that data() goes through held_ there.
  mutable std::shared_ptr<const FFmpegVideoSample> converted_;
  // Without conversion ahead: the conversion while something holds it.
  mutable std::weak_ptr<const FFmpegVideoSample> held_;
  mutable bool converted_before_ = false;
  Time time_;
  std::shared_ptr<Conversion> conversion_;
};

// A decoded block of sound, packed floats, in a frame of its own.
class FFmpegAudioSample final : public AudioSample, public std::enable_shared_from_this<FFmpegAudioSample> {
 public:
  FFmpegAudioSample(effempeg::Frame frame, Time time, std::uint32_t rate, std::uint32_t channels)
      : frame_(std::move(frame)), time_(time), rate_(rate), channels_(channels) {}

  AudioSampleFormat format() const override { return AudioSampleFormat::PackedF32; }
  std::uint32_t sample_rate() const override { return rate_; }
  AudioSampleChannelLayout channel_layout() const override { return tavmir_sample::channel_layout_of(channels_); }
  Time time() const override { return time_; }
  std::uint64_t samples() const override { return static_cast<std::uint64_t>(frame_->nb_samples); }
  std::unique_ptr<AudioSampleData> data() const override { return std::make_unique<Data>(shared_from_this()); }

 private:
  class Data final : public AudioSampleData {
   public:
    // Checks the buffer's size before any span is made over it: 1024 frames of stereo are 2048
    // floats and need 8192 bytes. A frame without a buffer is refused as well.
    explicit Data(std::shared_ptr<const FFmpegAudioSample> s) : s_(std::move(s)) {
      const AVFrame* f = s_->frame_.get();
      count_ = static_cast<std::size_t>(f->nb_samples) * s_->channels_;
      if (f->buf[0] == nullptr || f->buf[0]->size < count_ * sizeof(float)) {
        throw tavmir::Error("Audio data is too short");
      }
    }
    std::span<const float> samples() const override {
      return {reinterpret_cast<const float*>(s_->frame_->data[0]), count_};
    }
    std::optional<tavmir_shared_pool::SharedBufferRef> shared_ref() const override { return std::nullopt; }

   private:
    std::shared_ptr<const FFmpegAudioSample> s_;
    std::size_t count_ = 0;
  };

  effempeg::Frame frame_;
  Time time_;
  std::uint32_t rate_;
  std::uint32_t channels_;
};

// The sound counterpart of VideoPart, with the running position used to join blocks without gaps.
struct AudioPart {
  int stream_index;
  effempeg::CodecContext codec;
  effempeg::Rational time_base;
  effempeg::SwrContext resampler;
  std::uint32_t channels;
  // The output frame at which the next block starts if it follows on directly; receive moves it on
  // after each block.
  std::int64_t next_expected = 0;
  bool snapping;
};

// What one attempt to take a sample gave. Again (the codec needs more input) and Skipped (the
// sample lies before the seek target) both make next_sample read another packet; Eof means that
// the codec is drained.
enum class Got { Sample, Again, Skipped, Eof };

// Call it from inside a catch block only: the exception being handled becomes the cause of the new
// error.
[[noreturn]] void rethrow_with(const char* context) {
  throw tavmir::Error::context_over(std::current_exception(), context);
}

// pts x num, refused rather than wrapped.
std::int64_t scaled_stamp(std::int64_t pts, int num) {
  // With a time base of 1001/30000, a pts of 5 becomes 5005 over 30000. Wrapping would give a
  // wrong time without a word, hence the checked multiplication.
  std::int64_t out = 0;
  if (__builtin_mul_overflow(pts, static_cast<std::int64_t>(num), &out)) {
    throw tavmir::Error::format("Time stamp {} is out of range", pts);
  }
  return out;
}

// Used only to compare with the seek target. The pts becomes a double before it is multiplied, so
// a huge one loses precision but does not overflow.
double seconds_of(std::int64_t pts, effempeg::Rational time_base) {
  return static_cast<double>(pts) * time_base.num / time_base.den;
}

// Pulls packets in file order, feeds each to the codec of its stream and tries to take one sample
// per packet. At the end of the file both codecs are told so and emptied, pictures first, then
// sound, one sample per call.
class FFmpegDecoder final : public Decoder {
 public:
  FFmpegDecoder(effempeg::FormatContext input, std::filesystem::path path, std::optional<VideoPart> video,
                std::optional<AudioPart> audio, std::optional<tavmir_shared_pool::SharedPool> pool)
      : input_(std::move(input)), path_(std::move(path)), video_(std::move(video)), audio_(std::move(audio)),
        pool_(std::move(pool)) {
    // Reads the member, not the constructor's parameter, which has been moved from by now.
    const auto micros = input_.duration();
    duration_ = micros ? static_cast<double>(*micros) / 1000000.0 : 0.0;
  }

  void seek(double seconds) override {
    if (seconds < 0) {
      tavmir_log::warn(kTarget, "Time must be >= 0 for effe decoding, but received {}", seconds);
      seconds = 0;
    }
    const std::int64_t ts = ffmpeg::seek_timestamp(seconds);
    // Stream -1 makes the timestamps microseconds. The upper bound equals the target, so the seek
    // may not land after it; decoding starts at or before the target and receive drops what comes
    // too early.
    effempeg::check(avformat_seek_file(input_.get(), -1, ts - 100, ts, ts, 0));
    // Set after the check, so a failed seek throws with the old target in place and the codecs not
    // flushed.
    seek_target_ = seconds;
    // Frames still inside the codecs belong to the old position. Flushing also lets a codec that
    // was told of the end of the file take packets again.
    if (video_) video_->codec.flush();
    if (audio_) audio_->codec.flush();
  }

  std::optional<DecodedSample> next_sample() override {
    for (;;) {
      bool audio_first = false;
      {
        std::optional<effempeg::Packet> packet = effempeg::Packet::read(input_);
        if (!packet) {
          // Reached again on each call after the last packet, since one call returns one sample
          // while the codecs may hold several; send_eof puts up with the repetition.
          if (video_) send_eof(video_->codec, "Failed to send EOF to video decoder.");
          if (audio_) send_eof(audio_->codec, "Failed to send EOF to audio decoder.");
        } else if (video_ && packet->stream_index() == video_->stream_index) {
          try {
            video_->codec.send_packet(*packet);
          } catch (const std::exception&) {
            rethrow_with("Failed to send packet to video decoder.");
          }
        } else if (audio_ && packet->stream_index() == audio_->stream_index) {
          try {
            audio_->codec.send_packet(*packet);
          } catch (const std::exception&) {
            rethrow_with("Failed to send packet to audio decoder.");
          }
          // Lets the codec that just got a packet be asked first.
          audio_first = true;
        } else {
          // A timecode, data or subtitle track, or a second sound track.
          tavmir_log::debug(kTarget, "Skipping packet of stream {}", packet->stream_index());
          continue;
        }
      }

      std::optional<DecodedSample> sample;
      // While packets still arrive, the first codec answers Sample, Again or Skipped and the other
      // one is not asked. At the end of the file the order is video, then audio, so all remaining
      // pictures come before the remaining sound.
      const Got got = audio_first ? receive_in_order(audio_, video_, sample) : receive_in_order(video_, audio_, sample);
      if (got == Got::Sample) return sample;
      if (got == Got::Eof) return std::nullopt;
    }
  }

  double duration() const override { return duration_; }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> video_size() const override {
    if (!video_) return std::nullopt;
    return video_->declared_size;
  }

  void diagnostics() const override {
    tavmir_log::info(kTarget, "Decoder diagnostics:");
    tavmir_log::info(kTarget, " - Input file: {}", path_.string());
    tavmir_log::info(kTarget, " - Duration: {} seconds", duration_);
    if (video_) {
      tavmir_log::info(kVideoTarget, " - Video diagnostics:");
      tavmir_log::info(kVideoTarget, "  - Stream index: {}", video_->stream_index);
    }
    if (audio_) {
      tavmir_log::info(kAudioTarget, " - Audio diagnostics:");
      tavmir_log::info(kAudioTarget, "  - Stream index: {}", audio_->stream_index);
    }
  }

 private:
  static void send_eof(effempeg::CodecContext& codec, const char* context) {
    try {
      codec.send_eof();
    } catch (const EffempegError& e) {
      // The codec already knows about the end of the file, which is normal from the second call
      // on; other errors are passed on with the context.
      if (e.kind() != EffempegError::Kind::Eof) rethrow_with(context);
    }
  }

  // The first part's samples, and the second's once the first is drained.
  template <typename First, typename Second>
  Got receive_in_order(std::optional<First>& first, std::optional<Second>& second,
                       std::optional<DecodedSample>& sample) {
    if (first) {
      const Got got = receive(*first, sample);
      if (got != Got::Eof) return got;
    }
    if (second) return receive(*second, sample);
    return Got::Eof;
  }

  // Turns the codec's two expected refusals into values. An empty result means that the frame was
  // filled; real decoding errors go on to the caller.
  static std::optional<Got> receive_frame(effempeg::CodecContext& codec, effempeg::Frame& frame) {
    try {
      codec.receive_frame(frame);
      return std::nullopt;
    } catch (const EffempegError& e) {
      if (e.kind() == EffempegError::Kind::Eof) return Got::Eof;
      if (e.kind() == EffempegError::Kind::Again) return Got::Again;
      throw;
    }
  }

  Got receive(VideoPart& part, std::optional<DecodedSample>& sample) {
    effempeg::Frame frame;
    if (auto got = receive_frame(part.codec, frame)) return *got;
    if (frame->pts == AV_NOPTS_VALUE) throw tavmir::Error("No PTS for video frame");
    if (part.time_base.num == 0) throw tavmir::Error("No time base for video frame");
    // Strictly before the target: after a seek to 1.0 in a 30 per second stream, the picture at
    // 29/30 is dropped and the one at 1.0 is kept. The test comes before any conversion, so
    // dropped pictures cost only their decoding.
    if (seek_target_ > seconds_of(frame->pts, part.time_base)) return Got::Skipped;

    const Time time{scaled_stamp(frame->pts, part.time_base.num), part.time_base.den};
    std::shared_ptr<const VideoSample> out;
    if (part.convert_on_read) {
      // The scaler's check, here rather than on the reader's thread.
      const Conversion& c = *part.conversion;
      if (frame->format != c.source_format || frame->width != c.source_width || frame->height != c.source_height) {
        throw EffempegError::of(EffempegError::Kind::InputChanged);
      }
      auto deferred = std::make_shared<DeferredVideoSample>(std::move(frame), time, part.conversion);
      // The sample is still private to this thread, so a reader finds it either untouched or fully
      // converted.
      if (c.read_ahead.load(std::memory_order_relaxed)) deferred->convert_ahead();
      out = std::move(deferred);
    } else {
      out = std::make_shared<FFmpegVideoSample>(part.conversion->to_rgba(frame), time);
    }
    if (pool_) out = tavmir_sample::SharedVideoSample::from_planes(std::move(out), *pool_);
    sample = std::move(out);
    return Got::Sample;
  }

  Got receive(AudioPart& part, std::optional<DecodedSample>& sample) {
    effempeg::Frame frame;
    if (auto got = receive_frame(part.codec, frame)) return *got;
    if (frame->pts == AV_NOPTS_VALUE) throw tavmir::Error("No PTS for audio frame");
    if (part.time_base.num == 0) throw tavmir::Error("No time base for audio frame");
    if (seek_target_ > seconds_of(frame->pts, part.time_base)) return Got::Skipped;

    const int out_rate = part.resampler.out_rate();
    effempeg::Frame out;
    out->format = part.resampler.out_format();
    // av_frame_get_buffer sizes the buffer from format, frame count and channel layout, so all
    // three must be set before it is called.
    out->nb_samples = ffmpeg::output_capacity(part.resampler.in_rate(), out_rate, frame->nb_samples);
    av_channel_layout_copy(&out->ch_layout, part.resampler.out_layout().get());
    out->sample_rate = out_rate;
    effempeg::check(av_frame_get_buffer(out.get(), 0));
    try {
      part.resampler.run(frame, out);
    } catch (const std::exception&) {
      rethrow_with("Failed to resample audio frame");
    }

    const std::int64_t value =
        ffmpeg::snap(ffmpeg::audio_stamp(frame->pts, part.time_base, out_rate), part.next_expected, part.snapping);
    // Counts the frames the resampler really delivered, not the capacity asked for. It starts from
    // the snapped value, so a moved block does not shift the expectation for the next one.
    part.next_expected = value + out->nb_samples;
    sample = std::make_shared<FFmpegAudioSample>(std::move(out), Time{value, out_rate},
                                                 static_cast<std::uint32_t>(out_rate), part.channels);
    return Got::Sample;
  }

  effempeg::FormatContext input_;
  std::filesystem::path path_;
  std::optional<VideoPart> video_;
  std::optional<AudioPart> audio_;
  std::optional<tavmir_shared_pool::SharedPool> pool_;
  double duration_ = 0.0;
  // Starts at 0, so samples stamped before zero are dropped even when nobody has called seek.
  double seek_target_ = 0.0;
};

// The largest reduction of the codec's own (a power of two, for the codecs that have it)
// that the scale still asks for.
int lowres_for(const AVCodec* codec, float scale) {
  // Each step halves the size once more: at scale 5 with a codec maximum of 3, 2 and 4 fit but 8
  // does not, so the result is 2, a quarter of the size. The codec thus never goes below the
  // requested size, and the scaler does the rest.
  int lowres = 0;
  while (lowres < codec->max_lowres && static_cast<float>(2 << lowres) <= scale) ++lowres;
  return lowres;
}

// Returns nothing when pictures are switched off or the file has none; the formats are looked at
// after that, so a sound file opens whatever the caller lists.
std::optional<VideoPart> open_video(const effempeg::FormatContext& input, const VideoDecoderOptions& options) {
  if (!options.enabled) return std::nullopt;
  const auto stream = input.best_stream(AVMEDIA_TYPE_VIDEO);
  if (!stream) return std::nullopt;
  if (std::find(options.formats.begin(), options.formats.end(), VideoSampleFormat::RGBA) == options.formats.end()) {
    throw tavmir::Error("Unsupported video format. Effempeg decoder only supports RGBA");
  }
  // Before anything is decoded, so that a picture file's declared size costs nothing.
  const AVCodecParameters* declared = stream->get()->codecpar;
  check_picture_stream(declared->format, declared->width, declared->height);
  // Computed from the declared size, not the decoder's, so a reduced decoding does not change the
  // size of the output.
  const std::uint32_t width = ffmpeg::scaled_side(declared->width, options.scale);
  const std::uint32_t height = ffmpeg::scaled_side(declared->height, options.scale);
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    throw tavmir::Error::format("Picture size {}x{} is too large (at most {} pixels each way)", width, height,
                                kMaxPictureSide);
  }
  auto codec = effempeg::CodecContext::from_stream(*stream);
  // Has to be set before the codec is opened, which is when FFmpeg reads it.
  codec.get()->lowres = lowres_for(codec.get()->codec, options.scale);
  codec.open_video_decoder();
  const AVCodecContext* c = codec.get();
  // The scaler is made from what the opened decoder says.
  check_picture_stream(c->pix_fmt, c->width, c->height);
  if (c->lowres > 0) {
    tavmir_log::info(kVideoTarget, "Decoding the pictures at 1/{} of their size", 1 << c->lowres);
  }
  auto conversion = std::make_shared<Conversion>(c->pix_fmt, c->width, c->height, width, height,
                                                 options.convert_ahead, c->colorspace);
  return VideoPart{stream->index(),
                   {static_cast<std::uint32_t>(declared->width), static_cast<std::uint32_t>(declared->height)},
                   std::move(codec),
                   stream->time_base(),
                   std::move(conversion),
                   options.convert_on_read};
}

// Returns nothing for a file without sound, in which case the requested rate and channel count are
// not checked.
std::optional<AudioPart> open_audio(const effempeg::FormatContext& input, const AudioDecoderOptions& options) {
  const auto stream = input.best_stream(AVMEDIA_TYPE_AUDIO);
  if (!stream) return std::nullopt;
  auto codec = effempeg::CodecContext::from_stream(*stream);
  codec.open_audio_decoder();
  const std::uint32_t channels = tavmir_sample::channel_count(options.channel_layout);
  if (channels == 0 || channels > 64) throw tavmir::Error::format("Unsupported channel count: {}", channels);
  const AVCodecContext* c = codec.get();
  // The stream's own rate is checked as well because output_capacity divides by it.
  check_sample_rate(c->sample_rate);
  check_sample_rate(options.sample_rate);
  effempeg::SwrContext resampler(c->sample_fmt, effempeg::ChannelLayout(c->ch_layout), c->sample_rate,
                                 AV_SAMPLE_FMT_FLT, effempeg::ChannelLayout::default_for(static_cast<int>(channels)),
                                 static_cast<int>(options.sample_rate));
  return AudioPart{stream->index(), std::move(codec),    stream->time_base(),       std::move(resampler),
                   channels,        0,                   !options.exact_timestamps};
}

}  // namespace

// Both parts are opened from the input before it is moved into the decoder. An error in either one
// ends the opening, and what was opened so far is released by its owners.
std::unique_ptr<Decoder> create_decoder(DecoderOptions options) {
  effempeg::FormatContext input = effempeg::format::input(options.path);
  tavmir_log::info(kTarget, "Using FFmpegDecoder for asset: {}", options.path.string());
  auto video = open_video(input, options.video);
  auto audio = open_audio(input, options.audio);
  return std::make_unique<FFmpegDecoder>(std::move(input), std::move(options.path), std::move(video),
                                         std::move(audio), std::move(options.pool));
}

}  // namespace tavmir_decode
