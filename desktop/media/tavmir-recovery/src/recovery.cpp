#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <fmt/format.h>

#include "clock.hpp"
#include "effempeg/effempeg.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_decode/stream_checks.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_recovery/recovery.hpp"

namespace tavmir_recovery {

namespace {

constexpr const char* kTarget = "tavmir_recovery";

enum class Kind { Video, Audio };

Kind kind_of(const std::filesystem::path& input) {
  const std::string extension = input.extension().string();
  if (extension == ".mp4" || extension == ".mov") return Kind::Video;
  if (extension == ".wav") return Kind::Audio;
  throw tavmir::Error("Unsupported file type");
}

std::uint64_t big_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Where the last whole top-level box of an MP4 or MOV file ends, when a box after it was cut
// short; none when every box is whole.
std::optional<std::uint64_t> whole_boxes_end(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t at = 0;
  while (at < size) {
    unsigned char head[16];
    const ssize_t n = ::pread(fd, head, sizeof head, static_cast<off_t>(at));
    if (n < 8) return at;
    std::uint64_t box = big_endian(head, 4);
    std::uint64_t header = 8;
    if (box == 1) {
      if (n < 16) return at;
      box = big_endian(head + 8, 8);
      header = 16;
    } else if (box == 0) {
      return std::nullopt;  // the last box, up to the end of the file
    }
    if (box < header) return std::nullopt;  // not boxes: leave it to FFmpeg
    if (box > size - at) return at;
    at += box;
  }
  return std::nullopt;
}

// A writer killed while writing a fragment's header leaves a box that FFmpeg refuses the
// whole file for; the fragments before it are read as if the file ended there.
effempeg::FormatContext open_recording(const std::filesystem::path& path, Kind kind) {
  try {
    return effempeg::format::input(path);
  } catch (const effempeg::EffempegError& e) {
    if (kind != Kind::Video) throw;
    const auto end = whole_boxes_end(path);
    if (!end || *end == 0) throw;
    tavmir_log::warn(kTarget, "Reading the recording up to its last whole box, at byte {}: {}", *end, e.what());
    return effempeg::format::input(path, *end);
  }
}

// Ticks of a time base in seconds, numerator included.
double seconds(std::int64_t ticks, AVRational time_base) {
  return static_cast<double>(ticks) * time_base.num / time_base.den;
}

double remux_stream(Kind kind, effempeg::FormatContext& input, effempeg::FormatContext& output,
                    RecoverMediaArgs& args, const detail::Now& now) {
  if (input.stream_count() != 1) throw tavmir::Error::format("Expected a single stream, found {}", input.stream_count());
  const auto stream = input.best_stream(kind == Kind::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO);
  if (!stream) throw tavmir::Error(kind == Kind::Video ? "No video stream found" : "No audio stream found");
  const AVStream* in = stream->get();
  const AVRational in_time_base = in->time_base;
  if (in_time_base.num == 0) throw tavmir::Error("No timebase found for input stream");
  const double duration = in->duration == AV_NOPTS_VALUE ? 0.0 : seconds(in->duration, in_time_base);

  effempeg::Stream out_stream = output.add_stream();
  effempeg::check(avcodec_parameters_copy(out_stream.get()->codecpar, in->codecpar));
  out_stream.set_time_base({in_time_base.num, in_time_base.den});
  output.write_header();
  AVRational out_time_base = out_stream.get()->time_base;
  if (kind == Kind::Video && out_time_base.num == 0) throw tavmir::Error("No timebase found for output stream");

  std::int64_t last_pts = 0;
  std::uint32_t copied = 0;
  // Where the copied stream ends, as its packets say (in input ticks, from 0 as the file
  // counts): the repaired file's length. A packet that tells no duration leaves it unknown.
  std::int64_t end = 0;
  bool end_known = true;
  auto last_report = now();
  for (;;) {
    std::optional<effempeg::Packet> packet;
    try {
      packet = effempeg::Packet::read(input);
    } catch (const std::exception& e) {
      if (copied == 0) throw tavmir::Error::format("Error reading packet: {}", tavmir::describe(e));
      // A crash typically cuts the last fragment short: keep everything before it.
      tavmir_log::warn(kTarget, "Stopping at unreadable packet: {}", tavmir::describe(e));
      break;
    }
    if (!packet) break;
    AVPacket* p = packet->get();
    if (p->stream_index != stream->index()) continue;
    bool last = false;
    if (p->flags & AV_PKT_FLAG_CORRUPT) {
      // A recording's WAV header holds no sizes until it is finished, so its reader asks for
      // whole blocks and flags the short one that the cut leaves; its whole sample frames
      // are still sound. Anything else flagged ends the copy before it.
      const int frame = in->codecpar->block_align;
      if (kind != Kind::Audio || frame <= 0 || p->size < frame) break;
      p->size -= p->size % frame;
      p->flags &= ~AV_PKT_FLAG_CORRUPT;
      last = true;
    }
    if (p->pts == AV_NOPTS_VALUE) throw tavmir::Error("No pts found");
    last_pts = p->pts;
    // Sound lasts as many frames as it holds (the cut block's too).
    std::int64_t lasts = p->duration;
    const int block = in->codecpar->block_align;
    if (kind == Kind::Audio && block > 0 && in->codecpar->sample_rate > 0) {
      lasts = av_rescale_q(p->size / block, AVRational{1, in->codecpar->sample_rate}, in_time_base);
    }
    if (lasts > 0) {
      end = std::max(end, p->pts + lasts);
    } else {
      end_known = false;
    }

    const auto at = now();
    if (at - last_report > std::chrono::milliseconds(500)) {
      if (args.progress) {
        const double fraction = duration == 0.0 ? 0.0 : seconds(p->pts, in_time_base) / duration;
        try {
          args.progress->send(static_cast<float>(fraction));
        } catch (const std::exception&) {
          // Nobody listens: the copy goes on regardless.
        }
      }
      last_report = at;
    }

    // Video containers may change the time base while writing the header; sound is
    // written as read.
    if (kind == Kind::Video) av_packet_rescale_ts(p, in_time_base, out_time_base);
    if (p->size == 0) throw effempeg::EffempegError::of(effempeg::EffempegError::Kind::InvalidData);
    output.write_interleaved(*packet);
    ++copied;
    if (last) break;
  }
  // A recording cut before its first fragment or block holds nothing to play: the media
  // would be ready with no length.
  if (copied == 0) throw tavmir::Error("No packets to recover");
  // A file the decoder refuses to open is no repaired recording either.
  const AVCodecParameters* parameters = in->codecpar;
  if (kind == Kind::Video) {
    tavmir_decode::check_picture_stream(parameters->format, parameters->width, parameters->height);
  } else {
    tavmir_decode::check_sample_rate(parameters->sample_rate);
  }
  output.write_trailer();
  output.finish();
  if (end_known) return seconds(end, in_time_base);
  // Without durations: the last packet's time and the mean spacing since 0.
  const double t = seconds(last_pts, in_time_base);
  return t + t / copied;
}

}  // namespace

double detail::recover_media(RecoverMediaArgs args, const Now& now) {
  const Kind kind = kind_of(args.input_path);
  effempeg::path_text(args.output_path);
  effempeg::FormatContext input = open_recording(args.input_path, kind);
  // A stale copy of an earlier attempt goes first; the new one appears only when finished.
  if (::unlink(args.output_path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    throw tavmir::Error::format("Failed to remove {}: {}", args.output_path.string(), std::strerror(errno));
  }
  effempeg::FormatContext output = effempeg::format::output(args.output_path, effempeg::format::Placement::Replace);
  return remux_stream(kind, input, output, args, now);
}

double recover_media(RecoverMediaArgs args) {
  return detail::recover_media(std::move(args), [] { return std::chrono::steady_clock::now(); });
}

double recover_media_in_place(const std::filesystem::path& path, std::optional<tavmir_async::ProgressSender> progress) {
  if (path.empty() || !path.has_relative_path()) throw tavmir::Error("Failed to get input file directory");
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") throw tavmir::Error("Failed to get input file name");
  const std::filesystem::path recovery = path.parent_path() / ("recovery-" + name.string());
  const double duration = recover_media(RecoverMediaArgs{path, recovery, std::move(progress)});
  // On the drive before the repair is told done: a pulled drive keeps the repaired file.
  try {
    tavmir::rename_synced(recovery, path);
  } catch (const std::system_error& e) {
    const int error = e.code().value();
    throw tavmir::Error::context_over(std::current_exception(),
                                      fmt::format("{} (os error {})", std::strerror(error), error));
  }
  return duration;
}

}  // namespace tavmir_recovery
