/*
 * Makes and measures media files for tests. Some functions run ffmpeg, ffprobe or
 * gst-discoverer-1.0 and turn their output into values or exceptions; others read the bytes
 * themselves. The MP4 functions load the whole file and split it into boxes, going down a level by
 * splitting a box's body again. The last two let ffmpeg make a good file and then cut or patch it
 * into an unusual one.
 */
#include "tavmir_test_support/media.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = run(argv);
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

// Unlike ffmpeg(), this doesn't throw when decoding fails. An empty result means no errors; the
// exit status is added so that a failure without any message still gives a non-empty text.
std::string ffmpeg_decode_errors(const std::filesystem::path& path) {
  const ProcessResult result = run({"ffmpeg", "-v", "error", "-nostdin", "-i", path.string(), "-f", "null", "-"});
  if (result.exit_code != 0) return result.err + "(exit status " + std::to_string(result.exit_code) + ")";
  return result.err;
}

std::string ffprobe(const std::filesystem::path& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path.string());
  const ProcessResult result = run(argv);
  if (result.exit_code != 0) throw std::runtime_error("ffprobe failed: " + result.err);
  return result.out;
}

// Named rather than anonymous: the unity build puts this source beside others.
namespace media_bytes {

// Reads count bytes, at most 8 for the result to hold them: 00 00 01 02 gives 258. at() throws
// std::out_of_range past the end, so a truncated file can't cause a read outside the string.
std::uint64_t big_endian_n(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// Offsets count from the start of the file, not of the parent. body is the first byte after the
// header and end is one past the last.
struct Box {
  std::string type;
  std::size_t body = 0;
  std::size_t end = 0;
};

// Lists the boxes side by side in [from, to) without entering them. A box of size 24 at 100 gets
// body 108 and end 124, and the next one is read at 124. Fewer than 8 bytes left over are ignored.
std::vector<Box> boxes(const std::string& bytes, std::size_t from, std::size_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    std::uint64_t size = big_endian_n(bytes, from, 4);
    std::size_t header = 8;
    // Size 1 means that the real size follows the type as 64 bits, which makes the header 16 bytes
    // long.
    if (size == 1) size = big_endian_n(bytes, from + 8, 8), header = 16;
    // Size 0 means that the box runs to the end of its surroundings.
    if (size == 0) size = to - from;
    // The lower bound also keeps the loop moving forward; the upper one is written as a
    // subtraction so that a huge size can't overflow.
    if (size < header || size > to - from) throw std::runtime_error("a box does not fit");
    out.push_back(Box{bytes.substr(from + 4, 4), from + header, from + static_cast<std::size_t>(size)});
    from += static_cast<std::size_t>(size);
  }
  return out;
}

Box child(const std::vector<Box>& list, std::string_view type) {
  for (const Box& box : list) {
    if (box.type == type) return box;
  }
  throw std::runtime_error("no " + std::string(type) + " box");
}

// mvhd and mdhd: {time scale, duration}; tkhd: {0, duration}.
std::pair<std::uint64_t, std::uint64_t> header_fields(const std::string& bytes, const Box& box, bool track) {
  // Version 1 stores times and durations in 64 bits, version 0 in 32. Past version and flags (4
  // bytes) and two times, a version 0 mvhd has its time scale at body + 12 and its duration at
  // body + 16; tkhd has its duration at body + 20.
  const bool wide = bytes.at(box.body) == 1;
  std::size_t at = box.body + 4 + (wide ? 16 : 8);
  std::uint64_t timescale = 0;
  if (track) {
    at += 8;  // track ID, reserved
  } else {
    timescale = big_endian_n(bytes, at, 4);
    at += 4;
  }
  return {timescale, big_endian_n(bytes, at, wide ? 8 : 4)};
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// Overwrites four bytes in place, highest first: 640 becomes 00 00 02 80.
void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(value >> (24 - 8 * i));
}

// The checksum of PNG chunks (the CRC-32 of zlib).
std::uint32_t crc32(const std::string& bytes, std::size_t from, std::size_t to) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = from; i < to; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace media_bytes

// Prints the bare number without key or section. If ffprobe knows no duration, its text isn't a
// number and std::stod throws.
double ffprobe_duration(const std::filesystem::path& path) {
  const ProcessResult result = run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path.string()});
  if (result.exit_code != 0) throw std::runtime_error("ffprobe failed: " + result.err);
  return std::stod(result.out);
}

// Searches PATH as a shell would, but skips empty entries. An empty result means that the tool was
// found.
std::string gstreamer_missing() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/gst-discoverer-1.0").c_str(), X_OK) == 0) return "";
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "GStreamer's gst-discoverer-1.0 is not installed (Debian: gstreamer1.0-plugins-base-apps)";
}

