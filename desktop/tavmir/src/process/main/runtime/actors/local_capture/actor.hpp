#pragma once

// The local capture actor: the main process's owner of the "local_capture" service. It
// keeps at most one capture session (one service process over a fixed set of sources),
// serving the previews of the open windows and the recording at once, forwards recording
// commands to it and republishes what it reports (handle.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/main/runtime/actors/local_capture/handle.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "service/handle.hpp"
#include "tavmir_machine/machine.hpp"
#include "tavmir_service_model/messages.hpp"
#include "tavmir_store/model.hpp"

namespace tavmir::ipc::manager {
class IpcManagerHandle;
}

namespace tavmir_shared_pool {
class ConsumerPool;
}

namespace tavmir_store::manager {
class StoreManager;
}

namespace tavmir_store::store {
struct Store;
}

namespace tavmir::process::main::runtime::actors::local_capture {

inline constexpr const char* kLocalCaptureLogTarget = "tavmir::process::main::runtime::actors::local_capture";

// What a session's service captures and what of it is previewed; `status` stays absent
// until the service's first status report.
struct SessionDescriptor {
  std::optional<tavmir::service::LocalCaptureStatus> status;
  std::vector<tavmir_store::SourceSpec> sources;
  std::vector<tavmir_store::SourceSpec> previewed_sources;
};

// "SessionDescriptor { sources: [...], previewed_sources: [...], status: ... }"
std::string debug_text(const SessionDescriptor& descriptor);

// Equal ids and equal configurations (Camera: size and rate; Screen: region), a screen
// without a region being the same as no configuration: the whole screen.
bool same_spec(const tavmir_store::SourceSpec& a, const tavmir_store::SourceSpec& b);
bool sources_contain_spec(const std::vector<tavmir_store::SourceSpec>& sources, const tavmir_store::SourceSpec& spec);

// The start arguments of a session's service: always the Balanced queues.
tavmir::service::LocalCaptureArgs capture_args(const std::vector<tavmir_store::SourceSpec>& sources,
                                               bool preserve_original_cursor, bool show_screen_capture_overlay);

struct LocalCaptureOptions {
  // The program started as the service (tests start their own build of it).
  tavmir::service::handle::SpawnOptions spawn{};
  // How long a recording service may take to finish its recording after the stop; past it
  // the session is ended as after a crash.
  std::chrono::milliseconds stop_limit = std::chrono::seconds(10);
  // The processes of this process's memory group that the kernel killed for memory so far,
  // and the machine this process is given (its services share its group): a service ended
  // by a SIGKILL while the count rose was killed for memory (tests give their own).
  std::function<std::optional<std::uint64_t>()> oom_kills = [] { return tavmir_machine::oom_kills(); };
  std::function<tavmir_machine::Machine()> machine = [] { return tavmir_machine::read_machine(); };
  // Whether the recorder is open (a recorder window is): a session that serves it lives
  // without a preview. Empty: never.
  std::function<bool()> recorder_open{};
};

// A take short of memory is told in a notification (service/recording_errors.hpp): once a
// session for each text of a service that tells of it (a camera or a screen whose pictures
// are left out for it), and once a minute at most for a service that the kernel killed for
// it, as a crash's restarts may be killed again.
//
// The capture diagnostics' error of every source of a session whose service is left dead,
// until a new session of the source clears it: its service failed before it was ready (for a
// source that said why it could not be captured first, followed by ": " and what it said), or
// kept crashing.
inline constexpr std::string_view kFailedBeforeReadyError = "The recording service failed before it was ready";
inline constexpr std::string_view kKeptCrashingError = "The recording service kept crashing";

// Why the recorder's target cannot be recorded now: the dead service of one of its sources,
// as its diagnostics say; none otherwise.
std::optional<std::string> dead_service_error(const tavmir_store::store::Store& state);

// Starts the actor on the current runtime. Never fails.
LocalCaptureActorHandle spawn(const tavmir::ipc::manager::IpcManagerHandle& ipc,
                              const tavmir_shared_pool::ConsumerPool& pool, command::CommandActorHandle commands,
                              const tavmir_store::manager::StoreManager& store, LocalCaptureOptions options = {});

}  // namespace tavmir::process::main::runtime::actors::local_capture
