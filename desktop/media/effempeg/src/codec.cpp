// Codec contexts, parameters, frames, the resampler, the scaler, channel layouts and
// dictionaries.

#include <cstdint>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "effempeg/effempeg.hpp"
#include "tavmir_base/fatal.hpp"

namespace effempeg {

namespace {

[[noreturn]] void fail(EffempegError::Kind kind) { throw EffempegError::of(kind); }

// Turns a missing decoder into a DecoderNotFound exception, so callers get a pointer that is not
// null. The codec descriptor is static data of libavcodec and is not freed.
const AVCodec* find_decoder(AVCodecID id) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr || !av_codec_is_decoder(codec)) fail(EffempegError::Kind::DecoderNotFound);
  return codec;
}

}  // namespace

// Copies the context's settings, extradata included, into a struct of its own, so the result stays
// valid after the context is closed or changed.
Parameters Parameters::from_context(const CodecContext& context) {
  AVCodecParameters* params = avcodec_parameters_alloc();
  if (params == nullptr) tavmir::fatal("out of memory");
  // The owner takes the struct before the copy that can throw, so a failed check still frees it.
  std::shared_ptr<AVCodecParameters> owned(params, [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
  check(avcodec_parameters_from_context(params, context.get()));
  return Parameters(std::move(owned));
}

// -- frames --------------------------------------------------------------------------

Frame::Frame() : frame_(av_frame_alloc()) {
  if (frame_ == nullptr) tavmir::fatal("out of memory");
}
// Leaves null in the source, which av_frame_free accepts, so a moved-from frame can still be
// destroyed or assigned to.
Frame::Frame(Frame&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
Frame& Frame::operator=(Frame&& other) noexcept {
  // Without this test a self-move would free the frame and leave null in its place.
  if (this != &other) {
    av_frame_free(&frame_);
    frame_ = std::exchange(other.frame_, nullptr);
  }
  return *this;
}
Frame::~Frame() { av_frame_free(&frame_); }
// Drops the buffers and resets the fields but keeps the AVFrame itself for reuse. data[0] is null
// afterwards, which is what makes SwrContext::run and SwsContext::run give the frame new buffers.
void Frame::unref() { av_frame_unref(frame_); }

// -- channel layouts -------------------------------------------------------------------

static_assert(sizeof(AVChannelLayout) == 24 && alignof(AVChannelLayout) <= 8);

// Builds the layout in place inside storage_. The zeroed value has no channels and owns no memory,
// so it may be uninitialised or overwritten straight away.
ChannelLayout::ChannelLayout() { new (storage_) AVChannelLayout{}; }

// Takes FFmpeg's usual layout for a channel count: 2 gives stereo, 6 gives 5.1. A count without a
// usual layout keeps the number but has an unspecified order.
ChannelLayout ChannelLayout::default_for(int channels) {
  ChannelLayout layout;
  av_channel_layout_default(layout.get(), channels);
  return layout;
}

// Delegates first because av_channel_layout_copy uninitialises its destination, which must
// therefore already be a valid layout. The copy allocates for a custom channel map, hence the
// out-of-memory exit.
ChannelLayout::ChannelLayout(const AVChannelLayout& layout) : ChannelLayout() {
  if (av_channel_layout_copy(get(), &layout) < 0) tavmir::fatal("out of memory");
}

ChannelLayout::ChannelLayout(const ChannelLayout& other) : ChannelLayout(*other.get()) {}

ChannelLayout& ChannelLayout::operator=(const ChannelLayout& other) {
  // Uninitialising comes before copying, so assigning a layout to itself would wipe the source.
  if (this != &other) {
    av_channel_layout_uninit(get());
    if (av_channel_layout_copy(get(), other.get()) < 0) tavmir::fatal("out of memory");
  }
  return *this;
}

ChannelLayout::~ChannelLayout() { av_channel_layout_uninit(get()); }

const AVChannelLayout* ChannelLayout::get() const {
  // The object was created by placement new in raw bytes, so the pointer has to go through
  // std::launder before it may be used as a layout.
  return std::launder(reinterpret_cast<const AVChannelLayout*>(storage_));
}
AVChannelLayout* ChannelLayout::get() { return std::launder(reinterpret_cast<AVChannelLayout*>(storage_)); }

int ChannelLayout::channels() const { return get()->nb_channels; }

std::string ChannelLayout::description() const {
  // FFmpeg returns the size the whole text needs, even when it had to cut it. A result of 64
  // already counts as cut, because the terminating NUL may not be part of the count; the second
  // call then gets 65 bytes.
  std::string text(64, '\0');
  int needed = check(av_channel_layout_describe(get(), text.data(), text.size()));
  // A longer description was cut to fit: once more with room for all of it.
  if (static_cast<std::size_t>(needed) >= text.size()) {
    text.assign(static_cast<std::size_t>(needed) + 1, '\0');
    check(av_channel_layout_describe(get(), text.data(), text.size()));
  }
  // Strips the unused NUL padding: "stereo" leaves 6 characters of the 64. If nothing but NULs is
  // found, npos + 1 wraps to 0 and the text becomes empty.
  text.erase(text.find_last_not_of('\0') + 1);
  return text;
}

// -- codec contexts --------------------------------------------------------------------

CodecContext CodecContext::from_stream(const Stream& stream) {
  AVStream* st = stream.get();
  // Looked up before anything is allocated, so a stream without a decoder throws with nothing to
  // undo.
  const AVCodec* codec = find_decoder(st->codecpar->codec_id);
  AVCodecContext* raw = avcodec_alloc_context3(codec);
  if (raw == nullptr) tavmir::fatal("out of memory");
  // From here the wrapper owns the raw context, and a throw from the check below frees it.
  CodecContext context(raw);
  check(avcodec_parameters_to_context(raw, st->codecpar));
  // Time bases belong to the stream, not to its codec parameters, so the copy above does not bring
  // them. 1/90000 goes to both fields; an unset 0/0 becomes 0/1 here and leaves pkt_timebase at
  // its default.
  raw->time_base = st->time_base.num == 0 ? AVRational{0, 1} : st->time_base;
  if (st->time_base.num != 0) raw->pkt_timebase = st->time_base;
  // The guess weighs the container's rates against the codec's, which is why it needs the format
  // context as well as the stream. A zero numerator means the rate is unknown.
  const AVRational rate = av_guess_frame_rate(stream.context().get(), st, nullptr);
  raw->framerate = rate.num == 0 ? AVRational{0, 1} : rate;
  // Some streams declare a channel count without saying which channels they are. They get the
  // usual layout for that count, so 2 becomes stereo. The count is read first because uninit
  // zeroes it.
  if (raw->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int channels = raw->ch_layout.nb_channels;
    av_channel_layout_uninit(&raw->ch_layout);
    av_channel_layout_default(&raw->ch_layout, channels);
  }
  // One thread per core, as the command line does.
  raw->thread_count = 0;
  // The decoder refuses pictures that declare more pixels than this. Like the other settings here
  // it must be in place before the context is opened, and the context is returned unopened.
  raw->max_pixels = kMaxPicturePixels;
  return context;
}

// Allocates with the codec's own defaults, and remembers the codec for open(), which passes none.
// With a null codec those defaults are missing and open() has nothing to open.
CodecContext CodecContext::create(const AVCodec* codec) {
  AVCodecContext* raw = avcodec_alloc_context3(codec);
  if (raw == nullptr) tavmir::fatal("out of memory");
  return CodecContext(raw);
}

CodecContext::CodecContext(CodecContext&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
// Closes the codec held so far before taking over the other one; the source is left with null,
// which avcodec_free_context accepts.
CodecContext& CodecContext::operator=(CodecContext&& other) noexcept {
  if (this != &other) {
    avcodec_free_context(&context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}
CodecContext::~CodecContext() { avcodec_free_context(&context_); }

// Looks the decoder up again by the context's codec id. avcodec_open2 refuses a codec other than
// the one the context was allocated with; from_stream uses the same lookup, so the two agree.
void CodecContext::open_video_decoder() {
  check(avcodec_open2(context_, find_decoder(context_->codec_id), nullptr));
  // Tested after a successful open, so a context of another medium throws InvalidData with its
  // decoder already open; the destructor closes it.
  if (context_->codec_type != AVMEDIA_TYPE_VIDEO) fail(EffempegError::Kind::InvalidData);
}

void CodecContext::open_audio_decoder() {
  check(avcodec_open2(context_, find_decoder(context_->codec_id), nullptr));
  if (context_->codec_type != AVMEDIA_TYPE_AUDIO) fail(EffempegError::Kind::InvalidData);
}

// Settles the medium without opening anything; open() follows once the settings are made. A
// context allocated for a video codec passes unchanged, an undecided one is marked as video, and
// an audio one throws InvalidData.
void CodecContext::as_video_encoder() {
  if (context_->codec_type == AVMEDIA_TYPE_UNKNOWN || context_->codec_type == AVMEDIA_TYPE_NB) {
    context_->codec_type = AVMEDIA_TYPE_VIDEO;
  } else if (context_->codec_type != AVMEDIA_TYPE_VIDEO) {
    fail(EffempegError::Kind::InvalidData);
  }
}

// The audio counterpart of as_video_encoder, with the same three outcomes.
void CodecContext::as_audio_encoder() {
  if (context_->codec_type == AVMEDIA_TYPE_UNKNOWN || context_->codec_type == AVMEDIA_TYPE_NB) {
    context_->codec_type = AVMEDIA_TYPE_AUDIO;
  } else if (context_->codec_type != AVMEDIA_TYPE_AUDIO) {
    fail(EffempegError::Kind::InvalidData);
  }
}

// The number is cast unchecked, so it must be an AVSampleFormat value. An encoder reads it while
// opening, so set it before open().
void CodecContext::set_sample_format(int format) { context_->sample_fmt = static_cast<AVSampleFormat>(format); }

// The null codec stands for the one given to create(). Settings such as the sample format must be
// complete by now.
void CodecContext::open() { check(avcodec_open2(context_, nullptr, nullptr)); }

// Throws Again when the decoder's output is full. The packet was then not taken: call
// receive_frame and send the same packet again.
void CodecContext::send_packet(const Packet& packet) { check(avcodec_send_packet(context_, packet.get())); }
// A null packet starts draining: receive_frame then hands out the frames still held back and ends
// with Eof.
void CodecContext::send_eof() { check(avcodec_send_packet(context_, nullptr)); }
// Again (more input needed) and Eof (fully drained) are the ordinary ends of a receive loop, so
// callers tell them from real failures by kind(). FFmpeg drops what the frame held before filling
// it.
void CodecContext::receive_frame(Frame& frame) { check(avcodec_receive_frame(context_, frame.get())); }
// A null frame tells the encoder that no more input follows, so that it gives up its delayed
// packets.
void CodecContext::send_frame(const Frame* frame) {
  check(avcodec_send_frame(context_, frame == nullptr ? nullptr : frame->get()));
}
// Forgets all buffered data, as is needed after a seek. A decoder drained by send_eof accepts
// packets again after this.
void CodecContext::flush() { avcodec_flush_buffers(context_); }

// Returns null for an id without a decoder, unlike find_decoder above, which throws.
const AVCodec* decoder::find(int codec_id) { return avcodec_find_decoder(static_cast<AVCodecID>(codec_id)); }

const AVCodec* encoder::find(int codec_id) { return avcodec_find_encoder(static_cast<AVCodecID>(codec_id)); }
bool encoder::is_encoder(const AVCodec* codec) { return codec != nullptr && av_codec_is_encoder(codec) != 0; }

// -- resampler -------------------------------------------------------------------------

SwrContext::SwrContext(int in_format, const ChannelLayout& in_layout, int in_rate, int out_format,
                       const ChannelLayout& out_layout, int out_rate)
    : context_(nullptr), in_rate_(in_rate), out_format_(out_format), out_rate_(out_rate), out_layout_(out_layout) {
  // This call takes the output settings before the input ones, the reverse of the constructor's
  // own order. Swapping them would convert in the wrong direction.
  const int result =
      // FFmpeg 5.1 takes the layouts as writable; it only reads them.
      swr_alloc_set_opts2(&context_, const_cast<AVChannelLayout*>(out_layout.get()),
                          static_cast<AVSampleFormat>(out_format), out_rate, const_cast<AVChannelLayout*>(in_layout.get()),
                          static_cast<AVSampleFormat>(in_format), in_rate, 0, nullptr);
  // The destructor does not run when a constructor throws, so each failure path frees the context
  // itself. swr_free accepts null.
  if (result < 0 || context_ == nullptr) {
    swr_free(&context_);
    fail(EffempegError::Kind::InvalidData);
  }
  const int init = swr_init(context_);
  if (init < 0) {
    swr_free(&context_);
    throw EffempegError(init);
  }
}

// Takes the context but copies the settings, so the source keeps its rates and layout with a null
// context.
SwrContext::SwrContext(SwrContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), in_rate_(other.in_rate_), out_format_(other.out_format_),
      out_rate_(other.out_rate_), out_layout_(other.out_layout_) {}
SwrContext& SwrContext::operator=(SwrContext&& other) noexcept {
  if (this != &other) {
    swr_free(&context_);
    context_ = std::exchange(other.context_, nullptr);
    in_rate_ = other.in_rate_;
    out_format_ = other.out_format_;
    out_rate_ = other.out_rate_;
    out_layout_ = other.out_layout_;
  }
  return *this;
}
SwrContext::~SwrContext() { swr_free(&context_); }

// Converts one frame and reports what the resampler still holds, in seconds, milliseconds, input
// samples and output samples. With 480 samples left from 48000 to 44100 Hz that is 0, 10, 480 and
// 441; nullopt means nothing is left.
std::optional<SwrContext::Delay> SwrContext::run(const Frame& in, Frame& out) {
  AVFrame* o = out.get();
  o->sample_rate = out_rate_;
  // An empty frame gets room for as many samples as the input has; a frame with buffers is used as
  // it is. Going from 24000 to 48000 Hz, 1024 input samples make about 2048, so about half stays
  // inside the resampler and shows in the returned delay.
  if (o->data[0] == nullptr) {
    o->nb_samples = in->nb_samples;
    o->format = out_format_;
    av_channel_layout_uninit(&o->ch_layout);
    if (av_channel_layout_copy(&o->ch_layout, out_layout_.get()) < 0) tavmir::fatal("out of memory");
    check(av_frame_get_buffer(o, 0));
  }
  // FFmpeg sets the output's nb_samples to what it really wrote. An input frame whose rate, format
  // or layout differs from the context's throws InputChanged.
  check_zero(swr_convert_frame(context_, o, in.get()));
  // Asked in microseconds because coarse units hide a remainder: 480 samples at 48000 Hz are 10000
  // here but 0 in whole seconds.
  if (swr_get_delay(context_, 1000000) == 0) return std::nullopt;
  return Delay{swr_get_delay(context_, 1), swr_get_delay(context_, 1000), swr_get_delay(context_, in_rate_),
               swr_get_delay(context_, out_rate_)};
}

// A null input makes the resampler give out what it has buffered. Unlike run, this sets just the
// rate, so the frame must already carry the output format and layout.
void SwrContext::drain(Frame& out) {
  out.get()->sample_rate = out_rate_;
  check_zero(swr_convert_frame(context_, out.get(), nullptr));
}

// Spreads a correction of delta samples over the next distance output samples, which shifts timing
// without an audible jump.
void SwrContext::compensate(int delta, int distance) { check_zero(swr_set_compensation(context_, delta, distance)); }

// The samples still held, counted at the output rate, so a caller can size the frame for drain.
std::int64_t SwrContext::delay_out() const { return swr_get_delay(context_, out_rate_); }

// -- scaler ----------------------------------------------------------------------------

SwsContext::SwsContext(int src_format, int src_width, int src_height, int dst_format, int dst_width, int dst_height,
                       int flags)
    : context_(sws_getContext(src_width, src_height, static_cast<AVPixelFormat>(src_format), dst_width, dst_height,
                              static_cast<AVPixelFormat>(dst_format), flags, nullptr, nullptr, nullptr)),
      src_format_(src_format), src_width_(src_width), src_height_(src_height), dst_format_(dst_format),
      dst_width_(dst_width), dst_height_(dst_height) {
  // sws_getContext reports failure by null alone, without a code, so InvalidData stands for every
  // cause.
  if (context_ == nullptr) fail(EffempegError::Kind::InvalidData);
}

SwsContext::SwsContext(SwsContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), src_format_(other.src_format_),
      src_width_(other.src_width_), src_height_(other.src_height_), dst_format_(other.dst_format_),
      dst_width_(other.dst_width_), dst_height_(other.dst_height_) {}
SwsContext& SwsContext::operator=(SwsContext&& other) noexcept {
  if (this != &other) {
    // The old scaler is freed before the pointer is replaced; sws_freeContext accepts null, as a
    // moved-from object holds.
    sws_freeContext(context_);
    context_ = std::exchange(other.context_, nullptr);
    src_format_ = other.src_format_;
    src_width_ = other.src_width_;
    src_height_ = other.src_height_;
    dst_format_ = other.dst_format_;
    dst_width_ = other.dst_width_;
    dst_height_ = other.dst_height_;
  }
  return *this;
}
SwsContext::~SwsContext() { sws_freeContext(context_); }

void SwsContext::run(const Frame& in, Frame& out) {
  // sws_scale gets bare plane pointers and strides and cannot notice a different picture. A
  // smaller frame than the context was made for would be read past its end.
  if (in->format != src_format_ || in->width != src_width_ || in->height != src_height_) {
    fail(EffempegError::Kind::InputChanged);
  }
  AVFrame* o = out.get();
  // An empty frame is given buffers of the target size, with strides aligned to 32 bytes.
  if (o->data[0] == nullptr) {
    o->format = dst_format_;
    o->width = dst_width_;
    o->height = dst_height_;
    check(av_frame_get_buffer(o, 32));
  }
  // Matters for frames that came with buffers of their own: writing a larger picture into them
  // would overrun the planes.
  if (o->format != dst_format_ || o->width != dst_width_ || o->height != dst_height_) {
    fail(EffempegError::Kind::OutputChanged);
  }
  // The whole picture goes through as a single slice, from row 0 over all source rows.
  check(sws_scale(context_, in->data, in->linesize, 0, src_height_, o->data, o->linesize));
}

// Selects the YUV conversion table for a colour space. False means the scaler keeps its present
// table, either because the space is not listed or because libswscale declined.
bool SwsContext::set_yuv_matrix(int colorspace) {
  int swscale_space = 0;
  switch (colorspace) {
    case AVCOL_SPC_BT709: swscale_space = SWS_CS_ITU709; break;
    case AVCOL_SPC_FCC: swscale_space = SWS_CS_FCC; break;
    case AVCOL_SPC_SMPTE240M: swscale_space = SWS_CS_SMPTE240M; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: swscale_space = SWS_CS_BT2020; break;
    // BT.601 is the default, and libswscale's own table for it.
    default: return false;
  }
  // libswscale sets tables, ranges and picture adjustments in one call, so the present values are
  // read first and handed back; only the tables change.
  int* inv_table = nullptr;
  int* table = nullptr;
  int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(context_, &inv_table, &src_range, &table, &dst_range, &brightness, &contrast,
                               &saturation) < 0) {
    return false;
  }
  const int* coefficients = sws_getCoefficients(swscale_space);
  // The same table is given for source and destination, so it applies whichever side is YUV.
  return sws_setColorspaceDetails(context_, coefficients, src_range, coefficients, dst_range, brightness, contrast,
                                  saturation) >= 0;
}

// -- dictionaries ----------------------------------------------------------------------

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
  // Frees the present entries before taking the others; a self-move would otherwise lose them.
  if (this != &other) {
    av_dict_free(&dict_);
    dict_ = std::exchange(other.dict_, nullptr);
  }
  return *this;
}
Dictionary::~Dictionary() { av_dict_free(&dict_); }

// FFmpeg copies both strings. With no flags set, an existing key is replaced, and keys are
// compared without regard to case.
void Dictionary::set(const std::string& key, const std::string& value) {
  if (av_dict_set(&dict_, key.c_str(), value.c_str(), 0) < 0) tavmir::fatal("out of memory");
}

std::vector<std::pair<std::string, std::string>> Dictionary::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  const AVDictionaryEntry* entry = nullptr;
  // Each call resumes after the entry passed in, and null starts from the first. A null dictionary
  // gives no entries at all.
  while ((entry = av_dict_get(dict_, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    out.emplace_back(entry->key, entry->value);
  }
  return out;
}

// A dictionary that was never filled is a null pointer, which av_dict_count counts as 0.
bool Dictionary::empty() const { return av_dict_count(dict_) == 0; }

}  // namespace effempeg
