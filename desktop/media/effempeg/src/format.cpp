// Inputs and outputs over descriptors of our own: FFmpeg never opens a file by name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include "effempeg/effempeg.hpp"
#include "owner.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_base/utf8.hpp"

namespace effempeg {

namespace {

// The containers of media files that hold their media themselves, and the demuxers of single
// picture files (PNG, JPEG, WebP, TIFF, OpenEXR; GIF above). Left out on purpose: playlists
// and manifests (hls, dash), concat scripts, image sequences by file-name pattern (image2),
// devices and anything else that opens further files or URLs by name.
constexpr const char* kInputFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,wav,w64,avi,flv,mpegts,mpeg,mp3,aac,ac3,eac3,flac,ogg,asf,aiff,caf,"
    "amr,au,wv,ape,nut,dv,ivf,gif,png_pipe,jpeg_pipe,webp_pipe,tiff_pipe,exr_pipe";

constexpr int kIoBufferSize = 64 * 1024;

// The bytes an output's write callback is given: const from libavformat 61 on.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const std::uint8_t*;
#else
using WrittenBytes = std::uint8_t*;
#endif

// The read callback of an input. The end is reported as AVERROR_EOF, since FFmpeg does not take a
// 0 for it.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  const auto& owner = *static_cast<detail::FormatOwner*>(opaque);
  const int fd = owner.fd;
  // A given length ends the input there even if the file goes on. With length 1000 and position
  // 900, a request for 65536 bytes shrinks to 100, and at 1000 the answer is end of file. The
  // descriptor itself holds the position, which seek moves too.
  if (owner.length) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return AVERROR(errno);
    if (static_cast<std::uint64_t>(at) >= *owner.length) return AVERROR_EOF;
    size = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), *owner.length - at));
  }
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    // A signal interrupted the call before any byte was read; that is no failure, so try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

