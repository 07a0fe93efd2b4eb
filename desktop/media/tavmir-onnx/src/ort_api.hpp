/*
 * Lays out the C structs and enums through which a dynamically loaded ONNX Runtime is called. A
 * lookup of the library's exported entry gives an OrtApiBase, whose GetApi gives an OrtApi, and
 * every other call goes through that table's function pointers. Calls that can fail return an
 * OrtStatus pointer, null on success, and write what they create through an out pointer. Whatever
 * is created that way is handed back to the matching Release entry of the same table. The asserts
 * at the end tie the layout to the slot numbers at compile time.
 */
#pragma once

// The part of ONNX Runtime's C interface that this layer calls: the API base that the
// library exports and version 1 of the function table it hands out. The table is frozen
// (later versions only append), so a table of our own with fillers in the slots we never
// call reaches the same functions; every slot we use is checked against its index below.
//
// The layout of this table is ONNX Runtime's: Copyright (c) Microsoft Corporation.
// Licensed under the MIT License.

#include <cstddef>
#include <cstdint>

extern "C" {

// Left incomplete on purpose: these objects belong to the library and are only passed around as
// pointers. They cannot be deleted or copied here, only given back through the table's Release
// functions.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;

// The numbers cross the C boundary in both directions, as the threshold given when the environment
// is created and as the severity given to the logging callback, so they must stay as they are.
enum OrtLoggingLevel {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

// Only the types this layer sends or accepts. The library may report a number that is not listed,
// so compare against the wanted type instead of assuming one of these three.
enum ONNXTensorElementDataType {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
};

// The values are the library's and not consecutive: ORT_ENABLE_ALL is 99, not 3.
enum GraphOptimizationLevel {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_ALL = 99,
};

enum OrtAllocatorType {
  OrtInvalidAllocator = -1,
  OrtDeviceAllocator = 0,
  OrtArenaAllocator = 1,
};

enum OrtMemType {
  OrtMemTypeCPUInput = -2,
  OrtMemTypeCPUOutput = -1,
  OrtMemTypeDefault = 0,
};

using OrtLoggingFunction = void (*)(void* param, OrtLoggingLevel severity, const char* category, const char* logid,
                                    const char* code_location, const char* message);

// Member order is the contract, as a call simply jumps to the pointer stored at that position. A
// filler named unused_a_b stands for slots a to b inclusive and so needs b - a + 1 entries:
// unused_11_22 has 22 - 11 + 1 = 12. To use a new slot, split the filler around it and add an
// assert for its index.
struct OrtApi {
  void* unused_0_1[2];
  // The text belongs to the status, so it has to be copied before ReleaseStatus.
  const char* (*GetErrorMessage)(const OrtStatus* status);                          // 2
  OrtStatus* (*CreateEnv)(OrtLoggingLevel level, const char* logid, OrtEnv** out);  // 3
  // `logger_param` comes back as the first argument of each call to `logging_function`.
  OrtStatus* (*CreateEnvWithCustomLogger)(OrtLoggingFunction logging_function, void* logger_param,
                                          OrtLoggingLevel level, const char* logid, OrtEnv** out);  // 4
  void* unused_5_6[2];
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                              OrtSession** out);  // 7
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, std::size_t model_data_length,
                                       const OrtSessionOptions* options, OrtSession** out);  // 8
  // An entry of `outputs` that is null on entry is allocated by the library, and the caller then
  // owns that value.
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                    std::size_t output_names_len, OrtValue** outputs);  // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);      // 10
  void* unused_11_22[12];
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, GraphOptimizationLevel level);  // 23
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);                               // 24
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads);                               // 25
  void* unused_26_48[23];
  // `data_length` counts bytes, while `shape_length` counts dimensions. The value borrows `data`
  // without copying it, so the buffer must outlive the value.
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, std::size_t data_length,
                                               const std::int64_t* shape, std::size_t shape_length,
                                               ONNXTensorElementDataType type, OrtValue** out);  // 49
  void* unused_50[1];
  // Points into the value's own memory, which is gone after ReleaseValue.
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);  // 51
  void* unused_52_59[8];
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out);  // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);                  // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* values,
                              std::size_t values_length);  // 62
  void* unused_63_64[2];
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);  // 65
  void* unused_66_68[3];
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);  // 69
  void* unused_70_91[22];
  // The Release functions return no status, which lets destructors call them without a failure to
  // handle.
  void (*ReleaseEnv)(OrtEnv* value);                // 92
  void (*ReleaseStatus)(OrtStatus* value);          // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* value);  // 94
  void (*ReleaseSession)(OrtSession* value);        // 95
  void (*ReleaseValue)(OrtValue* value);            // 96
  void* unused_97_98[2];
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* value);  // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions* value);                  // 100
};

// GetApi returns null for a version the library does not offer.
struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFunction = const OrtApiBase* (*)();

}  // extern "C"

namespace tavmir_onnx::detail {

// Byte offset of a slot, counting each as one pointer wide: with 8-byte pointers slot(9) is 72.
constexpr std::size_t slot(std::size_t index) { return index * sizeof(void*); }

// A filler of the wrong length shifts every member after it, and the build stops here instead of a
// call reaching the wrong function. With 11 entries in unused_11_22, for example,
// SetSessionGraphOptimizationLevel would land on slot 22 and fail its check against 23.
static_assert(offsetof(OrtApi, GetErrorMessage) == slot(2));
static_assert(offsetof(OrtApi, CreateEnv) == slot(3));
static_assert(offsetof(OrtApi, CreateEnvWithCustomLogger) == slot(4));
static_assert(offsetof(OrtApi, CreateSession) == slot(7));
static_assert(offsetof(OrtApi, CreateSessionFromArray) == slot(8));
static_assert(offsetof(OrtApi, Run) == slot(9));
static_assert(offsetof(OrtApi, CreateSessionOptions) == slot(10));
static_assert(offsetof(OrtApi, SetSessionGraphOptimizationLevel) == slot(23));
static_assert(offsetof(OrtApi, SetIntraOpNumThreads) == slot(24));
static_assert(offsetof(OrtApi, SetInterOpNumThreads) == slot(25));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == slot(49));
static_assert(offsetof(OrtApi, GetTensorMutableData) == slot(51));
static_assert(offsetof(OrtApi, GetTensorElementType) == slot(60));
static_assert(offsetof(OrtApi, GetDimensionsCount) == slot(61));
static_assert(offsetof(OrtApi, GetDimensions) == slot(62));
static_assert(offsetof(OrtApi, GetTensorTypeAndShape) == slot(65));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == slot(69));
static_assert(offsetof(OrtApi, ReleaseEnv) == slot(92));
static_assert(offsetof(OrtApi, ReleaseStatus) == slot(93));
static_assert(offsetof(OrtApi, ReleaseMemoryInfo) == slot(94));
static_assert(offsetof(OrtApi, ReleaseSession) == slot(95));
static_assert(offsetof(OrtApi, ReleaseValue) == slot(96));
static_assert(offsetof(OrtApi, ReleaseTensorTypeAndShapeInfo) == slot(99));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == slot(100));

}  // namespace tavmir_onnx::detail
