#pragma once

// What the runtime's users inside this library reach: the table, the environment and the
// description of CPU memory.

#include <filesystem>
#include <string>
#include <string_view>

#include "ort_api.hpp"
#include "tavmir_onnx/runtime.hpp"

namespace tavmir_onnx {

class Runtime {
 public:
  Runtime() = default;
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* memory_info = nullptr;
  std::filesystem::path library;
  std::string version;
};

// Throws "<what>: <the runtime's message>" for a failed status (and releases it).
void check_status(const Runtime& rt, OrtStatus* status, std::string_view what);

}  // namespace tavmir_onnx
