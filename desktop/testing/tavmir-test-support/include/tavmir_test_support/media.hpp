#pragma once

// Media made at run time with the ffmpeg command and read back with ffprobe: the media
// tests keep no binary fixtures.

#include <filesystem>
#include <string>
#include <vector>

namespace tavmir_test_support {

// Runs `ffmpeg -v error -y -nostdin <args>`; throws std::runtime_error with its error
// output when it fails.
void ffmpeg(const std::vector<std::string>& args);

// The JSON that `ffprobe -v error -of json <args> <path>` prints.
std::string ffprobe(const std::filesystem::path& path, const std::vector<std::string>& args);

}  // namespace tavmir_test_support
