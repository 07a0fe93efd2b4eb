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
constexpr std::uint64_t kMaxLibraryBytes = 1ull << 30;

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

std::string dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// The library's entry, or an explanation in `why`.
const OrtApi* open_api(void* handle, std::string& why) {
  auto get_base = reinterpret_cast<OrtGetApiBaseFunction>(::dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) {
    why = "no OrtGetApiBase in it";
    return nullptr;
  }
  const OrtApiBase* base = get_base();
  const OrtApi* api = base != nullptr ? base->GetApi(1) : nullptr;
  if (api == nullptr) why = "it does not offer version 1 of the ONNX Runtime API";
  return api;
}

struct Found {
  void* handle = nullptr;
  const OrtApi* api = nullptr;
  std::filesystem::path path;
};

std::optional<Found> try_path(const std::filesystem::path& path, const std::optional<std::string>& sha256,
                              std::vector<std::string>& tried) {
  auto fail = [&](const std::string& why) {
    tried.push_back(path.string() + ": " + why);
    return std::nullopt;
  };
  std::string why;
  auto opened = tavmir::open_checked_library(path, sha256, kMaxLibraryBytes, RTLD_NOW | RTLD_LOCAL, why);
  if (!opened) return fail(why);
  void* handle = *opened;
  const OrtApi* api = open_api(handle, why);
  if (api == nullptr) {
    ::dlclose(handle);
    return fail(why);
  }
  return Found{handle, api, path};
}

std::optional<Found> try_system(std::vector<std::string>& tried) {
  void* handle = ::dlopen(BUNDLED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    tried.push_back(std::string("the system's ") + BUNDLED_LIBRARY + ": " + dl_error());
    return std::nullopt;
  }
  std::string why;
  const OrtApi* api = open_api(handle, why);
  if (api == nullptr) {
    ::dlclose(handle);
    tried.push_back(std::string("the system's ") + BUNDLED_LIBRARY + ": " + why);
    return std::nullopt;
  }
  return Found{handle, api, BUNDLED_LIBRARY};
}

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

Runtime::~Runtime() {
  if (memory_info != nullptr) api->ReleaseMemoryInfo(memory_info);
  if (env != nullptr) api->ReleaseEnv(env);
}

void check_status(const Runtime& rt, OrtStatus* status, std::string_view what) {
  if (status == nullptr) return;
  std::string message = rt.api->GetErrorMessage(status);
  rt.api->ReleaseStatus(status);
  throw tavmir::Error(std::string(what) + ": " + message);
}

std::shared_ptr<Runtime> load_runtime(const RuntimeOptions& options) {
  std::vector<std::string> tried;
  std::optional<Found> found;
  if (options.library) found = try_path(*options.library, std::nullopt, tried);
  if (!found) {
    std::optional<std::filesystem::path> dir = options.bundled_dir;
    if (!dir) {
      try {
        dir = tavmir_paths::current_exe().parent_path() / "lib";
      } catch (const std::exception& e) {
        tried.push_back(std::string("lib/ beside the executable: ") + e.what());
      }
    }
    if (dir) found = try_path(*dir / BUNDLED_LIBRARY, options.bundled_sha256, tried);
  }
  if (!found && options.system) found = try_system(tried);
  if (!found) {
    std::string text = "ONNX Runtime could not be loaded. Looked at ";
    for (std::size_t i = 0; i < tried.size(); ++i) text += (i == 0 ? "" : "; ") + tried[i];
    throw tavmir::Error(std::move(text));
  }

  auto rt = std::make_shared<Runtime>();
  rt->api = found->api;
  rt->library = found->path;
  // GetVersionString is in the API base, which the handle still offers.
  auto get_base = reinterpret_cast<OrtGetApiBaseFunction>(::dlsym(found->handle, "OrtGetApiBase"));
  rt->version = get_base()->GetVersionString();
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
  c.options = std::move(options);
}

std::shared_ptr<Runtime> runtime() {
  Configured& c = configured();
  std::lock_guard lock(c.mutex);
  if (c.loaded == nullptr) c.loaded = new std::shared_ptr<Runtime>(load_runtime(c.options));
  return *c.loaded;
}

std::filesystem::path runtime_library(const Runtime& rt) { return rt.library; }
std::string runtime_version(const Runtime& rt) { return rt.version; }

}  // namespace tavmir_onnx
