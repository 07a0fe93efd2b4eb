#pragma once

// The graphs that tools/test_graphs/make_test_graphs.py makes, once per build, and the
// process-wide ONNX Runtime set to the bundled library.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavmir_onnx/runtime.hpp"
#include "tavmir_test_paths/paths.hpp"

namespace tavmir_test_graphs {

inline const std::filesystem::path& test_graphs() {
  static const std::filesystem::path dir = TAVMIR_TEST_GRAPHS_DIR;
  return dir;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return text;
}

inline std::vector<std::byte> read_bytes(const std::filesystem::path& path) {
  std::string text = read_text(path);
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return std::vector<std::byte>(begin, begin + text.size());
}

inline void use_bundled_runtime() {
  tavmir_onnx::RuntimeOptions options;
  options.library = TAVMIR_ONNXRUNTIME_LIBRARY;
  tavmir_onnx::configure(options);
}

}  // namespace tavmir_test_graphs

namespace tavmir_test_graphs {

// What ONNX Runtime keeps for the life of the process once loaded (the bundled copy is
// loaded through its descriptor, so its frames carry that name): not leaks of ours. A test
// binary that runs graphs returns it from `__lsan_default_suppressions`.
inline constexpr const char* kOnnxRuntimeLeakSuppressions = "leak:libonnxruntime.so\nleak:/proc/self/fd/\n";

}  // namespace tavmir_test_graphs