int write_packet(void* opaque, WrittenBytes buf, int size) {
  auto& owner = *static_cast<detail::FormatOwner*>(opaque);
  // A hidden output goes in pieces, its stop asked before each.
  if (owner.partial) {
    // The hidden output answers with a positive errno, or 0 when all bytes were taken.
    const int error = owner.partial->write(buf, static_cast<std::size_t>(size));
    return error != 0 ? AVERROR(error) : size;
  }
  const int fd = owner.fd;
  std::size_t done = 0;
  // One write may take fewer bytes than asked. FFmpeg expects the whole block to be gone on
  // success, so the loop goes on until it is.
  while (done < static_cast<std::size_t>(size)) {
    const ssize_t n = ::write(fd, buf + done, static_cast<std::size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    done += static_cast<std::size_t>(n);
  }
  return size;
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  const auto& owner = *static_cast<detail::FormatOwner*>(opaque);
  const int fd = owner.fd;
  // The force flag is a mere hint; it is cleared so that whence compares equal to the plain SEEK_
  // values.
  whence &= ~AVSEEK_FORCE;
  // A limited input measures its size and end from the limit, not from the file: with length 1000,
  // SEEK_END and -10 become an absolute seek to 990.
  if (owner.length && (whence & AVSEEK_SIZE || whence == SEEK_END)) {
    if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(*owner.length);
    offset += static_cast<std::int64_t>(*owner.length);
    whence = SEEK_SET;
  }
  // FFmpeg asks for the size through the same callback; this must answer without moving the
  // position.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(fd, offset, whence);
  return at < 0 ? AVERROR(errno) : at;
}

// Every nested open (another file, a URL, a playlist's entry) is refused.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// A second reader of a hidden output, over its own descriptor: the MP4 muxer reads back what
// it wrote to move the index before the media (fast start). Reads at its own position, so
// the writer's is untouched.
struct OwnReader {
  // Owned by the reader; close_own closes it.
  int fd = -1;
  // Offset of the next byte to read, counted from the start of the file and never below 0.
  std::int64_t at = 0;
};

int read_own(void* opaque, std::uint8_t* buf, int size) {
  auto& reader = *static_cast<OwnReader*>(opaque);
  for (;;) {
    // pread leaves the descriptor's own offset alone, so the position advances through reader.at
    // and by no more than was read.
    const ssize_t n = ::pread(reader.fd, buf, static_cast<std::size_t>(size), reader.at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    reader.at += n;
    return static_cast<int>(n);
  }
}

std::int64_t seek_own(void* opaque, std::int64_t offset, int whence) {
  auto& reader = *static_cast<OwnReader*>(opaque);
  whence &= ~AVSEEK_FORCE;
  struct stat st {};
  // Both requests need the current size; it is asked each time because the output may have grown.
  if ((whence & AVSEEK_SIZE) || whence == SEEK_END) {
    if (::fstat(reader.fd, &st) != 0) return AVERROR(errno);
    if (whence & AVSEEK_SIZE) return st.st_size;
  }
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = reader.at;
  else if (whence == SEEK_END) base = st.st_size;
  else if (whence != SEEK_SET) return AVERROR(EINVAL);
  // Refuses a target before the start of the file: from 100, an offset of -100 gives 0 and -101 is
  // an error. The position then stays as it was.
  if (offset < -base) return AVERROR(EINVAL);
  reader.at = base + offset;
  return reader.at;
}

// Undoes reopen_own, so it must get a context whose opaque is an OwnReader. The output's main I/O
// context is freed by ~FormatOwner instead.
int close_own(AVFormatContext*, AVIOContext* pb) {
  if (pb == nullptr) return 0;
  // Read out before the context is freed, since the pointer lives inside it.
  auto* reader = static_cast<OwnReader*>(pb->opaque);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  if (reader != nullptr) {
    ::close(reader->fd);
    delete reader;
  }
  return 0;
}

// The hidden file itself, for reading, under the name FFmpeg knows the output by; anything
// else is refused as above. The name is opened again, so it must still be our file.
int reopen_own(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary**) {
  // context->url is the text that format::output passed in, and the comparison is exact. Another
  // spelling of the same path is refused, and so is any access but plain reading.
  if (context->pb == nullptr || url == nullptr || context->url == nullptr || std::strcmp(url, context->url) != 0 ||
      flags != AVIO_FLAG_READ) {
    return AVERROR(EPERM);
  }
  // The cast relies on attach_io, which installs this callback together with an I/O context whose
  // opaque is the FormatOwner.
  const auto& owner = *static_cast<const detail::FormatOwner*>(context->pb->opaque);
  if (!owner.partial) return AVERROR(EPERM);
  const int fd = owner.partial->reopen(O_RDONLY);
  if (fd < 0) return AVERROR(errno);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) tavmir::fatal("out of memory");
  // The reader takes over the descriptor; both live until close_own.
  auto* reader = new OwnReader{fd, 0};
  *pb = avio_alloc_context(buffer, kIoBufferSize, 0, reader, read_own, nullptr, seek_own);
  if (*pb == nullptr) tavmir::fatal("out of memory");
  return 0;
}

// The callbacks keep the owner's address, so the owner must not move while the I/O context exists.
// Both format::input and format::output hold it in a shared_ptr for this.
void make_io(detail::FormatOwner& owner, bool write) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) tavmir::fatal("out of memory");
  // One direction per context: an input gets no write callback and an output no read callback,
  // while both can seek.
  owner.pb = avio_alloc_context(buffer, kIoBufferSize, write ? 1 : 0, &owner, write ? nullptr : read_packet,
                                write ? write_packet : nullptr, seek);
  if (owner.pb == nullptr) {
    av_free(buffer);
    tavmir::fatal("out of memory");
  }
}

// Needs make_io to have run, as it copies owner.pb. The custom I/O flag keeps FFmpeg from closing
// a context it did not open.
void attach_io(AVFormatContext* context, detail::FormatOwner& owner) {
  context->pb = owner.pb;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->io_open = refuse_open;
  // An output written in place keeps the refusing callback, because there is no hidden file to
  // open again.
  if (owner.kind == FormatContext::Kind::Output && owner.partial) {
    context->io_open = reopen_own;
    context->io_close2 = close_own;
  }
}

