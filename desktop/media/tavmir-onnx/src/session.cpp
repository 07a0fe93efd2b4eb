/*
 * Turns a model's bytes into a runtime session and runs it on tensors lent by the caller. The
 * constructor creates the session and reads the graph's output names, which run_outputs() later
 * uses to leave out names the graph lacks. run() is a stricter layer over run_outputs() that turns
 * a left-out output into an error. Input values borrow the caller's buffers for the length of the
 * call, while outputs are copied into tensors of our own. Everything the library hands out sits in
 * a small owner, so that a throw from check_status() does not leak it.
 */
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "runtime_internal.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_onnx {

namespace {

// Releases what the runtime handed out when the scope ends.
template <typename T, void (*OrtApi::*Release)(T*)>
struct Owned {
  // The table must be given when the owner is made. `value` stays null if the creating call
  // failed, and then nothing is released.
  const OrtApi* api;
  T* value = nullptr;
  ~Owned() {
    if (value != nullptr) (api->*Release)(value);
  }
};

}  // namespace

Tensor Tensor::zeros(std::vector<std::int64_t> shape) {
  // The product starts at 1, so an empty shape holds one element, {2, 3} holds 6, and a size of 0
  // gives no elements. Sizes must not be negative. The count is taken before `shape` is moved
  // from.
  std::int64_t count = std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
  return Tensor{std::move(shape), std::vector<float>(static_cast<std::size_t>(count), 0.0f)};
}

Session::Session(std::shared_ptr<Runtime> runtime, std::span<const std::byte> model, std::string name)
    : runtime_(std::move(runtime)), name_(std::move(name)), session_(nullptr) {
  const Runtime& rt = *runtime_;
  const OrtApi* api = rt.api;
  Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions> options{api};
  const std::string what = "Graph " + name_;
  check_status(rt, api->CreateSessionOptions(&options.value), what);
  // The graphs run on the audio thread that asks: no pools of their own.
  check_status(rt, api->SetIntraOpNumThreads(options.value, 1), what);
  check_status(rt, api->SetInterOpNumThreads(options.value, 1), what);
  // The optimization happens while the session is created, so its cost is paid once and not in
  // each run.
  check_status(rt, api->SetSessionGraphOptimizationLevel(options.value, ORT_ENABLE_ALL), what);
  OrtSession* session = nullptr;
  // If this throws, ~Session does not run, but there is no session to release yet, and `options`
  // cleans up after itself.
  check_status(rt, api->CreateSessionFromArray(rt.env, model.data(), model.size(), options.value, &session), what);
  session_ = session;
  // Read after the runtime accepted the bytes, so they are a graph.
  onnx::ModelProto proto;
  // If the parse fails the list stays empty, which run_outputs() takes as "outputs not known" and
  // not as "no outputs".
  if (proto.ParseFromArray(model.data(), static_cast<int>(model.size()))) {
    for (const auto& output : proto.graph().output()) output_names_.push_back(output.name());
  }
}

// The members are destroyed after this body, so `runtime_` still keeps the table and the
// environment alive during the release.
Session::~Session() { runtime_->api->ReleaseSession(static_cast<OrtSession*>(session_)); }

std::vector<Tensor> Session::run(std::span<const std::string> input_names, std::span<const TensorRef> inputs,
                                 std::span<const std::string> output_names) const {
  // Copies only the spans, not the tensor data.
  std::vector<InputRef> typed(inputs.begin(), inputs.end());
  std::vector<std::optional<Tensor>> outputs = run_outputs(input_names, typed, output_names);
  std::vector<Tensor> result;
  result.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Empty only when the graph does not declare the name; other failures have already thrown.
    if (!outputs[i]) throw tavmir::Error("Graph " + name_ + ": no output \"" + output_names[i] + "\"");
    result.push_back(std::move(*outputs[i]));
  }
  return result;
}

