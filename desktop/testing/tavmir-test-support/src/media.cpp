#include "tavmir_test_support/media.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = run(argv);
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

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

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(value >> (24 - 8 * i));
}

// The checksum of PNG chunks (the CRC-32 of zlib).
std::uint32_t crc32(const std::string& bytes, std::size_t from, std::size_t to) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = from; i < to; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace media_bytes

void make_recording_cut_before_first_fragment(const std::filesystem::path& path, int width, int height) {
  const std::filesystem::path whole = path.string() + ".whole.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
          "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4",
          whole.string()});
  const std::string bytes = read_file(whole);
  std::filesystem::remove(whole);
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    if (bytes.compare(at + 4, 4, "moof") == 0) {
      write_file(path, bytes.substr(0, at));
      return;
    }
    const std::uint32_t size = media_bytes::big_endian(bytes, at);
    if (size < 8) break;
    at += size;
  }
  throw std::runtime_error("no fragment in the recording made by ffmpeg");
}

void make_png_declaring(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-f", "image2", "-c:v", "png", path.string()});
  std::string bytes = read_file(path);
  // The signature (8 bytes), then IHDR: its length, its type, width and height, 5 bytes more
  // and the checksum over type and data.
  if (bytes.size() < 33 || bytes.compare(12, 4, "IHDR") != 0) throw std::runtime_error("not a PNG from ffmpeg");
  media_bytes::put_big_endian(bytes, 16, width);
  media_bytes::put_big_endian(bytes, 20, height);
  media_bytes::put_big_endian(bytes, 29, media_bytes::crc32(bytes, 12, 29));
  write_file(path, bytes);
}

}  // namespace tavmir_test_support