[[noreturn]] void throw_errno(int error) { throw EffempegError(AVERROR(error)); }

int open_output_file(const std::filesystem::path& path, int extra_flags) {
  // O_NOFOLLOW makes a symbolic link as the last part of the path fail with ELOOP. O_NONBLOCK
  // makes a FIFO without a reader fail with ENXIO instead of waiting for one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0644);
  if (fd < 0) {
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (error == ELOOP) throw tavmir::Error("Output file is a symbolic link");
    // A folder, or a FIFO or device without a reader.
    if (error == EISDIR || error == ENXIO) throw tavmir::Error("Output file is not a regular file");
    throw_errno(error);
  }
  struct stat st {};
  // Catches what open accepts all the same, such as a FIFO with a reader or a device.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw tavmir::Error("Output file is not a regular file");
  }
  return fd;
}

}  // namespace

namespace detail {

// Works backwards: the format context goes first because it refers to the I/O context, and the
// descriptor last because the I/O context's callbacks use it.
FormatOwner::~FormatOwner() {
  if (context != nullptr) {
    if (kind == FormatContext::Kind::Input) {
      avformat_close_input(&context);
    } else {
      avformat_free_context(context);
    }
  }
  if (pb != nullptr) {
    // FFmpeg may have replaced the buffer given to it, so the current one is freed, and
    // separately, since avio_context_free leaves it alone.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
  }
  // A hidden output that was not finished goes with its descriptor.
  if (partial) {
    // Here fd was borrowed from the partial file, so closing it as well would close it twice.
    partial.reset();
  } else if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace detail

std::string Rational::text() const { return fmt::format("{}/{}", num, den); }

std::string path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The system calls and FFmpeg take C strings, which stop at the first NUL: "a\0b" would open
  // "a".
  if (text.find('\0') != std::string::npos) throw tavmir::Error("Path holds a NUL character");
  if (!tavmir::utf8::is_valid(text)) {
    throw tavmir::Error::format("Path is not valid UTF-8: {}", tavmir::utf8::debug_quoted(text));
  }
  return text;
}

// Opens the file, identifies the container, and just then lets a demuxer read it. The owner exists
// from the start, so each throw on the way releases what was acquired.
FormatContext format::input(const std::filesystem::path& path, std::optional<std::uint64_t> length) {
  const std::string text = path_text(path);
  auto owner = std::make_shared<detail::FormatOwner>(FormatContext::Kind::Input);
  owner->length = length;
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
  // the controlling one. The type is then checked on the open descriptor, so what was checked is
  // what is read.
  owner->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (owner->fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) throw tavmir::Error("Input file does not exist");
    throw_errno(error);
  }
  struct stat st {};
  if (::fstat(owner->fd, &st) != 0) throw_errno(errno);
  if (!S_ISREG(st.st_mode)) throw tavmir::Error("Input file is not a regular file");
  make_io(*owner, false);

  const AVInputFormat* input_format = nullptr;
  // Probes the content through our own callbacks and restores the reading position for the real
  // open. The file name serves as a hint.
  check(av_probe_input_buffer2(owner->pb, &input_format, text.c_str(), nullptr, 0, 0));
  // A demuxer's name can itself be a list, such as "mov,mp4,m4a,3gp,3g2,mj2"; one shared name is
  // enough. The test comes before avformat_open_input, so a demuxer that is not listed never
  // parses the file.
  if (av_match_list(input_format->name, kInputFormats, ',') <= 0) {
    throw tavmir::Error::format("Unsupported input format: {}", input_format->name);
  }

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) tavmir::fatal("out of memory");
  attach_io(context, *owner);
  // The context frees this string, so it gets its own copy. libavformat checks the format it opens
  // against it.
  context->format_whitelist = av_strdup(kInputFormats);
  // On failure FFmpeg frees the context (not our I/O context).
  check(avformat_open_input(&context, text.c_str(), input_format, nullptr));
  // Stored after the open has succeeded; stored earlier, a failure would leave the owner with a
  // freed pointer.
  owner->context = context;
  // Finding the stream information decodes a picture or two of each stream at full size,
  // whatever size a picture file's header declares.
  std::vector<AVDictionary*> options(context->nb_streams, nullptr);
  for (AVDictionary*& stream_options : options) av_dict_set_int(&stream_options, "max_pixels", kMaxPicturePixels, 0);
  // The array needs one slot for each stream known at this point, which is why it is sized after
  // opening.
  const int found = avformat_find_stream_info(context, options.empty() ? nullptr : options.data());
  for (AVDictionary*& stream_options : options) av_dict_free(&stream_options);
  // The result is checked after the dictionaries are freed, since a throw would leak them.
  check(found);
  return FormatContext(std::move(owner));
}