std::vector<std::optional<Tensor>> Session::run_outputs(std::span<const std::string> input_names,
                                                        std::span<const InputRef> inputs,
                                                        std::span<const std::string> output_names) const {
  const Runtime& rt = *runtime_;
  const OrtApi* api = rt.api;
  const std::string what = "Graph " + name_;
  // The library gets one count for both arrays, so a difference would make it read past the
  // shorter one.
  if (input_names.size() != inputs.size()) throw tavmir::Error(what + ": input names and inputs differ in number");

  std::vector<const char*> in_names, out_names;
  // Links the shortened request to the caller's order. With names {a, x, b} and a graph that lacks
  // x, `out_names` is {a, b} and `asked` is {0, 2}, so results 0 and 2 are filled and 1 stays
  // empty.
  std::vector<std::size_t> asked;  // index into output_names of each name asked for
  for (const std::string& n : input_names) in_names.push_back(n.c_str());
  for (std::size_t i = 0; i < output_names.size(); ++i) {
    // With no list to check against, each name is passed on and the library decides.
    bool known = output_names_.empty() ||
                 std::find(output_names_.begin(), output_names_.end(), output_names[i]) != output_names_.end();
    if (!known) continue;
    out_names.push_back(output_names[i].c_str());
    asked.push_back(i);
  }

  // The same idea as Owned for a list of values; entries not yet created are null and skipped.
  struct Values {
    const OrtApi* api;
    std::vector<OrtValue*> values;
    ~Values() {
      for (OrtValue* v : values) {
        if (v != nullptr) api->ReleaseValue(v);
      }
    }
  };
  Values in{api, std::vector<OrtValue*>(inputs.size(), nullptr)};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::span<const std::int64_t> shape;
    const void* data = nullptr;
    std::size_t count = 0, bytes = 0;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    if (const auto* f = std::get_if<TensorRef>(&inputs[i])) {
      shape = f->shape;
      data = f->data.data();
      count = f->data.size();
      bytes = count * sizeof(float);
    } else {
      const auto& n = std::get<Int64TensorRef>(inputs[i]);
      shape = n.shape;
      data = n.data.data();
      count = n.data.size();
      bytes = count * sizeof(std::int64_t);
      type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    }
    // The shape {1, 2, 3} calls for 6 values. The check comes before the library is given the
    // buffer, and an empty shape calls for exactly one value.
    std::int64_t expected = std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
    if (expected != static_cast<std::int64_t>(count)) {
      throw tavmir::Error(what + ": input \"" + input_names[i] + "\" holds " + std::to_string(count) +
                          " values, not as many as its shape");
    }
    // The runtime reads inputs only.
    check_status(rt,
                 api->CreateTensorWithDataAsOrtValue(rt.memory_info, const_cast<void*>(data), bytes, shape.data(),
                                                     shape.size(), type, &in.values[i]),
                 what);
  }
  // Null entries ask the library to allocate the outputs, whose sizes need not be known
  // beforehand.
  Values out{api, std::vector<OrtValue*>(out_names.size(), nullptr)};
  check_status(rt,
               api->Run(static_cast<OrtSession*>(session_), nullptr, in_names.data(), in.values.data(),
                        in.values.size(), out_names.data(), out_names.size(), out.values.data()),
               what);

  std::vector<std::optional<Tensor>> result(output_names.size());
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const std::string& name = output_names[asked[k]];
    Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo> info{api};
    check_status(rt, api->GetTensorTypeAndShape(out.values[k], &info.value), what);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    check_status(rt, api->GetTensorElementType(info.value, &type), what);
    // Has to come before the cast to float below, which would misread any other element type.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      throw tavmir::Error(what + ": output \"" + name + "\" is not a float tensor");
    }
    // The rank is asked for first, because GetDimensions fills an array that the caller has
    // already sized.
    std::size_t rank = 0;
    check_status(rt, api->GetDimensionsCount(info.value, &rank), what);
    Tensor t;
    t.shape.resize(rank);
    check_status(rt, api->GetDimensions(info.value, t.shape.data(), rank), what);
    std::int64_t count = std::accumulate(t.shape.begin(), t.shape.end(), std::int64_t{1}, std::multiplies<>());
    void* data = nullptr;
    check_status(rt, api->GetTensorMutableData(out.values[k], &data), what);
    const auto* floats = static_cast<const float*>(data);
    // Copied because `out` releases the library's buffer when this function returns.
    t.data.assign(floats, floats + count);
    // Goes to the caller's position, not to `k`, which counts only the outputs that were asked
    // for.
    result[asked[k]] = std::move(t);
  }
  return result;
}

}  // namespace tavmir_onnx
