#pragma once

// The H.264 stream of an encoder, through libx264: yuv420p, or nv12 for NV12 samples. Other
// formats and odd sizes are converted, with warnings: BGRA and RGBA of even size by our own
// code (yuv.hpp) into a few pictures reused once the codec has let go of them, the rest by
// libswscale, point-sampled. A fragmented stream reorders no pictures: fragments have no
// edit list to take the reordering delay back out, and a recording's video would start
// after its sound. Its fragments start about every second of stamps and the codec, set for
// real time, holds back one picture per frame thread (a handful at most, however many
// processors the machine has), so that what a crash loses is seconds at most, at any
// picture rate.
// Each packet lasts until the next picture, so that players keep the last one. The stream
// says what its pictures are: BT.709 limited range for converted pictures
// (the screen's colours, as players read HD video), BT.601 for NV12 samples, which cameras
// give in BT.601 and which go to the codec untouched.
// With `convert_ahead`, a BGRA or RGBA picture given ahead (`prepare`) is converted on a
// thread of the output's own, "picture-convert", while the codec works on the pictures sent
// before it: the conversion and x264's work on its caller then overlap instead of adding up.
// Its send takes the converted picture; the bytes are the same as those converted at the send.
// A screen's picture that says where it differs from the one before it (its changes) is
// converted at its send into the picture kept from that one, those rows alone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "effempeg/effempeg.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_log/repeats.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir_encode::ffmpeg::video {

struct VideoStreamConfig {
  tavmir_time::Time origin;
  effempeg::Rational time_base;  // 1 over the first sample's timescale
  std::uint64_t stream_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  tavmir_sample::VideoSampleFormat pixel_format = tavmir_sample::VideoSampleFormat::BGRA;
  EncoderQuality quality = 2;
  std::uint32_t frame_rate = 60;  // pictures a second, at most
  bool global_header = false;
  bool fragmented = false;
  std::uint32_t processors = 0;  // a fragmented stream's (EncoderOptions)
  std::uint64_t memory = 0;      // a fragmented stream's (EncoderOptions)
  bool convert_ahead = false;    // EncoderOptions
};

// A recording's codec's frame threads on `processors` (0: this process's), and what it holds
// of memory (tavmir_encode::recording_codec_bytes).
std::uint32_t recording_threads(std::uint32_t processors);
std::uint64_t codec_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t frame_threads);
// Whether a recording's codec of `width` x `height` starts with sliced threads on `processors`
// (0: this process's) instead of its frame threads (tavmir_encode::recording_starts_sliced).
bool starts_sliced(std::uint32_t width, std::uint32_t height, std::uint32_t processors);

// The thread that converts pictures given ahead, and one picture given (video.cpp).
class Converter;
struct Ahead;
// Pictures given ahead that wait for their sends: the next one's, and one more for a caller
// that gives the one behind it before it sends the one before.
inline constexpr std::size_t kMostAhead = 2;

class VideoOutput {
 public:
  // Opens the codec and adds the stream to the file.
  VideoOutput(effempeg::FormatContext& output, const VideoStreamConfig& config);
  // Lets go of the pictures given ahead; the convert thread ends.
  ~VideoOutput();
  VideoOutput(const VideoOutput&) = delete;
  VideoOutput& operator=(const VideoOutput&) = delete;

  // The send of `sample`: the picture given ahead for it, if one was, else converted now.
  // The pictures given ahead for earlier stamps go; those given for later ones stay.
  void encode(effempeg::FormatContext& output, const std::shared_ptr<const tavmir_sample::VideoSample>& sample);
  // Begins the conversion of a picture to be sent later (convert_ahead only, and only of
  // what our own converter takes at the stream's size, format and timescale). At most
  // kMostAhead wait: a picture given past them, or given twice, is converted at its send.
  // Never throws: a picture that cannot be given ahead is converted at its send.
  void prepare(const std::shared_ptr<const tavmir_sample::VideoSample>& sample);
  // Every packet the codec has ready, into the file.
  void write_packets(effempeg::FormatContext& output);
  // The end of the stream: the codec drained into the file. A recording's last picture (a
  // fragmented file's) lasts one tick, as at a drain: it is the one made at the stop, and the
  // time since the picture before it is no length of its own; another file's lasts as long
  // as the one before it.
  // The pictures given ahead and not sent go, and the convert thread ends.
  void finish(effempeg::FormatContext& output);
  // Every picture sent so far into the file's packets: the codec drained, the last packet
  // lasting one tick (the next picture may come at any time after it), then ready for
  // more pictures, the next of them a key frame. The pictures given ahead go (a pause
  // follows: they would hold the capture's frames).
  void drain(effempeg::FormatContext& output);
  // The stream's time base once the header is written (none when its numerator is 0).
  void set_stream_time_base(std::optional<effempeg::Rational> time_base) { stream_time_base_ = time_base; }
  std::uint64_t stream_index() const { return config_.stream_index; }
  // What the stream holds, in seconds.
  double duration() const;

