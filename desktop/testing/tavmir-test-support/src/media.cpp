#include "tavmir_test_support/media.hpp"

#include <stdexcept>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = run(argv);
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

std::string ffprobe(const std::filesystem::path& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path.string());
  const ProcessResult result = run(argv);
  if (result.exit_code != 0) throw std::runtime_error("ffprobe failed: " + result.err);
  return result.out;
}

}  // namespace tavmir_test_support
