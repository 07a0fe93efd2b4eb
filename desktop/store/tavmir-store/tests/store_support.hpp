#pragma once

// Small builders shared by the store's tests: commands, patches, a runtime and a log
// capture.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"

namespace store_test {

using namespace tavmir_store;
using store::GenericPatchRecord;
using store::SharedPatch;
using store::Store;

inline tavmir_async::Runtime& runtime() {
  static tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 4, .thread_name = "store-test"});
  return rt;
}

template <class T>
T run(tavmir_async::Task<T> task) {
  return runtime().block_on(std::move(task));
}

// A command from the JSON of its kind (the value under the envelope's "kind").
inline GenericCommand command(const std::string& kind_json, std::optional<Scope> scope = std::nullopt,
                              std::optional<std::uint32_t> transaction = std::nullopt,
                              std::optional<std::uint32_t> interaction = std::nullopt) {
  GenericCommand c;
  c.kind = tavmir_serde::json_reader::from_str<CommandKind>(kind_json);
  c.scope = std::move(scope);
  c.transaction = transaction;
  c.interaction = interaction;
  return c;
}

// The test reducer's own commands travel as a notification that it takes before any store
// reducer sees it: its id says what to do, its title holds the patches and its creation
// time the number `n` that tells commands apart.
inline GenericCommand test_command(const std::string& what, const std::vector<GenericPatch>& patches,
                                   std::optional<Scope> scope, std::optional<std::uint32_t> transaction,
                                   std::optional<std::uint32_t> interaction, int n) {
  Notification carrier;
  carrier.id = what;
  carrier.title = tavmir_serde::to_text(patches);
  carrier.created_at = n;
  GenericCommand c;
  c.kind = CommandKind::NotificationCreate{std::move(carrier)};
  c.scope = std::move(scope);
  c.transaction = transaction;
  c.interaction = interaction;
  return c;
}

inline const Notification* test_carrier(const GenericCommand& c) {
  const auto* create = c.kind.get_if<CommandKind::NotificationCreate>();
  if (create == nullptr || create->notification.id.rfind("test.", 0) != 0) return nullptr;
  return &create->notification;
}

// A command that the test reducer below turns into exactly `patches`; `n` tells commands
// apart.
inline GenericCommand patches_command(const std::vector<GenericPatch>& patches, std::optional<Scope> scope,
                                      std::optional<std::uint32_t> transaction = std::nullopt,
                                      std::optional<std::uint32_t> interaction = std::nullopt, int n = 0) {
  return test_command("test.patches", patches, std::move(scope), transaction, interaction, n);
}

// A command whose reduction fails.
inline GenericCommand failing_command(std::optional<Scope> scope, std::optional<std::uint32_t> transaction,
                                      std::optional<std::uint32_t> interaction) {
  return test_command("test.fail", {}, std::move(scope), transaction, interaction, 0);
}

inline int command_number(const GenericCommand& c) {
  const Notification* carrier = test_carrier(c);
  return carrier == nullptr ? -1 : static_cast<int>(carrier->created_at);
}

inline std::vector<GenericPatch> command_patches(const GenericCommand& c) {
  return tavmir_serde::json_reader::from_str<std::vector<GenericPatch>>(test_carrier(c)->title);
}

// The test reducer: "test.patches" gives its patches, "test.fail" fails, anything else goes
// to the store's own reducers.
inline std::vector<GenericPatch> test_reduce(const Store& store, const GenericCommand& c,
                                            const store::Environment& environment) {
  if (const Notification* carrier = test_carrier(c)) {
    if (carrier->id == "test.patches") return command_patches(c);
    if (carrier->id == "test.fail") throw store::StoreError(tavmir::Error("reducer failed"));
  }
  return store.reduce(c, environment);
}

inline manager::StoreManager test_manager() { return manager::StoreManager(&test_reduce); }

// A clock that always reads the same time.
class FixedClock final : public store::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point time) : time_(time) {}
  std::chrono::system_clock::time_point now() const override { return time_; }

 private:
  std::chrono::system_clock::time_point time_;
};

// "id-1", "id-2", ... in the order asked for; one writer at a time.
class CountingIds final : public store::IdGenerator {
 public:
  std::string new_id() override { return "id-" + std::to_string(++count_); }

 private:
  int count_ = 0;
};

inline GenericPatch font_size(double size) {
  TeleprompterPatch p;
  p.font_size = size;
  return GenericPatch{PatchKind::Teleprompter{p}, Scope::Teleprompter{}};
}

inline GenericPatch project_patch(const std::string& project_id, ProjectPatch p) {
  return GenericPatch{PatchKind::Project{std::move(p)}, Scope::Project{ProjectScope{project_id}}};
}

inline GenericPatch project_name(const std::string& project_id, const std::string& name) {
  ProjectPatch p;
  p.name = name;
  return project_patch(project_id, std::move(p));
}

// Opens projects (a root patch, recorded nowhere).
inline GenericPatch open_projects(const std::vector<std::string>& ids) {
  RootPatch p;
  for (const auto& id : ids) {
    Project project;
    project.id = id;
    p.projects_minsert.emplace(id, std::move(project));
  }
  return GenericPatch{PatchKind::Root{std::move(p)}, Scope::Root{}};
}

inline Scope project_scope(const std::string& id) { return Scope::Project{ProjectScope{id}}; }

inline std::vector<std::uint32_t> sequences(const std::vector<GenericPatchRecord>& records) {
  std::vector<std::uint32_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

// Everything a receiver has now, without waiting.
inline std::vector<manager::StoreUpdate> drain(manager::UpdateReceiver& rx) {
  std::vector<manager::StoreUpdate> out;
  while (auto u = rx.try_recv()) out.push_back(std::move(*u));
  return out;
}

// The test process's log records.
inline tavmir_test_log::Sink& logs() { return tavmir_test_log::sink(); }

}  // namespace store_test
