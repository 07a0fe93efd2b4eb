#include <numeric>
#include <utility>

#include "runtime_internal.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_onnx {

namespace {

// Releases what the runtime handed out when the scope ends.
template <typename T, void (*OrtApi::*Release)(T*)>
struct Owned {
  const OrtApi* api;
  T* value = nullptr;
  ~Owned() {
    if (value != nullptr) (api->*Release)(value);
  }
};

}  // namespace

Tensor Tensor::zeros(std::vector<std::int64_t> shape) {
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
  check_status(rt, api->SetSessionGraphOptimizationLevel(options.value, ORT_ENABLE_ALL), what);
  OrtSession* session = nullptr;
  check_status(rt, api->CreateSessionFromArray(rt.env, model.data(), model.size(), options.value, &session), what);
  session_ = session;
}

Session::~Session() { runtime_->api->ReleaseSession(static_cast<OrtSession*>(session_)); }

std::vector<Tensor> Session::run(std::span<const std::string> input_names, std::span<const TensorRef> inputs,
                                 std::span<const std::string> output_names) const {
  const Runtime& rt = *runtime_;
  const OrtApi* api = rt.api;
  const std::string what = "Graph " + name_;
  if (input_names.size() != inputs.size()) throw tavmir::Error(what + ": input names and inputs differ in number");

  std::vector<const char*> in_names, out_names;
  for (const std::string& n : input_names) in_names.push_back(n.c_str());
  for (const std::string& n : output_names) out_names.push_back(n.c_str());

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
    const TensorRef& t = inputs[i];
    std::int64_t count = std::accumulate(t.shape.begin(), t.shape.end(), std::int64_t{1}, std::multiplies<>());
    if (count != static_cast<std::int64_t>(t.data.size())) {
      throw tavmir::Error(what + ": input \"" + input_names[i] + "\" holds " + std::to_string(t.data.size()) +
                          " values, not as many as its shape");
    }
    // The runtime reads inputs only.
    check_status(rt,
                 api->CreateTensorWithDataAsOrtValue(rt.memory_info, const_cast<float*>(t.data.data()),
                                                     t.data.size() * sizeof(float), t.shape.data(), t.shape.size(),
                                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in.values[i]),
                 what);
  }
  Values out{api, std::vector<OrtValue*>(output_names.size(), nullptr)};
  check_status(rt,
               api->Run(static_cast<OrtSession*>(session_), nullptr, in_names.data(), in.values.data(),
                        in.values.size(), out_names.data(), out_names.size(), out.values.data()),
               what);

  std::vector<Tensor> result;
  result.reserve(output_names.size());
  for (std::size_t i = 0; i < output_names.size(); ++i) {
    Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo> info{api};
    check_status(rt, api->GetTensorTypeAndShape(out.values[i], &info.value), what);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    check_status(rt, api->GetTensorElementType(info.value, &type), what);
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      throw tavmir::Error(what + ": output \"" + output_names[i] + "\" is not a float tensor");
    }
    std::size_t rank = 0;
    check_status(rt, api->GetDimensionsCount(info.value, &rank), what);
    Tensor t;
    t.shape.resize(rank);
    check_status(rt, api->GetDimensions(info.value, t.shape.data(), rank), what);
    std::int64_t count = std::accumulate(t.shape.begin(), t.shape.end(), std::int64_t{1}, std::multiplies<>());
    void* data = nullptr;
    check_status(rt, api->GetTensorMutableData(out.values[i], &data), what);
    const auto* floats = static_cast<const float*>(data);
    t.data.assign(floats, floats + count);
    result.push_back(std::move(t));
  }
  return result;
}

}  // namespace tavmir_onnx
