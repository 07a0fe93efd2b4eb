#pragma once

// What whoever renders a project needs besides the renderer: the project (a fixed one for
// exports, the playback service's live store copy) and the noise-cancelling model files.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavmir_async/sync.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir::shared::timeline::render::provider {

// A project held for reading; whatever its provider locked stays locked until it is dropped.
class ProjectRef {
 public:
  virtual ~ProjectRef() = default;
  // None when the provider has no such project (any longer).
  virtual const tavmir_store::Project* get() const = 0;
};

class ProjectProvider {
 public:
  virtual ~ProjectProvider() = default;
  virtual tavmir_async::Task<std::unique_ptr<ProjectRef>> project() = 0;
};

// A project that does not change (an export's): ready at once, never failing.
class FixedProjectProvider final : public ProjectProvider {
 public:
  explicit FixedProjectProvider(std::shared_ptr<const tavmir_store::Project> project) : project_(std::move(project)) {}
  tavmir_async::Task<std::unique_ptr<ProjectRef>> project() override;

 private:
  std::shared_ptr<const tavmir_store::Project> project_;
};

using SharedStore = std::shared_ptr<tavmir_async::Mutex<tavmir_store::store::Store>>;

// The playback service's copy of the store, behind the lock through which the service brings
// it up to date: a reference holds the lock until it is dropped.
class StoreProjectProvider final : public ProjectProvider {
 public:
  StoreProjectProvider(SharedStore store, std::string project_id)
      : store_(std::move(store)), project_id_(std::move(project_id)) {}
  tavmir_async::Task<std::unique_ptr<ProjectRef>> project() override;

 private:
  SharedStore store_;
  std::string project_id_;
};

// The noise cancellers' model files in "resources" beside the executable. The deep
// filtering archive cannot be shipped with this build: without it there is no path (and no
// error), and the audio filters run the recurrent-network denoiser in its place.
struct ModelResources {
  std::optional<std::filesystem::path> deep_filter_model_path;  // "deepfilternet.tar.gz"
  std::filesystem::path rnn_denoiser_model_path;               // "nnnoiseless.rnn"
};

// Fails with "Resource not found: " and the path when "nnnoiseless.rnn" is missing, or with
// the executable folder's error.
ModelResources resolve_model_resources();

namespace detail {
// As above, for an executable at `executable`.
ModelResources resolve_model_resources(const std::filesystem::path& executable);
}  // namespace detail

}  // namespace tavmir::shared::timeline::render::provider
