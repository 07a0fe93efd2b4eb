#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "clock.hpp"
#include "effempeg/effempeg.hpp"
#include "tavmir_base/error.hpp"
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
    if (p->flags & AV_PKT_FLAG_CORRUPT) break;
    if (p->pts == AV_NOPTS_VALUE) throw tavmir::Error("No pts found");
    last_pts = p->pts;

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
  }
  output.write_trailer();
  output.finish();
  if (copied == 0) return 0.0;
  const double t = seconds(last_pts, in_time_base);
  return t + t / copied;
}

}  // namespace

double detail::recover_media(RecoverMediaArgs args, const Now& now) {
  effempeg::path_text(args.output_path);
  effempeg::FormatContext input = effempeg::format::input(args.input_path);
  const Kind kind = kind_of(args.input_path);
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
  if (::rename(recovery.c_str(), path.c_str()) != 0) {
    const int error = errno;
    throw tavmir::Error::format("{} (os error {})", std::strerror(error), error);
  }
  return duration;
}

}  // namespace tavmir_recovery