FormatContext format::output(const std::filesystem::path& path, Placement placement, std::function<bool()> stopped) {
  const std::string text = path_text(path);
  AVFormatContext* context = nullptr;
  // Picks the muxer from the file name's extension and opens no file; an unknown extension throws.
  check(avformat_alloc_output_context2(&context, nullptr, nullptr, text.c_str()));
  auto owner = std::make_shared<detail::FormatOwner>(FormatContext::Kind::Output);
  owner->context = context;
  // A muxer without a file of its own opens files by name (image sequences, playlists).
  if (context->oformat->flags & AVFMT_NOFILE) {
    throw tavmir::Error::format("Unsupported output format: {}", context->oformat->name);
  }

  // In place, an existing file is emptied at once and each packet is pushed out as it is written.
  // Otherwise the bytes go to a partial file, which finish() commits.
  if (placement == Placement::InPlace) {
    owner->fd = open_output_file(path, O_TRUNC);
    context->flush_packets = 1;
  } else {
    try {
      owner->partial.emplace(tavmir::PartialFile::create(path, std::move(stopped)));
    } catch (const std::system_error& e) {
      throw_errno(e.code().value());
    }
    owner->fd = owner->partial->fd();
  }
  make_io(*owner, true);
  attach_io(context, *owner);
  return FormatContext(std::move(owner));
}

std::size_t format::remove_abandoned_outputs(const std::filesystem::path& folder) {
  return tavmir::remove_abandoned_partials(folder);
}

FormatContext::Kind FormatContext::kind() const { return owner_->kind; }
AVFormatContext* FormatContext::get() const { return owner_->context; }

unsigned FormatContext::stream_count() const { return owner_->context->nb_streams; }

// An index past the last stream gives nullopt rather than an error.
std::optional<Stream> FormatContext::stream(unsigned index) const {
  if (index >= owner_->context->nb_streams) return std::nullopt;
  return Stream(*this, static_cast<int>(index));
}

std::optional<Stream> FormatContext::best_stream(int media_type) const {
  const AVCodec* decoder = nullptr;
  // The two -1 values ask for no particular stream and no related one. Passing a decoder slot
  // restricts the search to streams that can be decoded.
  const int index = av_find_best_stream(owner_->context, static_cast<AVMediaType>(media_type), -1, -1, &decoder, 0);
  if (index < 0 || decoder == nullptr) return std::nullopt;
  return Stream(*this, index);
}

// In microseconds, FFmpeg's common time base: 2500000 is 2.5 seconds. nullopt when the container
// does not tell.
std::optional<std::int64_t> FormatContext::duration() const {
  if (owner_->context->duration == AV_NOPTS_VALUE) return std::nullopt;
  return owner_->context->duration;
}

Stream FormatContext::add_stream() {
  AVStream* stream = avformat_new_stream(owner_->context, nullptr);
  if (stream == nullptr) throw EffempegError::of(EffempegError::Kind::Unknown);
  // New streams go to the end: with two present, the count is now 3 and the new index 2.
  return Stream(*this, static_cast<int>(owner_->context->nb_streams) - 1);
}

void FormatContext::write_header() { check(avformat_write_header(owner_->context, nullptr)); }

