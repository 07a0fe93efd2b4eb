/*
 * Loads ONNX Runtime from a named file, a bundled directory or the system, then runs a session on
 * the loaded library. Failures are turned into text, so one string shows each place tried and its
 * reason. The log test picks the bundled runtime first and starts capturing before it builds the
 * session, because the expected warning is read before anything runs.
 */
#include "tavmir_onnx/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_test_graphs/graphs.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace runtime_test {

namespace fs = std::filesystem;
using tavmir_onnx::RuntimeOptions;

// Gives "loaded" when nothing is thrown, so a missing failure shows up as a text mismatch.
// Exceptions other than tavmir::Error pass through and fail the test.
std::string load_error(const RuntimeOptions& options) {
  try {
    tavmir_onnx::load_runtime(options);
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "loaded";
}

TEST(OnnxRuntime, AMissingOrWrongLibraryNamesEveryPlaceLookedAt) {
  tavmir_test_support::TempDir dir;
  // The file exists but is no shared library, so it fails for another reason than the empty
  // directory below.
  tavmir_test_support::write_file(dir / "not-a-library.so", "hello");
  fs::create_directory(dir / "lib");

  RuntimeOptions options;
  options.library = dir / "not-a-library.so";
  options.bundled_dir = dir / "lib";
  std::string error = load_error(options);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(error.rfind("ONNX Runtime could not be loaded. Looked at " + (dir / "not-a-library.so").string() + ": ", 0),
            0u)
      << error;
  EXPECT_NE(error.find((dir / "lib" / "libonnxruntime.so.1").string() + ": No such file or directory"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("the system's libonnxruntime.so.1: "), std::string::npos) << error;

  // The bundled copy must have its SHA-256; the system's is not tried here.
  fs::create_symlink(TAVMIR_ONNXRUNTIME_LIBRARY, dir / "lib" / "libonnxruntime.so.1");
  // With no named file and no system copy, the bundled one is the only candidate left.
  options.library.reset();
  options.system = false;
  options.bundled_sha256 = std::string(64, '0');
  error = load_error(options);
  // The digest reported is that of the file behind the link.
  EXPECT_NE(
      error.find("its SHA-256 is " + std::string(tavmir_onnx::BUNDLED_SHA256) + ", expected " + std::string(64, '0')),
      std::string::npos)
      << error;

  options.bundled_sha256 = tavmir_onnx::BUNDLED_SHA256;
  auto runtime = tavmir_onnx::load_runtime(options);
  // The path given back is the link's own, not its target's.
  EXPECT_EQ(tavmir_onnx::runtime_library(*runtime), dir / "lib" / "libonnxruntime.so.1");
  EXPECT_EQ(tavmir_onnx::runtime_version(*runtime), "1.30.0");
}

TEST(OnnxRuntime, ItsLogLinesGoIntoOurs) {
  tavmir_test_graphs::use_bundled_runtime();
  tavmir_test_log::Capture log;
  auto bytes = tavmir_test_graphs::read_bytes(tavmir_test_graphs::test_graphs() / "onnx" / "unused_initializer.onnx");
  tavmir_onnx::Session session(tavmir_onnx::runtime(), bytes, "unused_initializer");
  bool seen = false;
  for (const auto& line : log.records()) {
    if (line.target == "tavmir_onnx::ort" && line.level == tavmir_log::Level::Warn &&
        line.message.find("never_used") != std::string::npos) {
      seen = true;
    }
  }
  EXPECT_TRUE(seen);

  // A session runs: the runtime's errors come back with the graph's name.
  tavmir_onnx::Tensor x{{1, 2, 3}, {-1, 2, -3, 4, -5, 6}};
  std::vector<std::string> in{"x"}, out{"y"};
  std::vector<tavmir_onnx::TensorRef> inputs{x};
  auto y = session.run(in, inputs, out);
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(y[0].shape, (std::vector<std::int64_t>{1, 2, 3}));
  // Negative inputs come back as 0 and positive ones unchanged.
  EXPECT_EQ(y[0].data, (std::vector<float>{0, 2, 0, 4, 0, 6}));
  std::vector<std::string> wrong{"nope"};
  try {
    session.run(in, inputs, wrong);
    FAIL();
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(std::string(e.text()).rfind("Graph unused_initializer: ", 0), 0u) << e.text();
  }
}

}  // namespace runtime_test

// LeakSanitizer looks this hook up by its C name, so it has to stay outside the namespace with C
// linkage.
extern "C" const char* __lsan_default_suppressions() { return tavmir_test_graphs::kOnnxRuntimeLeakSuppressions; }
