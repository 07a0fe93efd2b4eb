#include "video.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_sample_effempeg/video.hpp"
#include "ffmpeg/yuv.hpp"

namespace tavmir_encode::ffmpeg::video {

namespace {

constexpr const char* kTarget = "tavmir_encode::ffmpeg::video";
constexpr std::int64_t kBitRates[] = {5'000'000, 15'000'000, 30'000'000};
constexpr AVRational kCodecTimeBase{1, 120};
// A fragment reaches the disk when the next one starts, at its key picture: a recording's
// fragments start about a second of stamps apart, whatever the picture rate, so that a crash
// loses at most the last two seconds. A fragment ends at the first picture 0.9 s after its
// start: a still screen's, twice a second and some a little early, end one every second.
constexpr std::int64_t kFragmentTicks = 108;
// What the codec may hold before a fragment starts: its pictures wait for the frames after
// them (one a frame thread), which a still screen gives only every half second, and an
// encoder that keeps up with a few a second little more often. Past this the codec is
// drained instead, its pictures written at once, and opened again with sliced threads,
// which hold the latest picture only (start_fragment): drained at every fragment, an 8K
// screen's codec spent more on being opened again than on its pictures; a lone hole in a
// quicker pace is drained as before. It takes its frame threads back at a fragment whose
// pictures they would hold for a third of this, the pace that makes it sliced.
constexpr std::int64_t kHeldTicks = 90;
constexpr std::int64_t kFramedAgainTicks = kHeldTicks / 3;
// What x264 encodes a second a processor at the recording's settings, every row of the
// picture changing, on processors shared with the screen's capture and the program that
// paints it: about 100 million pixels (bench/README.md: 25 pictures a second of 3840x2160
// and 4 of 7680x4320 on two). A recording's first codec takes its threads from the pace
// this gives, before its own is known: sliced ones where frame threads would make it slow.
constexpr double kPixelsASecond = 100e6;
// The codec's own bound on a fragment, in pictures: two seconds at the most pictures a second.
constexpr int kFragmentSeconds = 2;

// A recording's codec is set for a live source's pace; an export's keeps FFmpeg's defaults
// (x264's "medium", one and a half frame threads a processor, its own lookahead and B
// pictures), a file having the time it takes. Where a recording's differ, and why:
// - The preset: of a moving 3840x2160 picture x264 keeps 11 a second at "medium" on two
//   processors (our other settings), 26 at "veryfast", 45 at "superfast"; the capture and
//   the conversion need their share of the same processors, and only "superfast" keeps 30
//   of a 4K screen's 60 with room to spare (bench/README.md, "A recording's encoder in real
//   time", with what it costs at the same bit rate).
// - Frame threads: each holds one picture until it is done. x264 takes one and a half a
//   processor, which on 16 processors hold 0.8 s of a 30 a second camera and drain the
//   codec at every fragment; a recording's are as many, up to kRecordingThreads: at most
//   0.4 s of pictures at 15 a second, at any number of processors.
// - No lookahead (the preset has none) and none in a thread of its own: each picture looked
//   ahead would be one more held back from the file.
// - No B pictures: fragments carry no edit list (encode).
// - A key picture by time at each fragment's start (encode) and at most two seconds' worth
//   of pictures between two: x264 counts pictures, not seconds.
constexpr const char* kRecordingPreset = "superfast";
constexpr const char* kRecordingLookahead = "rc-lookahead=0:sync-lookahead=0";
constexpr std::uint32_t kRecordingThreads = 6;
// Converted pictures kept for reuse: the codec holds one at most between two sends, and
// the pictures given ahead hold theirs.
constexpr std::size_t kPictures = 2 + kMostAhead;

using tavmir_sample::VideoSampleFormat;

const char* pixel_name(int format) {
  switch (format) {
    case AV_PIX_FMT_BGRA:
      return "BGRA";
    case AV_PIX_FMT_RGBA:
      return "RGBA";
    case AV_PIX_FMT_NV12:
      return "NV12";
    case AV_PIX_FMT_YUV420P:
      return "YUV420P";
    default:
      return "unknown";
  }
}

// The processors this process may run on (its affinity, as x264 itself reads it).
std::uint32_t processors_of_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::uint32_t>(CPU_COUNT(&set));
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

}  // namespace

// One picture given ahead: its sample, a frame over the sample's memory, and the picture it
// is converted into, a reference to one of the output's so that no other conversion takes it.
struct Ahead {
  std::shared_ptr<const tavmir_sample::VideoSample> sample;
  effempeg::Frame source;
  effempeg::Frame picture;
  bool rgba = false;
  bool done = false;  // under the converter's lock
};

// The thread "picture-convert": converts what it is given, in order, one at a time.
class Converter {
 public:
  Converter() : thread_(tavmir::thread::spawn("picture-convert", [this] { run(); })) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    try {
      thread_.join();
    } catch (const std::exception&) {
      // A fatal stop of the thread: it held nothing that outlives it.
    }
  }

