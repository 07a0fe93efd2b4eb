/*
 * Finds and opens the ONNX Runtime library and wraps its function table, logging environment and
 * CPU memory description in a Runtime. load_runtime() does the work for any options, and runtime()
 * calls it once with the options left by configure() and then shares the result. Both of these
 * process-wide functions work under one mutex. A failure along the way is thrown, and nothing
 * half-built is kept.
 */
#include "tavmir_onnx/runtime.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "ort_api.hpp"
#include "runtime_internal.hpp"
#include "tavmir_base/checked_library.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_paths/paths.hpp"

namespace tavmir_onnx {

namespace {

constexpr std::string_view kTarget = "tavmir_onnx::runtime";
constexpr std::string_view kOrtTarget = "tavmir_onnx::ort";
// 1 << 30 bytes is 1 GiB, the size limit handed to the library search.
constexpr std::uint64_t kMaxLibraryBytes = 1ull << 30;

// Called by the library, which may pass null strings, so both are replaced by empty text before
// formatting. Error and fatal severities, and any unknown one, keep the initial Error level.
void log_from_runtime(void*, OrtLoggingLevel severity, const char*, const char*, const char* code_location,
                      const char* message) {
  tavmir_log::Level level = tavmir_log::Level::Error;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      level = tavmir_log::Level::Trace;
      break;
    case ORT_LOGGING_LEVEL_INFO:
      level = tavmir_log::Level::Debug;
      break;
    case ORT_LOGGING_LEVEL_WARNING:
      level = tavmir_log::Level::Warn;
      break;
    default:
      break;
  }
  tavmir_log::log(level, kOrtTarget, "{} ({})", message != nullptr ? message : "",
                  code_location != nullptr ? code_location : "");
}

// The library's entry, or why it is not the one expected.
std::optional<std::string> open_api(void* handle, const OrtApi*& api) {
  auto get_base = reinterpret_cast<OrtGetApiBaseFunction>(::dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) return "no OrtGetApiBase in it";
  const OrtApiBase* base = get_base();
  // The version asked for must match the table declared in ort_api.hpp. `api` is null whenever
  // this step fails.
  api = base != nullptr ? base->GetApi(1) : nullptr;
  if (api == nullptr) return "it does not offer version 1 of the ONNX Runtime API";
  return std::nullopt;
}

// `mutex` guards both other members. `loaded` stays null until a load has succeeded.
struct Configured {
  std::mutex mutex;
  RuntimeOptions options;
  std::shared_ptr<Runtime>* loaded = nullptr;
};

Configured& configured() {
  // Kept for the whole process: the runtime is never unloaded.
  static Configured* c = new Configured();
  return *c;
}

}  // namespace

// Either pointer is still null if loading threw before creating it. `api` is set before both, so
// it is valid whenever one of them is not null.
Runtime::~Runtime() {
  if (memory_info != nullptr) api->ReleaseMemoryInfo(memory_info);
  if (env != nullptr) api->ReleaseEnv(env);
}

void check_status(const Runtime& rt, OrtStatus* status, std::string_view what) {
  if (status == nullptr) return;
  // Copied into a string first, because releasing the status frees the text.
  std::string message = rt.api->GetErrorMessage(status);
  rt.api->ReleaseStatus(status);
  throw tavmir::Error(std::string(what) + ": " + message);
}

std::shared_ptr<Runtime> load_runtime(const RuntimeOptions& options) {
  tavmir::LibrarySearch search;
  search.library = options.library;
  // A callable, so the executable's path is not looked up at this point.
  search.bundled_dir = [&] {
    return options.bundled_dir ? *options.bundled_dir : tavmir_paths::current_exe().parent_path() / "lib";
  };
  search.bundled_name = BUNDLED_LIBRARY;
  search.bundled_sha256 = options.bundled_sha256;
  if (options.system) search.system_name = BUNDLED_LIBRARY;
  search.max_bytes = kMaxLibraryBytes;
  // RTLD_NOW resolves the symbols while loading, so an unresolved one fails here and not in the
  // middle of a run. RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
  search.flags = RTLD_NOW | RTLD_LOCAL;
  const OrtApi* api = nullptr;
  const tavmir::FoundLibrary found =
      tavmir::load_first_library(search, "ONNX Runtime", [&](void* handle) { return open_api(handle, api); });

  auto rt = std::make_shared<Runtime>();
  rt->api = api;
  rt->library = found.path;
  // GetVersionString is in the API base, which the handle still offers.
  auto get_base = reinterpret_cast<OrtGetApiBaseFunction>(::dlsym(found.handle, "OrtGetApiBase"));
  rt->version = get_base()->GetVersionString();
  // `rt` already owns the Runtime, so a throw from here on runs its destructor and releases what
  // was created.
  check_status(
      *rt, rt->api->CreateEnvWithCustomLogger(log_from_runtime, nullptr, ORT_LOGGING_LEVEL_WARNING, "tavmir", &rt->env),
      "Could not create the ONNX Runtime environment");
  check_status(*rt, rt->api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt->memory_info),
               "Could not describe CPU memory to ONNX Runtime");
  tavmir_log::debug(kTarget, "Loaded ONNX Runtime {} from {}", rt->version, rt->library.string());
  return rt;
}

void configure(RuntimeOptions options) {
  Configured& c = configured();
  std::lock_guard lock(c.mutex);
  // Only the stored options change; a runtime that is already loaded stays in use.
  c.options = std::move(options);
}

std::shared_ptr<Runtime> runtime() {
  Configured& c = configured();
  std::lock_guard lock(c.mutex);
  // The lock is held during the load, so threads that arrive together wait and share one runtime.
  // If the load throws, `loaded` is still null and the next call tries again.
  if (c.loaded == nullptr) c.loaded = new std::shared_ptr<Runtime>(load_runtime(c.options));
  return *c.loaded;
}

std::filesystem::path runtime_library(const Runtime& rt) { return rt.library; }
std::string runtime_version(const Runtime& rt) { return rt.version; }

}  // namespace tavmir_onnx
