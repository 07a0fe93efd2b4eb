#pragma once

// The project actor's handle, its requests and the record of one open project. The handle
// is cheap to clone; every clone reaches the same actor and shares its table of open
// projects.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store_persistence/project.hpp"

namespace tavmir::process::main::runtime::actors::project {

inline constexpr std::size_t kQueueCapacity = 32;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::project";
inline constexpr const char* kPathLogTarget = "tavmir::process::main::runtime::actors::path";

// What create, open and duplicate answer: the project now open and its bundle folder.
struct ProjectMetadata {
  std::string id;
  std::filesystem::path path;
  std::string name;
  bool operator==(const ProjectMetadata&) const = default;
};

// ProjectMetadata { id: "..", path: "..", name: ".." }
std::string debug_string(const ProjectMetadata& metadata);

// One open project: its bundle, its opened database and whether the store holds stored
// data that no save has written yet.
struct ProjectHandle {
  std::filesystem::path root;
  std::filesystem::path project_file;
  std::filesystem::path medias_dir;
  tavmir_store_persistence::project::ProjectDatabase database;
  bool dirty = false;
  // Counts the store changes of stored data seen so far: a save clears `dirty` only when no
  // change came after the copy it wrote.
  std::uint64_t changes = 0;
  // The entities those changes touched since the last save took them (all until a save,
  // and after a failed one or lost updates).
  tavmir_store_persistence::project::Changes unsaved{};
};

using ProjectTable = std::map<std::string, ProjectHandle>;
using SharedProjects = std::shared_ptr<tavmir_async::RwLock<ProjectTable>>;

// A reply carries the value or the failure.
using MetadataOutcome = std::variant<ProjectMetadata, tavmir::Error>;
using DoneOutcome = std::optional<tavmir::Error>;  // none: success
using MetadataReply = tavmir_async::oneshot::Sender<MetadataOutcome>;
using DoneReply = tavmir_async::oneshot::Sender<DoneOutcome>;

struct ProjectActorRequest {
  struct Create {
    MetadataReply reply;
    std::optional<std::string> template_;
  };
  struct Open {
    MetadataReply reply;
    std::filesystem::path project_path;
    // Absent: a missing project is not created; present: created from the template named
    // (none: "empty").
    std::optional<std::optional<std::string>> create_if_missing;
  };
  struct Duplicate {
    MetadataReply reply;
    std::optional<std::string> project_id;
    std::optional<std::filesystem::path> project_path;
  };
  struct Delete {
    DoneReply reply;
    std::optional<std::string> project_id;
    std::optional<std::filesystem::path> project_path;
  };
  struct DeleteMedias {
    DoneReply reply;
    std::string project_id;
  };
  struct Save {
    std::string project_id;
  };
  struct Close {
    DoneReply reply;
    std::string project_id;
  };
  std::variant<Create, Open, Duplicate, Delete, DeleteMedias, Save, Close> value;
};

using RequestSender = tavmir_async::mpsc::Sender<ProjectActorRequest>;
using RequestReceiver = tavmir_async::mpsc::Receiver<ProjectActorRequest>;

class ProjectActorHandle {
 public:
  ProjectActorHandle(RequestSender sender, SharedProjects projects)
      : sender_(std::move(sender)), projects_(std::move(projects)) {}

  // Each queues its request, waiting for room, and awaits the reply. A closed queue fails
  // with "Failed to send request to project actor: channel closed" (the two deletions:
  // "channel closed"); a reply dropped unanswered with "channel closed".
  tavmir_async::Task<ProjectMetadata> create_project(std::optional<std::string> template_) const;
  tavmir_async::Task<ProjectMetadata> open_project(
      std::filesystem::path project_path, std::optional<std::optional<std::string>> create_from_template) const;
  tavmir_async::Task<ProjectMetadata> duplicate_project(std::optional<std::string> project_id,
                                                        std::optional<std::filesystem::path> project_path) const;
  tavmir_async::Task<void> close(std::string project_id) const;
  tavmir_async::Task<void> close_project(std::string project_id) const { return close(std::move(project_id)); }
  tavmir_async::Task<void> delete_project(std::optional<std::filesystem::path> project_path,
                                          std::optional<std::string> project_id) const;
  tavmir_async::Task<void> delete_project_medias(std::string project_id) const;

  // The ids of the open projects, read under the table's read lock.
  tavmir_async::Task<std::vector<std::string>> open_project_ids() const;

  const RequestSender& sender() const { return sender_; }
  const SharedProjects& projects() const { return projects_; }

 private:
  RequestSender sender_;
  SharedProjects projects_;
};

}  // namespace tavmir::process::main::runtime::actors::project