  void give(std::shared_ptr<Ahead> ahead) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(ahead));
    }
    wake_.notify_one();
  }
  // Until `ahead`, given and not taken back, is converted.
  void wait(const Ahead& ahead) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return ahead.done; });
  }
  // Takes `ahead` back: out of the queue, or, while it is converted, once the thread has let
  // go of it. The caller's reference is then its last.
  void take_back(const std::shared_ptr<Ahead>& ahead) {
    std::shared_ptr<Ahead> queued;  // released outside the lock
    std::unique_lock lock(mutex_);
    if (const auto at = std::find(queue_.begin(), queue_.end(), ahead); at != queue_.end()) {
      queued = std::move(*at);
      queue_.erase(at);
      return;
    }
    done_.wait(lock, [&] { return current_ != ahead.get(); });
  }

 private:
  void run() {
    while (true) {
      std::shared_ptr<Ahead> ahead;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        ahead = std::move(queue_.front());
        queue_.pop_front();
        current_ = ahead.get();
      }
      const AVFrame* s = ahead->source.get();
      AVFrame* p = ahead->picture.get();
      rgb32_to_i420(s->data[0], s->linesize[0], s->width, s->height, ahead->rgba, {p->data[0], p->linesize[0]},
                    {p->data[1], p->linesize[1]}, {p->data[2], p->linesize[2]});
      {
        std::lock_guard lock(mutex_);
        ahead->done = true;
      }
      // Its sample may go here, where its owner let go of it first.
      ahead.reset();
      {
        std::lock_guard lock(mutex_);
        current_ = nullptr;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Ahead>> queue_;
  const Ahead* current_ = nullptr;
  bool stop_ = false;
  tavmir::thread::JoinHandle<void> thread_;  // last: it runs over the members above
};

std::uint32_t recording_threads(std::uint32_t processors) {
  if (processors == 0) processors = processors_of_this_process();
  const std::uint64_t threads = std::uint64_t{processors} * 3 / 2;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(threads, 1, kRecordingThreads));
}

std::uint64_t codec_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t frame_threads) {
  // At the recording's settings x264 holds about 17.5 bytes a pixel with one thread, sliced
  // threads about as much, and 6.8 more for each further frame thread (its peak over 12
  // pictures of 7680x4320 and 3840x2160); a screen's converted picture is 1.5 more. The
  // rest is its tables.
  constexpr std::uint64_t kTables = 16 << 20;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t tenths = frame_threads == 0 ? 195 : 190 + 68 * std::uint64_t{frame_threads - 1};
  return kTables + pixels * tenths / 10;
}

bool starts_sliced(std::uint32_t width, std::uint32_t height, std::uint32_t processors) {
  if (processors == 0) processors = processors_of_this_process();
  const std::uint32_t threads = recording_threads(processors);
  if (threads < 2 || width == 0 || height == 0) return false;
  // The pictures they would take in the time past which frame threads hold too much at a
  // fragment's start (start_fragment's slow pace).
  const double pictures = static_cast<double>(processors) * kPixelsASecond / (static_cast<double>(width) * height) *
                          static_cast<double>(kFramedAgainTicks) / static_cast<double>(kCodecTimeBase.den);
  return pictures < static_cast<double>(threads - 1);
}

