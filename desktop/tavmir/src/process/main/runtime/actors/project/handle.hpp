#pragma once

// The project actor's handle and its requests (generated from project.tvs), and the record of
// one open project. The handle is cheap to clone; every clone reaches the same actor and
// shares its table of open projects. open_project_ids() answers the ids of the open
// projects, read under the table's read lock.

#include <cstddef>
#include <optional>
#include <variant>

#include "process/main/runtime/actors/project/types.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_project_actor_model/project_interface.hpp"

namespace tavmir::process::main::runtime::actors::project {

inline constexpr std::size_t kQueueCapacity = 32;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::project";
inline constexpr const char* kPathLogTarget = "tavmir::process::main::runtime::actors::path";

// A reply carries the value or the failure.
using MetadataOutcome = std::variant<ProjectMetadata, tavmir::Error>;
using DoneOutcome = std::optional<tavmir::Error>;  // none: success
using MetadataReply = tavmir_async::oneshot::Sender<MetadataOutcome>;
using DoneReply = tavmir_async::oneshot::Sender<DoneOutcome>;

using RequestSender = tavmir_async::mpsc::Sender<ProjectActorRequest>;
using RequestReceiver = tavmir_async::mpsc::Receiver<ProjectActorRequest>;

}  // namespace tavmir::process::main::runtime::actors::project