// Only a missing tool gives nullopt, so that a caller can tell it from a file that GStreamer can't
// read, which throws.
std::optional<double> gstreamer_duration(const std::filesystem::path& path) {
  if (!gstreamer_missing().empty()) return std::nullopt;
  const ProcessResult result = run({"gst-discoverer-1.0", path.string()});
  if (result.exit_code != 0) throw std::runtime_error("gst-discoverer-1.0 failed: " + result.out + result.err);
  // "Duration: 0:00:09.033000000"
  const auto at = result.out.find("Duration: ");
  if (at == std::string::npos) throw std::runtime_error("gst-discoverer-1.0 told no duration: " + result.out);
  unsigned hours = 0, minutes = 0;
  double seconds = 0;
  if (std::sscanf(result.out.c_str() + at, "Duration: %u:%u:%lf", &hours, &minutes, &seconds) != 3) {
    throw std::runtime_error("gst-discoverer-1.0's duration unread: " + result.out);
  }
  // "0:01:09.5" gives 0 + 60 + 9.5 = 69.5.
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

HeaderLengths mp4_header_lengths(const std::filesystem::path& path) {
  using namespace media_bytes;
  const std::string bytes = read_file(path);
  const Box moov = child(boxes(bytes, 0, bytes.size()), "moov");
  const auto parts = boxes(bytes, moov.body, moov.end);
  const auto [movie_scale, movie] = header_fields(bytes, child(parts, "mvhd"), false);
  if (movie_scale == 0) throw std::runtime_error("mvhd without a time scale");
  HeaderLengths lengths;
  lengths.movie = static_cast<double>(movie) / static_cast<double>(movie_scale);
  for (const Box& trak : parts) {
    if (trak.type != "trak") continue;
    const auto track_parts = boxes(bytes, trak.body, trak.end);
    // A track header counts in the movie's time scale, while mdhd below brings its own. With a
    // movie scale of 1000, a tkhd duration of 9033 is 9.033 s.
    lengths.tracks.push_back(static_cast<double>(header_fields(bytes, child(track_parts, "tkhd"), true).second) /
                             static_cast<double>(movie_scale));
    const Box mdia = child(track_parts, "mdia");
    const auto [scale, media] = header_fields(bytes, child(boxes(bytes, mdia.body, mdia.end), "mdhd"), false);
    if (scale == 0) throw std::runtime_error("mdhd without a time scale");
    lengths.media.push_back(static_cast<double>(media) / static_cast<double>(scale));
  }
  return lengths;
}

std::vector<Mp4Box> mp4_top_boxes(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  std::vector<Mp4Box> out;
  for (const media_bytes::Box& box : media_bytes::boxes(bytes, 0, bytes.size())) {
    // Box keeps no start offset, so it is taken from the end of the box before, which works
    // because top boxes follow each other without gaps. If the first ends at 32, the second has
    // offset 32.
    const std::uint64_t offset = out.empty() ? 0 : out.back().offset + out.back().size;
    out.push_back(Mp4Box{box.type, offset, box.end - offset});
  }
  return out;
}

// With these flags ffmpeg writes a moov without samples first and the frames in moof fragments
// after it. Keeping only the bytes before the first moof leaves a file with complete headers and
// no frames, as if recording had stopped early.
void make_recording_cut_before_first_fragment(const std::filesystem::path& path, int width, int height) {
  const std::filesystem::path whole = path.string() + ".whole.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
          "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4",
          whole.string()});
  const std::string bytes = read_file(whole);
  const auto boxes = mp4_top_boxes(whole);
  std::filesystem::remove(whole);
  for (const Mp4Box& box : boxes) {
    if (box.type == "moof") {
      write_file(path, bytes.substr(0, box.offset));
      return;
    }
  }
  throw std::runtime_error("no fragment in the recording made by ffmpeg");
}

// The picture data stays that of a 64x48 image; only the declared size changes, so a file of a few
// bytes can claim huge dimensions.
void make_png_declaring(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-f", "image2", "-c:v", "png", path.string()});
  std::string bytes = read_file(path);
  // The signature (8 bytes), then IHDR: its length, its type, width and height, 5 bytes more
  // and the checksum over type and data.
  if (bytes.size() < 33 || bytes.compare(12, 4, "IHDR") != 0) throw std::runtime_error("not a PNG from ffmpeg");
  media_bytes::put_big_endian(bytes, 16, width);
  media_bytes::put_big_endian(bytes, 20, height);
  // Must come after both writes above, since it covers them: type at 12, 13 bytes of data from 16
  // to 28, checksum at 29. With a stale checksum, decoders could reject the file before looking at
  // its size.
  media_bytes::put_big_endian(bytes, 29, media_bytes::crc32(bytes, 12, 29));
  write_file(path, bytes);
}

}  // namespace tavmir_test_support
