#pragma once

// Media made at run time with the ffmpeg command and read back with ffprobe: the media
// tests keep no binary fixtures.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavmir_test_support {

// Runs `ffmpeg -v error -y -nostdin <args>`; throws std::runtime_error with its error
// output when it fails.
void ffmpeg(const std::vector<std::string>& args);

// What `ffmpeg -v error -i <path> -f null -` says of a file it decodes whole: empty for a
// clean file, else its error output (and its exit status when it failed).
std::string ffmpeg_decode_errors(const std::filesystem::path& path);

// The JSON that `ffprobe -v error -of json <args> <path>` prints.
std::string ffprobe(const std::filesystem::path& path, const std::vector<std::string>& args);

// The lengths a file tells the programs users play it with, in seconds: ffprobe's
// (`format=duration`), and GStreamer's (`gst-discoverer-1.0`), none where GStreamer's tools
// are not installed. Both throw std::runtime_error when the program refuses the file.
double ffprobe_duration(const std::filesystem::path& path);
std::optional<double> gstreamer_duration(const std::filesystem::path& path);
// Why a test of GStreamer's view is skipped: empty where `gst-discoverer-1.0` is on PATH.
std::string gstreamer_missing();

// The lengths in an MP4 file's header, read from its boxes: the movie's (`mvhd`) and, per
// track in file order, its track header's (`tkhd`, in the movie's time scale) and its
// media's (`mdhd`), all in seconds. Throws std::runtime_error for a file without `moov`.
struct HeaderLengths {
  double movie = 0;
  std::vector<double> tracks;
  std::vector<double> media;
};
HeaderLengths mp4_header_lengths(const std::filesystem::path& path);

// The top-level boxes of an MP4 or MOV file, in file order: each one's type, where it starts
// and its whole size. Throws std::runtime_error for a box that does not fit in the file.
struct Mp4Box {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
std::vector<Mp4Box> mp4_top_boxes(const std::filesystem::path& path);

// What a recorder killed before its first fragment leaves: a fragmented H.264 MP4 of a test
// picture (`ffmpeg -movflags frag_keyframe+empty_moov`) cut before its first `moof`, so that
// it holds `ftyp` and `moov` and no picture. Its video stream has a size but no pixel format.
void make_recording_cut_before_first_fragment(const std::filesystem::path& path, int width = 320,
                                              int height = 240);

// A PNG made by ffmpeg whose header is then rewritten (checksum included) to declare
// `width` x `height`: the picture data stays that of a 64x48 picture.
void make_png_declaring(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

}  // namespace tavmir_test_support
