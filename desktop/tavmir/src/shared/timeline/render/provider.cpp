/*
 * Hands out a project through a reference object and finds the noise cancellers' model files. A
 * provider's task yields a reference whose get() the caller reads: the fixed one shares ownership
 * of its project, while the store one carries the lock guard, so nobody else gets the lock until
 * that reference is dropped. Both model lookups share one helper and differ only in how a name
 * becomes a path.
 */
#include "shared/timeline/render/provider.hpp"

#include "tavmir_base/error.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "util/directory.hpp"

namespace tavmir::shared::timeline::render::provider {

namespace {

constexpr const char* kDeepFilterModel = "deepfilternet.tar.gz";
constexpr const char* kRnnModel = "nnnoiseless.rnn";

class FixedRef final : public ProjectRef {
 public:
  explicit FixedRef(std::shared_ptr<const tavmir_store::Project> project) : project_(std::move(project)) {}
  const tavmir_store::Project* get() const override { return project_.get(); }

 private:
  std::shared_ptr<const tavmir_store::Project> project_;
};

class StoreRef final : public ProjectRef {
 public:
  StoreRef(tavmir_async::MutexGuard<tavmir_store::store::Store> guard, std::string project_id)
      : guard_(std::move(guard)), project_id_(std::move(project_id)) {}
  // Looked up anew on each call and null when the store has no such project. The pointer leads
  // into the guarded store, so it must not outlive this reference.
  const tavmir_store::Project* get() const override { return tavmir_store::get_project(guard_->root, project_id_); }

 private:
  tavmir_async::MutexGuard<tavmir_store::store::Store> guard_;
  std::string project_id_;
};

ModelResources resolve_with(const std::function<std::filesystem::path(std::string_view)>& lookup) {
  ModelResources out;
  try {
    out.deep_filter_model_path = lookup(kDeepFilterModel);
  } catch (const tavmir::Error& e) {
    // The match is on the message text: a reworded error would turn a missing archive into a
    // failure of the whole call.
    if (!e.text().starts_with("Resource not found: ")) throw;
  }
  out.rnn_denoiser_model_path = lookup(kRnnModel);
  return out;
}

}  // namespace

tavmir_async::Task<std::unique_ptr<ProjectRef>> FixedProjectProvider::project() {
  co_return std::make_unique<FixedRef>(project_);
}

tavmir_async::Task<std::unique_ptr<ProjectRef>> StoreProjectProvider::project() {
  auto guard = co_await store_->lock();
  co_return std::make_unique<StoreRef>(std::move(guard), project_id_);
}

ModelResources resolve_model_resources() {
  return resolve_with([](std::string_view name) { return tavmir::util::directory::resource_path(name); });
}

ModelResources detail::resolve_model_resources(const std::filesystem::path& executable) {
  return resolve_with(
      [&executable](std::string_view name) { return tavmir::util::directory::resource_path_of(executable, name); });
}

}  // namespace tavmir::shared::timeline::render::provider