namespace {

// The threads of a recording's codec: frame threads where they fit in its memory, sliced
// ones (x264's threads over the slices of one picture) where they do not.
struct Threads {
  int count = 1;
  bool sliced = false;
};
Threads recording_threads_for(const VideoStreamConfig& config, int width, int height) {
  const std::uint32_t threads = recording_threads(config.processors);
  const bool fit = config.memory == 0 || codec_bytes(static_cast<std::uint32_t>(width),
                                                     static_cast<std::uint32_t>(height), threads) <= config.memory;
  return {static_cast<int>(threads), !fit && threads > 1};
}

// A recording's first codec takes sliced threads where its frame threads would hold pictures
// too far apart at the pace the processors keep (and take them back at a quicker pace).
bool starts_sliced_for(const VideoStreamConfig& config) {
  return config.fragmented && starts_sliced(config.width + (config.width & 1), config.height + (config.height & 1),
                                            config.processors);
}

// `sliced`: a recording's codec takes sliced threads whatever its memory.
effempeg::CodecContext open_codec(const VideoStreamConfig& config, bool warn = true, bool sliced = false) {
  const AVCodec* codec = effempeg::encoder::find(AV_CODEC_ID_H264);
  if (codec == nullptr) throw tavmir::Error("Could not find codec for format H264");
  if (!effempeg::encoder::is_encoder(codec)) throw effempeg::EffempegError::of(effempeg::EffempegError::Kind::EncoderNotFound);
  auto context = effempeg::CodecContext::create(codec);
  context.as_video_encoder();
  if (warn && ((config.width & 1) != 0 || (config.height & 1) != 0)) {
    tavmir_log::warn(kTarget, "using adjusted width and height for window, this might result in artifacts");
  }
  AVCodecContext* c = context.get();
  c->width = static_cast<int>(config.width + (config.width & 1));
  c->height = static_cast<int>(config.height + (config.height & 1));
  c->pix_fmt = config.pixel_format == VideoSampleFormat::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  c->bit_rate = kBitRates[config.quality];
  c->time_base = kCodecTimeBase;
  // Without it libx264 takes the time base's 120 pictures a second and signals a level too
  // high for the stream (5.1 for 1080p60), which capped decoders refuse.
  c->framerate = AVRational{static_cast<int>(config.frame_rate), 1};
  // What the pictures are, for the stream's VUI and the container's colour box: players
  // that follow them show the screen's colours.
  c->color_range = AVCOL_RANGE_MPEG;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = c->pix_fmt == AV_PIX_FMT_NV12 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
  if (config.global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (config.fragmented) {
    // The recording's settings (above).
    const int most = config.frame_rate > 0 ? static_cast<int>(std::min<std::uint32_t>(config.frame_rate, 120)) : 120;
    c->gop_size = most * kFragmentSeconds;
    (void)av_opt_set(c->priv_data, "preset", kRecordingPreset, 0);
    (void)av_opt_set(c->priv_data, "x264-params", kRecordingLookahead, 0);
    // Fragments carry no edit list: with reordered pictures the muxer would delay every
    // stamp by the reordering span (over half a second where a still screen gives few
    // pictures), and a recording's video would play that much after its sound.
    c->max_b_frames = 0;
    const Threads threads = recording_threads_for(config, c->width, c->height);
    c->thread_count = threads.count;
    if (sliced && threads.count > 1) c->thread_type = FF_THREAD_SLICE;
    if (threads.sliced) {
      c->thread_type = FF_THREAD_SLICE;
      if (warn) {
        tavmir_log::info(kTarget, "{} sliced threads for {}x{}: {} frame threads would hold more than the {} MiB its memory allows",
                         threads.count, c->width, c->height, threads.count, config.memory >> 20);
      }
    }
  } else {
    // As the command line does; one thread would leave exports far behind.
    c->thread_count = 0;
  }
  // A codec opened again for the same stream said all it has to say the first time.
  if (!warn) c->log_level_offset = AV_LOG_VERBOSE - AV_LOG_WARNING;
  context.open();
  return context;
}

}  // namespace

VideoOutput::VideoOutput(effempeg::FormatContext& output, const VideoStreamConfig& config)
    : config_(config), codec_(open_codec(config, true, starts_sliced_for(config))) {
  const AVCodecContext* c = codec_.get();
  if (config.fragmented) {
    const Threads threads = recording_threads_for(config, c->width, c->height);
    if (!threads.sliced && threads.count > 1) {
      frame_threads_ = threads.count;
      sliced_ = c->thread_type == FF_THREAD_SLICE;  // started sliced for its pace
      if (sliced_) {
        told_sliced_ = true;
        tavmir_log::info(kTarget,
                         "Sliced threads for {}x{}: on {} processors its pictures would come too far apart for its {} "
                         "frame threads",
                         c->width, c->height, config.processors == 0 ? processors_of_this_process() : config.processors,
                         frame_threads_);
      }
    }
  }
  const int source_format = tavmir_sample_effempeg::video::ffmpeg_pixel_format(config.pixel_format);
  const bool same_size = c->width == static_cast<int>(config.width) && c->height == static_cast<int>(config.height);
  if (source_format != c->pix_fmt || !same_size) {
    tavmir_log::warn(kTarget, "Encoding requires explicit conversion, this will require more resources:");
    if (!same_size) {
      tavmir_log::warn(kTarget, " - width and height are different from the encoder's ({}x{}) vs target ({}x{})",
                       config.width, config.height, c->width, c->height);
    }
    if (source_format != c->pix_fmt) {
      tavmir_log::warn(kTarget, " - pixel format is different from the encoder's (source={}, target={})",
                       pixel_name(source_format), pixel_name(c->pix_fmt));
    }
    rgb32_ = same_size && c->pix_fmt == AV_PIX_FMT_YUV420P &&
             (source_format == AV_PIX_FMT_BGRA || source_format == AV_PIX_FMT_RGBA);
    if (!rgb32_) {
      scaler_.emplace(source_format, static_cast<int>(config.width), static_cast<int>(config.height), c->pix_fmt,
                      c->width, c->height, SWS_POINT);
      // RGB to the stream's matrix; NV12 to NV12 keeps its own.
      (void)scaler_->set_yuv_matrix(c->colorspace);
    }
  }
  effempeg::Stream stream = output.add_stream();
  const auto params = effempeg::Parameters::from_context(codec_);
  effempeg::check(avcodec_parameters_copy(stream.get()->codecpar, params.get()));
  stream.set_time_base({kCodecTimeBase.num, kCodecTimeBase.den});
}

VideoOutput::~VideoOutput() {
  let_go_ahead();
  converter_.reset();
}

void VideoOutput::prepare(const std::shared_ptr<const tavmir_sample::VideoSample>& sample) {
  if (!config_.convert_ahead || !rgb32_ || !sample || ahead_.size() >= kMostAhead) return;
  // What the send would refuse, or stamp on another scale, is left to the send.
  if (sample->width() != config_.width || sample->height() != config_.height ||
      sample->time().timescale != config_.time_base.den || config_.time_base.num != 1) {
    return;
  }
  for (const auto& given : ahead_) {
    if (given->sample == sample) return;
  }
  // A picture that differs from the one before it in under half its rows is converted at its
  // send, those rows alone, for less than giving it to the thread costs.
  if (const auto changes = sample->changes();
      changes && (changes->end_row <= changes->first_row || changes->end_row - changes->first_row < config_.height / 2)) {
    return;
  }
  try {
    auto ahead = std::make_shared<Ahead>();
    ahead->source = tavmir_sample_effempeg::video::sample_to_frame(sample);
    const AVFrame* source = ahead->source.get();
    if (source->width != static_cast<int>(config_.width) || source->height != static_cast<int>(config_.height) ||
        source->format != tavmir_sample_effempeg::video::ffmpeg_pixel_format(config_.pixel_format)) {
      return;
    }
    ahead->rgba = source->format == AV_PIX_FMT_RGBA;
    effempeg::check(av_frame_ref(ahead->picture.get(), free_picture().get()));
    ahead->sample = sample;
    if (!converter_) converter_ = std::make_unique<Converter>();
    converter_->give(ahead);
    ahead_.push_back(std::move(ahead));
  } catch (const std::exception&) {
    if (auto left_out = repeats_.admit("ahead")) {
      tavmir_log::warn(kTarget, "A picture is converted at its send, not ahead: {}{}",
                       tavmir::Error::from_current().alternate_form(), tavmir_log::RepeatLimiter::suffix(*left_out));
    }
  }
}

std::shared_ptr<Ahead> VideoOutput::take_ahead(const tavmir_sample::VideoSample& sample) {
  std::shared_ptr<Ahead> mine;
  for (auto at = ahead_.begin(); at != ahead_.end();) {
    if ((*at)->sample.get() == &sample) {
      mine = std::move(*at);
      at = ahead_.erase(at);
    } else if ((*at)->sample->time().value <= sample.time().value) {
      // Given for a send that did not come (a picture the caller dropped): it goes.
      converter_->take_back(*at);
      at = ahead_.erase(at);
    } else {
      ++at;  // the next sends'
    }
  }
  return mine;
}

void VideoOutput::let_go_ahead() {
  while (!ahead_.empty()) {
    converter_->take_back(ahead_.front());
    ahead_.pop_front();
  }
}

void VideoOutput::log_ahead() const {
  if (config_.convert_ahead && sends_ > 0) {
    tavmir_log::info(kTarget, "Pictures converted ahead of their sends: {} of {}", sent_ahead_, sends_);
  }
  if (kept_picture_.get()->buf[0] != nullptr && rows_sent_ > 0) {
    tavmir_log::info(kTarget, "Rows converted of the pictures' changes: {} of {} ({:.1f} %)", rows_converted_,
                     rows_sent_, 100.0 * static_cast<double>(rows_converted_) / static_cast<double>(rows_sent_));
  }
}

void VideoOutput::encode(effempeg::FormatContext& output,
                         const std::shared_ptr<const tavmir_sample::VideoSample>& sample) {
  const tavmir_time::Time time = sample->time();
  const std::shared_ptr<Ahead> ahead = take_ahead(*sample);
  ++sends_;
  std::optional<effempeg::Frame> frame;  // over the sample's memory
  effempeg::Frame converted;
  effempeg::Frame* picture = nullptr;
  if (ahead) {
    converter_->wait(*ahead);
    picture = &ahead->picture;
    ++sent_ahead_;
  } else {
    frame.emplace(tavmir_sample_effempeg::video::sample_to_frame(sample));
    effempeg::Frame& f = *frame;
    try {
      if (rgb32_) {
        // The scaler's check: the codec would read the planes at the first sample's size.
        if (f->width != static_cast<int>(config_.width) || f->height != static_cast<int>(config_.height) ||
            f->format != tavmir_sample_effempeg::video::ffmpeg_pixel_format(config_.pixel_format)) {
          throw effempeg::EffempegError::of(effempeg::EffempegError::Kind::InputChanged);
        }
        picture = &convert_rgb32(*sample, *f.get());
      } else if (scaler_) {
        scaler_->run(f, converted);
        picture = &converted;
      } else if (f->width != static_cast<int>(config_.width) || f->height != static_cast<int>(config_.height) ||
                 f->format != codec_.get()->pix_fmt) {
        // The codec would read the planes at the first sample's size and format.
        throw effempeg::EffempegError::of(effempeg::EffempegError::Kind::InputChanged);
      }
    } catch (const std::exception&) {
      throw tavmir::Error::context_over(std::current_exception(), "Could not convert pixel format for encoding");
    }
  }
  effempeg::Frame& out = picture != nullptr ? *picture : *frame;

  std::int64_t ticks = 0;
  if (__builtin_sub_overflow(time.value, config_.origin.value, &ticks)) {
    throw tavmir::Error::format("Time stamp {} is out of range", time.value);
  }
  std::int64_t pts = av_rescale_q(ticks, AVRational{config_.time_base.num, config_.time_base.den}, kCodecTimeBase);
  if (pts <= last_pts_) {
    if (auto left_out = repeats_.admit("pts")) {
      tavmir_log::warn(kTarget, "PTS is not monotonic, compensating (received {}, setting {}){}", pts, last_pts_ + 1,
                       tavmir_log::RepeatLimiter::suffix(*left_out));
    }
    pts = last_pts_ + 1;
  }
  last_pts_ = pts;
  out->pict_type = AV_PICTURE_TYPE_NONE;
  if (config_.fragmented) start_fragment(output, pts, out);
  sent_.insert(pts);
  // Reordering spans a few pictures: older stamps are no longer asked for.
  while (sent_.size() > 256) sent_.erase(sent_.begin());
  if (config_.fragmented) held_.push_back(pts);
  out->pts = pts;
  out->time_base = kCodecTimeBase;
  codec_.send_frame(&out);
  write_packets(output);
}

void VideoOutput::start_fragment(effempeg::FormatContext& output, std::int64_t pts, effempeg::Frame& picture) {
  // A codec's first picture is a key one.
  if (!fragment_start_ || sent_.empty()) {
    fragment_start_ = pts;
    fragment_pictures_ = 1;
    return;
  }
  if (pts - *fragment_start_ < kFragmentTicks) {
    ++fragment_pictures_;
    return;
  }
  const std::int64_t span = pts - *fragment_start_;
  const std::int64_t pictures = fragment_pictures_;
  fragment_start_ = pts;
  fragment_pictures_ = 1;
  // A codec of one thread, or of sliced ones, holds the latest picture only, for its length
  // (x264 times a picture by the next one's stamp), and hands it out at this send, before
  // this key picture: the fragment reaches the file now without a drain, which would cost
  // another codec's key picture.
  const AVCodecContext* c = codec_.get();
  const std::size_t handed_out = c->thread_count <= 1 || c->thread_type == FF_THREAD_SLICE ? 1 : 0;
  const bool held_long = held_.size() > handed_out && pts - held_.front() > kHeldTicks;
  // What frame threads would hold at the pace of the fragment that ends here: one picture
  // fewer than their count beside the one just sent. A lone hole in a quicker pace drains
  // the codec as before, a slow pace makes it sliced.
  const bool slow = (frame_threads_ - 1) * span > kFramedAgainTicks * pictures;
  const bool framed_again = sliced_ && !slow;
  if (held_long || framed_again) {
    if (held_long && slow && frame_threads_ > 1 && !sliced_) {
      sliced_ = true;
      if (!told_sliced_) {
        told_sliced_ = true;
        tavmir_log::info(kTarget, "Sliced threads for {}x{}: its pictures come too far apart for its frame threads",
                         codec_.get()->width, codec_.get()->height);
      }
    } else if (framed_again) {
      sliced_ = false;
    }
    // Everything before this picture into the file now, the last of it lasting until this
    // one; a new codec starts with it.
    drain_codec(output, pts);
    output.flush_packets();
  } else {
    picture->pict_type = AV_PICTURE_TYPE_I;
  }
}

void VideoOutput::finish(effempeg::FormatContext& output) {
  let_go_ahead();
  converter_.reset();
  log_ahead();
  codec_.send_frame(nullptr);
  write_packets(output, config_.fragmented);
}

void VideoOutput::drain(effempeg::FormatContext& output) {
  let_go_ahead();
  drain_codec(output, std::nullopt);
}

void VideoOutput::drain_codec(effempeg::FormatContext& output, std::optional<std::int64_t> next) {
  if (sent_.empty()) return;
  if (next) sent_.insert(*next);
  codec_.send_frame(nullptr);
  write_packets(output, true);
  // The stamps already written are no longer asked for.
  sent_.clear();
  held_.clear();
  // A drained codec takes no more pictures (libx264 cannot be flushed and go on): a new
  // one of the same settings writes the same parameter sets as the stream's, and starts
  // with a key frame, so that the pictures after the drain decode on their own.
  effempeg::CodecContext reopened = open_codec(config_, false, sliced_);
  const AVCodecContext* before = codec_.get();
  const AVCodecContext* after = reopened.get();
  if (before->extradata_size != after->extradata_size ||
      (before->extradata_size > 0 && std::memcmp(before->extradata, after->extradata, before->extradata_size) != 0)) {
    throw tavmir::Error("The reopened video codec writes other parameter sets than the stream's");
  }
  codec_ = std::move(reopened);
}

effempeg::Frame& VideoOutput::convert_rgb32(const tavmir_sample::VideoSample& sample, const AVFrame& f) {
  auto convert = [&](AVFrame* p, int first, int end) {
    const auto at = [](const std::uint8_t* data, int stride, int row) {
      return data + static_cast<std::ptrdiff_t>(stride) * row;
    };
    rgb32_to_i420(at(f.data[0], f.linesize[0], first), f.linesize[0], f.width, end - first,
                  f.format == AV_PIX_FMT_RGBA, {p->data[0] + static_cast<std::ptrdiff_t>(p->linesize[0]) * first, p->linesize[0]},
                  {p->data[1] + static_cast<std::ptrdiff_t>(p->linesize[1]) * (first / 2), p->linesize[1]},
                  {p->data[2] + static_cast<std::ptrdiff_t>(p->linesize[2]) * (first / 2), p->linesize[2]});
    rows_converted_ += static_cast<std::uint64_t>(end - first);
    rows_sent_ += static_cast<std::uint64_t>(f.height);
  };
  const auto changes = sample.changes();
  if (changes) {
    if (kept_picture_.get()->buf[0] == nullptr) {
      allocate_picture(kept_picture_);
      kept_.reset();
    }
    // Unless the codec still holds it from the send before.
    if (av_frame_is_writable(kept_picture_.get()) != 0) {
      int first = 0, end = f.height;
      if (kept_ && kept_->source == changes->source) {
        if (kept_->sequence == changes->sequence) {
          first = end = 0;  // the same picture sent again
        } else if (kept_->sequence == changes->since) {
          // Whole pairs of rows: a chroma row comes from the lower row of its pair.
          end = static_cast<int>(std::min<std::uint64_t>((std::uint64_t{changes->end_row} + 1) & ~std::uint64_t{1},
                                                         static_cast<std::uint64_t>(f.height)));
          first = static_cast<int>(std::min<std::uint64_t>(changes->first_row & ~1u, static_cast<std::uint64_t>(end)));
        }
      }
      kept_.reset();  // until the rows are in it
      convert(kept_picture_.get(), first, end);
      kept_ = Kept{changes->source, changes->sequence};
      return kept_picture_;
    }
  }
  effempeg::Frame& picture = free_picture();
  convert(picture.get(), 0, f.height);
  return picture;
}

void VideoOutput::allocate_picture(effempeg::Frame& picture) const {
  AVFrame* p = picture.get();
  p->format = codec_.get()->pix_fmt;
  p->width = codec_.get()->width;
  p->height = codec_.get()->height;
  effempeg::check(av_frame_get_buffer(p, 32));
}

effempeg::Frame& VideoOutput::free_picture() {
  for (effempeg::Frame& picture : pictures_) {
    if (av_frame_is_writable(picture.get()) != 0) return picture;
  }
  if (pictures_.size() >= kPictures) pictures_.erase(pictures_.begin());
  effempeg::Frame& picture = pictures_.emplace_back();
  allocate_picture(picture);
  return picture;
}

// The encoder gives its packets no duration; without one the container ends the stream at
// the last picture's start and players drop that picture.
std::int64_t VideoOutput::duration_of(std::int64_t pts, bool draining) const {
  const auto at = sent_.find(pts);
  if (at == sent_.end()) return 0;
  if (const auto next = std::next(at); next != sent_.end()) return *next - pts;
  if (draining) return 1;
  if (at != sent_.begin()) return pts - *std::prev(at);
  return 1;
}

void VideoOutput::write_packets(effempeg::FormatContext& output) { write_packets(output, false); }

double VideoOutput::duration() const {
  if (!first_written_) return 0;
  return static_cast<double>(written_end_ - *first_written_) * kCodecTimeBase.num / kCodecTimeBase.den;
}

void VideoOutput::write_packets(effempeg::FormatContext& output, bool draining) {
  effempeg::Packet packet;
  if (!stream_time_base_) {
    if (avcodec_receive_packet(codec_.get(), packet.get()) >= 0) {
      throw tavmir::Error("Could not get time base from stream, did you recalibrate it?");
    }
    return;
  }
  const AVRational stream_time_base{stream_time_base_->num, stream_time_base_->den};
  while (avcodec_receive_packet(codec_.get(), packet.get()) >= 0) {
    // No reordering in a fragmented stream: the codec hands its pictures out in order.
    while (!held_.empty() && held_.front() <= packet.get()->pts) held_.pop_front();
    packet.get()->stream_index = static_cast<int>(config_.stream_index);
    if (packet.get()->duration == 0) packet.get()->duration = duration_of(packet.get()->pts, draining);
    if (!first_written_ || packet.get()->pts < *first_written_) first_written_ = packet.get()->pts;
    written_end_ = std::max(written_end_, packet.get()->pts + packet.get()->duration);
    av_packet_rescale_ts(packet.get(), kCodecTimeBase, stream_time_base);
    if (packet.get()->size == 0) throw effempeg::EffempegError::of(effempeg::EffempegError::Kind::InvalidData);
    output.write_interleaved(packet);
  }
}

}  // namespace tavmir_encode::ffmpeg::video
