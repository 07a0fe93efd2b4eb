#pragma once

// ONNX Runtime, loaded at run time and never linked: the library is looked for at a
// configured path, then as lib/libonnxruntime.so.1 beside the executable (the copy the build
// bundles, loaded through the descriptor whose SHA-256 was checked:
// tavmir_base/checked_library.hpp), then as the system's libonnxruntime.so.1. Version 1 of
// its C table is reached through a declaration of our own (src/ort_api.hpp, each slot we use
// checked by its index), so no header of the runtime is needed. Its log lines go into ours
// (target "tavmir_onnx::ort"). Graphs run with float tensors on the calling thread, one
// intra-op thread per run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavmir_onnx {

// The bundled library: its name under lib/ and its SHA-256.
inline constexpr const char* BUNDLED_LIBRARY = "libonnxruntime.so.1";
inline constexpr const char* BUNDLED_SHA256 = "ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23";

struct RuntimeOptions {
  // Looked at first when set (a path of the user's or the tests' choice, not checked).
  std::optional<std::filesystem::path> library;
  // The folder of the bundled copy; by default lib/ beside the executable.
  std::optional<std::filesystem::path> bundled_dir;
  std::string bundled_sha256 = BUNDLED_SHA256;
  // Whether the system's library is tried last.
  bool system = true;
};

class Runtime;

// The options of the process-wide runtime; takes effect if it is not loaded yet.
void configure(RuntimeOptions options);

// The process-wide runtime, loaded on first use. A library that is missing or wrong fails
// with an error naming every place looked at; the next call looks again.
std::shared_ptr<Runtime> runtime();

// A runtime loaded with `options` (the process-wide one is left alone).
std::shared_ptr<Runtime> load_runtime(const RuntimeOptions& options);

// The library a runtime was loaded from, and the version it reports.
std::filesystem::path runtime_library(const Runtime& runtime);
std::string runtime_version(const Runtime& runtime);

// A float tensor held by us.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;

  static Tensor zeros(std::vector<std::int64_t> shape);
  std::size_t elements() const { return data.size(); }
};

// A float tensor of the caller's, lent for one run.
struct TensorRef {
  std::span<const std::int64_t> shape;
  std::span<const float> data;
  TensorRef(const Tensor& t) : shape(t.shape), data(t.data) {}  // NOLINT: lending is implicit
  TensorRef(std::span<const std::int64_t> s, std::span<const float> d) : shape(s), data(d) {}
};

// A 64-bit integer tensor of the caller's, lent for one run.
struct Int64TensorRef {
  std::span<const std::int64_t> shape;
  std::span<const std::int64_t> data;
};

// An input of either element type.
using InputRef = std::variant<TensorRef, Int64TensorRef>;

// One graph ready to run. Runs may come from several threads.
class Session {
 public:
  // `name` stands for the graph in errors.
  Session(std::shared_ptr<Runtime> runtime, std::span<const std::byte> model, std::string name);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs once with the float inputs named `input_names` and returns the float outputs named
  // `output_names`, in that order.
  std::vector<Tensor> run(std::span<const std::string> input_names, std::span<const TensorRef> inputs,
                          std::span<const std::string> output_names) const;

  // The same with inputs of either type; an output that the graph does not have comes back
  // empty instead of failing the run. Outputs must be float tensors.
  std::vector<std::optional<Tensor>> run_outputs(std::span<const std::string> input_names,
                                                 std::span<const InputRef> inputs,
                                                 std::span<const std::string> output_names) const;

  const std::string& name() const { return name_; }
  // The graph's outputs by name, as its file declares them.
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::string name_;
  std::vector<std::string> output_names_;
  void* session_;
};

}  // namespace tavmir_onnx
