#pragma once

// The one component that calls the FFmpeg libraries: owned handles that release their
// FFmpeg object exactly once, FFmpeg's negative codes turned into EffempegError, and the
// few calls the media code makes. It takes no media decision of its own.
//
// No FFmpeg header is included here: the handles name FFmpeg's types by forward
// declaration, and formats, codec ids and media types are FFmpeg's own enumeration values
// as `int` (callers include FFmpeg's headers in their sources for the names).
//
// Files are opened by the binding, never by FFmpeg: an input must be a regular file, read
// through an I/O context over its descriptor; every nested open (playlists, references to
// other files, image sequences) is refused, and the demuxers that exist to open other
// files or URLs by name are not allowed. Outputs are written the same way; see
// format::output.
//
// A format context and everything made from it stays on the thread that made it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "effempeg/error.hpp"

struct AVFormatContext;
struct AVStream;
struct AVCodecParameters;
struct AVCodecContext;
struct AVCodec;
struct AVPacket;
struct AVFrame;
struct AVChannelLayout;
struct AVFilter;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFilterInOut;
struct AVDictionary;
struct SwrContext;
struct SwsContext;

namespace effempeg {

struct Rational {
  int num = 0;
  int den = 1;
  // "1/90000"
  std::string text() const;
  bool operator==(const Rational&) const = default;
};

// The largest picture, in pixels, that a decoder of ours allocates (8192 x 8192): FFmpeg's
// own bound (`max_pixels`) on every decoder context made here and on the decoding that
// finding an input's stream information does. A picture over it is refused by FFmpeg before
// its frame is allocated; a stream whose size only decoding tells then has no size. Without
// it, a 1 MB PNG that declares 16000 x 16000 cost a gigabyte in the probe alone.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{8192} * 8192;

// The text FFmpeg is given for a path: refuses (tavmir::Error) a path that is not UTF-8 or
// holds a NUL character, before FFmpeg sees it.
std::string path_text(const std::filesystem::path& path);

namespace detail {
struct FormatOwner;
}

class Stream;
class Packet;
class Dictionary;

// An opened input or output, shared by its streams, parameter views and packets' readers.
class FormatContext {
 public:
  enum class Kind { Input, Output };

  Kind kind() const;
  AVFormatContext* get() const;

  unsigned stream_count() const;
  // The stream at `index`, or none when there is no such stream.
  std::optional<Stream> stream(unsigned index) const;
  // av_find_best_stream for the media type (AVMEDIA_TYPE_*): a stream only when FFmpeg
  // also has a decoder for it.
  std::optional<Stream> best_stream(int media_type) const;
  // Input: the file's duration in FFmpeg's microseconds, or none.
  std::optional<std::int64_t> duration() const;

  // Output side.
  // A new stream (avformat_new_stream with no codec).
  Stream add_stream();
  void write_header();
  // Returns the options the muxer did not take.
  Dictionary write_header_with(Dictionary options);
  void write_trailer();
  // av_interleaved_write_frame; the packet is taken over (left blank).
  void write_interleaved(Packet& packet);
  // Every packet written so far into the file: the interleaving queue emptied, the muxer's
  // open fragment (or what else it holds) written out, the bytes flushed. Writing goes on.
  void flush_packets();
  // After the trailer: the written bytes reach the file (and a hidden output its path, see
  // format::output and tavmir::PartialFile::commit, whose errors it throws, those of the
  // system as EffempegError). Without it, a hidden output is removed when the context is
  // released.
  void finish();

  // Made by format::input and format::output.
  explicit FormatContext(std::shared_ptr<detail::FormatOwner> owner) : owner_(std::move(owner)) {}

 private:
  friend class Stream;
  std::shared_ptr<detail::FormatOwner> owner_;
};

namespace format {

// Opens a media file for reading: the file is opened non-blocking and close-on-exec,
// checked on its descriptor ("Input file does not exist", "Input file is not a regular
// file"), probed, refused unless its format is one of the plain media containers
// ("Unsupported input format: <name>"), opened and its stream information found (its
// pictures decoded within kMaxPicturePixels). With a `length`, the file is read as if it
// ended after that many bytes.
FormatContext input(const std::filesystem::path& path, std::optional<std::uint64_t> length = std::nullopt);

enum class Placement {
  // Written to a new hidden file beside `path` (a tavmir::PartialFile: ".<name>.<16 hex
  // digits>.part", the name cut on a character's boundary to fit the file system; a name the
  // folder cannot hold is refused at once, "File name too long"), which `finish` renames onto
  // the path; a context released without `finish` removes it, from the folder it was made in.
  // A failed, stopped or abandoned output never leaves a broken file at the path, and a
  // finished one is on the drive (its folder synced). The hidden file carries this program's
  // mark and its writer's lock, so what a killed writer left is told from a living one and
  // from a user's file, and removed by the next such output in the folder. The bytes go in pieces with the stop
  // asked before each (a write then fails with ECANCELED, "Operation canceled"), and what the
  // kernel holds unwritten stays small, so that a stop or the finish waits little on a slow
  // drive.
  Replace,
  // Written at `path` itself (truncated), flushed after every packet: what a recording
  // needs so that a crash leaves everything written so far.
  InPlace,
};

// Opens an output whose container FFmpeg chooses from the path's extension. A link, FIFO,
// device or folder at the path is refused ("Output file is a symbolic link", "Output file
// is not a regular file"), never written through (O_NOFOLLOW); files are created 0644 less
// the umask. `stopped` (a replacing output only) is asked on the writing thread before each
// piece and before the rename: once true, the output fails with ECANCELED.
FormatContext output(const std::filesystem::path& path, Placement placement, std::function<bool()> stopped = {});

// Removes from `folder` the hidden files of replacing outputs whose writer died
// (tavmir::remove_abandoned_partials): names of that form that carry this program's mark,
// regular files of this user, and only those that no writer holds. Nothing else is touched;
// what cannot be looked at or removed is left. The number removed.
std::size_t remove_abandoned_outputs(const std::filesystem::path& folder);

}  // namespace format

class Parameters {
 public:
  // Owned parameters copied from an opened codec context.
  static Parameters from_context(const class CodecContext& context);
  AVCodecParameters* get() const { return params_.get(); }

