#pragma once

// The graphs that tools/test_graphs/make_test_graphs.py makes, in a temporary folder made
// once per process, and the process-wide ONNX Runtime set to the bundled library.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavmir_onnx/runtime.hpp"
#include "tavmir_test_support/process.hpp"

namespace tavmir_test_graphs {

inline const std::filesystem::path& test_graphs() {
  static tavmir_test_support::TempDir dir;
  static const bool made = [] {
    auto result = tavmir_test_support::run({TAVMIR_GRAPH_PYTHON, "-B", TAVMIR_TEST_GRAPHS_SCRIPT, dir.path().string()});
    if (result.exit_code != 0) throw std::runtime_error("make_test_graphs.py failed: " + result.err);
    return true;
  }();
  (void)made;
  return dir.path();
}

inline std::vector<std::byte> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
  return bytes;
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
