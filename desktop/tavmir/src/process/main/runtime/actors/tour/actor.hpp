#pragma once

// The product tour actor: twice a second it computes the tour variables from the store and
// lets the advice rules decide which advice to show ("advice.create") and which to close
// ("advice.close"). The product's rule lists are empty; the actor takes its lists at start,
// so tests run rules of their own.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/tour/variables.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir::process::main::runtime::actors::tour {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::tour";
inline constexpr std::chrono::milliseconds kTickPeriod{500};

using variables::ProjectTourVariables;
using variables::TourVariables;

// A rule of the application's advices; its advice carries the rule's id.
class GlobalAdviceRule {
 public:
  virtual ~GlobalAdviceRule() = default;
  virtual std::string id() const = 0;
  virtual std::optional<tavmir_store::Advice> evaluate(const TourVariables& variables) const = 0;
  virtual bool should_close(const TourVariables& variables) const = 0;
};

// A rule of one project's advices.
class ProjectAdviceRule {
 public:
  virtual ~ProjectAdviceRule() = default;
  virtual std::string id() const = 0;
  virtual std::optional<tavmir_store::Advice> evaluate(const std::string& project_id,
                                                       const ProjectTourVariables& project,
                                                       const TourVariables& variables) const = 0;
  virtual bool should_close(const std::string& project_id, const ProjectTourVariables& project,
                            const TourVariables& variables) const = 0;
};

using GlobalRules = std::vector<std::shared_ptr<const GlobalAdviceRule>>;
using ProjectRules = std::vector<std::shared_ptr<const ProjectAdviceRule>>;

// The product's lists, in order (both empty).
const GlobalRules& global_rules();
const ProjectRules& project_rules();

// An advice by (project id or none, advice id).
using AdviceKey = std::pair<std::optional<std::string>, std::string>;

struct Snapshot {
  TourVariables variables;
  std::set<AdviceKey> advices;
};

// The new variables and the advices of the store, under the store's read lock.
tavmir_async::Task<Snapshot> take_snapshot(const tavmir_store::manager::StoreManager& store,
                                           std::optional<TourVariables> previous);

struct TourActor {
  tavmir_store::manager::StoreManager store;
  command::CommandActorHandle commands;
  GlobalRules global = global_rules();
  ProjectRules project = project_rules();
  std::chrono::milliseconds period = kTickPeriod;
};

// Starts the actor on the current runtime; it ends when a command cannot be sent.
void spawn(TourActor actor);

}  // namespace tavmir::process::main::runtime::actors::tour