 private:
  friend class Stream;
  explicit Parameters(std::shared_ptr<AVCodecParameters> params) : params_(std::move(params)) {}
  std::shared_ptr<AVCodecParameters> params_;
};

class Stream {
 public:
  int index() const { return index_; }
  AVStream* get() const;
  // A view of the stream's codec parameters that keeps the format context alive.
  Parameters parameters() const;
  Rational time_base() const;
  void set_time_base(Rational time_base);
  const FormatContext& context() const { return context_; }

 private:
  friend class FormatContext;
  Stream(FormatContext context, int index) : context_(std::move(context)), index_(index) {}
  FormatContext context_;
  int index_;
};

class Packet {
 public:
  Packet();
  Packet(Packet&&) noexcept;
  Packet& operator=(Packet&&) noexcept;
  ~Packet();

  // The next packet of the input, or none at its end (Eof); other failures throw.
  static std::optional<Packet> read(const FormatContext& input);
  // A packet holding a copy of `data` (a whole picture file for a picture decoder).
  static Packet from_data(std::span<const std::uint8_t> data);

  AVPacket* get() const { return packet_; }
  int stream_index() const;

 private:
  AVPacket* packet_;
};

class Frame {
 public:
  Frame();
  Frame(Frame&&) noexcept;
  Frame& operator=(Frame&&) noexcept;
  ~Frame();
  AVFrame* get() const { return frame_; }
  AVFrame* operator->() const { return frame_; }
  // Drops the frame's data and properties (av_frame_unref).
  void unref();

 private:
  AVFrame* frame_;
};

// The channel layout of FFmpeg (an AVChannelLayout) held by value.
class ChannelLayout {
 public:
  // FFmpeg's native default layout for the channel count.
  static ChannelLayout default_for(int channels);
  explicit ChannelLayout(const AVChannelLayout& layout);
  ChannelLayout(const ChannelLayout& other);
  ChannelLayout& operator=(const ChannelLayout& other);
  ~ChannelLayout();

  int channels() const;
  // FFmpeg's description ("stereo", "5.1(side)", "FL+FR+..."), however long.
  std::string description() const;
  const AVChannelLayout* get() const;
  AVChannelLayout* get();

 private:
  ChannelLayout();
  alignas(8) unsigned char storage_[24];
};

class CodecContext {
 public:
  // A decoder context for the stream: its parameters, its time base ({0, 1} without one),
  // its guessed frame rate, a default layout for an unspecified one, one thread per core,
  // pictures of at most kMaxPicturePixels.
  // DecoderNotFound when FFmpeg has no decoder for it.
  static CodecContext from_stream(const Stream& stream);
  // An empty context for the codec.
  static CodecContext create(const AVCodec* codec);

  CodecContext(CodecContext&&) noexcept;
  CodecContext& operator=(CodecContext&&) noexcept;
  ~CodecContext();

  AVCodecContext* get() const { return context_; }

  // Open the decoder of the context's codec; InvalidData when it is not of that type.
  void open_video_decoder();
  void open_audio_decoder();
  // Mark an unset media type as video (audio); InvalidData for another type.
  void as_video_encoder();
  void as_audio_encoder();
  void set_sample_format(int format);
  // avcodec_open2 with the context's codec and no options.
  void open();

  void send_packet(const Packet& packet);
  void send_eof();
  // Again: more input is needed; Eof: fully drained (both thrown).
  void receive_frame(Frame& frame);
  // nullptr marks the end of input.
  void send_frame(const Frame* frame);
  void flush();

 private:
  explicit CodecContext(AVCodecContext* context) : context_(context) {}
  AVCodecContext* context_;
};

namespace decoder {
// avcodec_find_decoder: the build's decoder of the codec id, or nullptr.
const AVCodec* find(int codec_id);
}  // namespace decoder

namespace encoder {
// avcodec_find_encoder: the build's default encoder of the codec id, or nullptr.
const AVCodec* find(int codec_id);
bool is_encoder(const AVCodec* codec);
}  // namespace encoder

class SwrContext {
 public:
  struct Delay {
    std::int64_t seconds;
    std::int64_t milliseconds;
    std::int64_t input;
    std::int64_t output;
  };

