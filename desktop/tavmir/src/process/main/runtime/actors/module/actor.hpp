#pragma once

// The module actor: the model files that are downloaded on first use rather than shipped.
// It answers where a module lies once its file is there and its digest is right, and makes
// that so: an existing file is checked (and removed when bad), a missing one is downloaded
// into a temporary file of the modules folder, checked, and renamed into place. Requests
// are taken one at a time on its loop; the checks and downloads run as tasks of their own,
// at most one per module at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavmir_http/client.hpp"
#include "tavmir_module_actor_model/module_interface.hpp"

namespace tavmir::process::main::runtime::actors::module {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::module";
inline constexpr std::size_t kQueueCapacity = 1024;

std::string_view file_name(Module module);
// The name in log lines ("WhisperModelGgmlSmallQ5").
std::string_view name_of(Module module);

// Where a module is downloaded from and what it must be: its SHA-256 digest (64 lower-case
// hex digits) and its size in bytes. These belong to the published files and are build
// settings; a module missing any of them cannot be made ready.
struct ModuleSource {
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;

  bool complete() const { return !url.empty() && !sha256.empty() && size.has_value(); }
};
using ModuleTable = std::map<Module, ModuleSource>;

// The table of the build settings (TAVMIR_MODULE_* in CMake's cache, empty by default). A
// test build (TAVMIR_MODULES_FROM_ENVIRONMENT) takes each from the environment variable of
// the same name where one is set.
ModuleTable built_in_table();

// The requests and the handle (module.tvs): `get_module_path` answers once the module is
// ready, however long that takes, and throws tavmir_async::ChannelClosed when the actor has
// gone or ends before answering; `preload` asks for the module to be made ready without
// waiting for it (only for queue room).

// Starts the actor on the current runtime with the built-in table.
ModuleActorHandle spawn();
// The same with a table and HTTP options of the caller's.
ModuleActorHandle spawn(ModuleTable table, tavmir_http::Options http = {});

}  // namespace tavmir::process::main::runtime::actors::module