 private:
  // A recording's fragments start at least every second of stamps: this picture is made a
  // key one, or, when the codec holds pictures long stamped, the codec is drained first and
  // opened again with sliced threads (with its frame threads again once its pictures come
  // close together).
  void start_fragment(effempeg::FormatContext& output, std::int64_t pts, effempeg::Frame& picture);
  // The codec drained into the file, then opened again; the last picture lasts until `next`,
  // or one tick without.
  void drain_codec(effempeg::FormatContext& output, std::optional<std::int64_t> next);
  // While draining, the last picture has no next one to last until: it lasts one tick.
  std::int64_t duration_of(std::int64_t pts, bool draining) const;
  void write_packets(effempeg::FormatContext& output, bool draining);
  // A picture of the codec's format and size that nothing else holds.
  effempeg::Frame& free_picture();
  // Gives `picture` the codec's format, size and a buffer of its own.
  void allocate_picture(effempeg::Frame& picture) const;
  // `frame` (BGRA or RGBA at the codec's size) converted: where its sample tells how it
  // differs from the picture the kept one holds, only those rows, into the kept one.
  effempeg::Frame& convert_rgb32(const tavmir_sample::VideoSample& sample, const AVFrame& frame);
  // The picture given ahead for `sample`, if any; those given for earlier stamps go.
  std::shared_ptr<Ahead> take_ahead(const tavmir_sample::VideoSample& sample);
  // Lets go of every picture given ahead, each once the convert thread is done with it.
  void let_go_ahead();
  // "Pictures converted ahead of their sends: <n> of <m>", once per stream that gave any,
  // and the share of rows converted where pictures told their changes.
  void log_ahead() const;

  VideoStreamConfig config_;
  effempeg::CodecContext codec_;
  std::optional<effempeg::SwsContext> scaler_;
  // BGRA and RGBA at the codec's size take our own converter instead of the scaler.
  bool rgb32_ = false;
  // The converted pictures, reused once the codec has let go of them.
  std::vector<effempeg::Frame> pictures_;
  // The conversion of the latest picture of a source that tells its changes, and which
  // picture that is: the next one's rows that do not differ are already in it.
  struct Kept {
    std::uint64_t source = 0;
    std::uint64_t sequence = 0;
  };
  effempeg::Frame kept_picture_;
  std::optional<Kept> kept_;
  std::uint64_t rows_converted_ = 0;
  std::uint64_t rows_sent_ = 0;
  std::int64_t last_pts_ = -1;
  // The first picture written and the end of the latest, in the codec's time base.
  std::optional<std::int64_t> first_written_;
  std::int64_t written_end_ = 0;
  std::optional<effempeg::Rational> stream_time_base_;
  // The stamps of the pictures sent and not long written: a packet lasts until the next
  // picture, and the last one as long as the one before it.
  std::set<std::int64_t> sent_;
  // A recording's: the stamps of the pictures in the codec, not yet out as packets, and
  // where the open fragment started.
  std::deque<std::int64_t> held_;
  std::optional<std::int64_t> fragment_start_;
  std::int64_t fragment_pictures_ = 0;  // sent since it started
  // A recording's frame threads (0 where it has none of its own choosing: one thread, or
  // sliced ones for its memory), and whether its codec has taken sliced ones instead while
  // its pictures come too far apart for them.
  std::int64_t frame_threads_ = 0;
  bool sliced_ = false;
  bool told_sliced_ = false;
  tavmir_log::RepeatLimiter repeats_;
  // The pictures given ahead, in the order given; their thread, made at the first.
  std::deque<std::shared_ptr<Ahead>> ahead_;
  std::unique_ptr<Converter> converter_;
  std::uint64_t sends_ = 0;
  std::uint64_t sent_ahead_ = 0;
};

}  // namespace tavmir_encode::ffmpeg::video