  // From the input sample format, layout and rate to the output's.
  SwrContext(int in_format, const ChannelLayout& in_layout, int in_rate, int out_format,
            const ChannelLayout& out_layout, int out_rate);
  SwrContext(SwrContext&&) noexcept;
  SwrContext& operator=(SwrContext&&) noexcept;
  ~SwrContext();

  // Converts `in` into `out` (whose buffer is made for the input's sample count when it has
  // none); the samples still held back, if any.
  std::optional<Delay> run(const Frame& in, Frame& out);
  // Writes into `out` (which has its buffer) what is still held back.
  void drain(Frame& out);
  // Resamples the next `distance` output samples so that they come out `delta` samples more
  // (fewer when negative), and from then on as they are: soft compensation, which turns on
  // resampling (swr_set_compensation).
  void compensate(int delta, int distance);
  // The output samples held back now.
  std::int64_t delay_out() const;

  int in_rate() const { return in_rate_; }
  int out_rate() const { return out_rate_; }
  int out_format() const { return out_format_; }
  const ChannelLayout& out_layout() const { return out_layout_; }

 private:
  ::SwrContext* context_;
  int in_rate_;
  int out_format_;
  int out_rate_;
  ChannelLayout out_layout_;
};

class SwsContext {
 public:
  // From the source pixel format and size to the destination's; `flags` are SWS_*.
  SwsContext(int src_format, int src_width, int src_height, int dst_format, int dst_width, int dst_height, int flags);
  SwsContext(SwsContext&&) noexcept;
  SwsContext& operator=(SwsContext&&) noexcept;
  ~SwsContext();

  // InputChanged for a source frame of another format or size; an `out` without data gets
  // the destination's buffer (32-byte aligned); OutputChanged when its format or size is
  // not the destination's.
  void run(const Frame& in, Frame& out);
  // The YUV side's matrix by its AVColorSpace (BT.709, BT.601 and the others libswscale
  // knows); unknown and unspecified ones keep libswscale's default, BT.601. Ranges stay.
  // False where libswscale keeps its default (a conversion without a YUV side).
  bool set_yuv_matrix(int colorspace);

 private:
  ::SwsContext* context_;
  int src_format_, src_width_, src_height_;
  int dst_format_, dst_width_, dst_height_;
};

class Dictionary {
 public:
  Dictionary() = default;
  Dictionary(Dictionary&& other) noexcept : dict_(std::exchange(other.dict_, nullptr)) {}
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();

  void set(const std::string& key, const std::string& value);
  std::vector<std::pair<std::string, std::string>> entries() const;
  bool empty() const;

  AVDictionary** slot() { return &dict_; }

 private:
  AVDictionary* dict_ = nullptr;
};

namespace filter {

const AVFilter* find(const std::string& name);

class Parser;

class Graph {
 public:
  Graph();
  Graph(Graph&&) noexcept;
  Graph& operator=(Graph&&) noexcept;
  ~Graph();

  AVFilterGraph* get() const { return graph_; }
  // A new filter instance named `name` with the argument text.
  AVFilterContext* add(const AVFilter* filter, const std::string& name, const std::string& args);
  AVFilterContext* get(const std::string& name) const;
  // Starts the text to parse with its open output: the filter `name`'s pad. InvalidData
  // when the graph has no such filter.
  Parser output(const std::string& name, int pad);
  // avfilter_graph_config.
  void validate();

 private:
  AVFilterGraph* graph_;
};

class Parser {
 public:
  Parser(Parser&&) noexcept;
  ~Parser();
  Parser& output(const std::string& name, int pad);
  Parser& input(const std::string& name, int pad);
  // Links the filters of `text` between the open ends; both lists are freed whatever the
  // outcome.
  void parse(const std::string& text);

 private:
  friend class Graph;
  explicit Parser(Graph& graph) : graph_(&graph) {}
  AVFilterInOut* entry(const std::string& name, int pad);
  Graph* graph_;
  AVFilterInOut* inputs_ = nullptr;
  AVFilterInOut* outputs_ = nullptr;
};

// The buffer source: the frame's data is taken over; `flush` marks the end of input.
void source_add(AVFilterContext* source, Frame& frame);
void source_flush(AVFilterContext* source);
// The buffer sink: Again when more input is needed, Eof when drained (both thrown).
void sink_frame(AVFilterContext* sink, Frame& frame);
void sink_set_frame_size(AVFilterContext* sink, unsigned samples);
// Restrictions on what the sink hands out; a refused one leaves the sink unrestricted.
void sink_set_sample_format(AVFilterContext* sink, int format);
void sink_set_sample_rate(AVFilterContext* sink, int rate);
void sink_set_channel_layout(AVFilterContext* sink, const ChannelLayout& layout);

}  // namespace filter

}  // namespace effempeg