// FFmpeg removes the options it used and leaves the rest, so a dictionary that comes back
// non-empty names options nobody recognised.
Dictionary FormatContext::write_header_with(Dictionary options) {
  check(avformat_write_header(owner_->context, options.slot()));
  return options;
}

void FormatContext::write_trailer() { check(av_write_trailer(owner_->context)); }

// FFmpeg takes over the packet's data and leaves the packet blank, so it cannot be written a
// second time.
void FormatContext::write_interleaved(Packet& packet) {
  check(av_interleaved_write_frame(owner_->context, packet.get()));
}

void FormatContext::flush_packets() {
  detail::FormatOwner& o = *owner_;
  // Data moves in stages, and the order matters: first the interleaving queue goes to the muxer,
  // then the muxer's own buffer to the I/O buffer, then that to the descriptor.
  check(av_interleaved_write_frame(o.context, nullptr));
  // A null packet asks a muxer that buffers (a fragmented MP4) to write what it holds.
  if ((o.context->oformat->flags & AVFMT_ALLOW_FLUSH) != 0) check(av_write_frame(o.context, nullptr));
  if (o.pb == nullptr) return;
  avio_flush(o.pb);
  // avio_flush returns nothing; a failed write shows in this field alone.
  if (o.pb->error < 0) throw EffempegError(o.pb->error);
}

// Call it after write_trailer, since the trailer is part of what is flushed here. It does nothing
// for an input.
void FormatContext::finish() {
  detail::FormatOwner& o = *owner_;
  if (o.kind != Kind::Output || o.pb == nullptr) return;
  avio_flush(o.pb);
  if (o.pb->error < 0) throw EffempegError(o.pb->error);
  // An output in place has nothing to commit, and a second call finds the work done. Coming after
  // the error test, it keeps an output with a failed write from being committed.
  if (!o.partial || o.partial->committed()) return;
  try {
    o.partial->commit();
  } catch (const std::system_error& e) {
    throw_errno(e.code().value());
  }
}

AVStream* Stream::get() const { return context_.get()->streams[index_]; }

Parameters Stream::parameters() const {
  // Points at the stream's own parameters while sharing ownership of the whole format. Nothing is
  // copied, and the pointer stays valid after the FormatContext is gone.
  return Parameters(std::shared_ptr<AVCodecParameters>(context_.owner_, get()->codecpar));
}

Rational Stream::time_base() const { return {get()->time_base.num, get()->time_base.den}; }

// A muxer may choose another time base while writing the header, so read time_base() again after
// that before scaling timestamps.
void Stream::set_time_base(Rational time_base) { get()->time_base = AVRational{time_base.num, time_base.den}; }

Packet::Packet() : packet_(av_packet_alloc()) {
  if (packet_ == nullptr) tavmir::fatal("out of memory");
}
Packet::Packet(Packet&& other) noexcept : packet_(std::exchange(other.packet_, nullptr)) {}
Packet& Packet::operator=(Packet&& other) noexcept {
  if (this != &other) {
    av_packet_free(&packet_);
    packet_ = std::exchange(other.packet_, nullptr);
  }
  return *this;
}
Packet::~Packet() { av_packet_free(&packet_); }

// Gives the next packet of whichever stream comes next; stream_index() tells which. The end of the
// input is nullopt, and other failures throw.
std::optional<Packet> Packet::read(const FormatContext& input) {
  Packet packet;
  const int result = av_read_frame(input.get(), packet.packet_);
  if (result == AVERROR_EOF) return std::nullopt;
  check(result);
  return packet;
}

Packet Packet::from_data(std::span<const std::uint8_t> data) {
  // Packet sizes are ints, and av_new_packet appends padding to the data. The limit leaves room
  // for it, so the sum cannot overflow.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE)) {
    throw EffempegError(AVERROR(EINVAL));
  }
  Packet packet;
  check(av_new_packet(packet.packet_, static_cast<int>(data.size())));
  // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!data.empty()) std::memcpy(packet.packet_->data, data.data(), data.size());
  return packet;
}

int Packet::stream_index() const { return packet_->stream_index; }

}  // namespace effempeg
