#include "process/main/runtime/actors/tour/actor.hpp"

#include "tavmir_async/async.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::tour {

namespace {

std::optional<tavmir_store::Scope> project_scope_of(const std::string& project_id) {
  return tavmir_store::Scope::Project{tavmir_store::ProjectScope{project_id}};
}

// Built before the co_await that sends it: g++ 12 destroys aggregate temporaries of a
// co_await expression twice.
tavmir_store::GenericCommand advice_command(tavmir_store::CommandKind kind, std::optional<tavmir_store::Scope> scope) {
  return tavmir_store::GenericCommandBuilder().kind(std::move(kind)).scope(std::move(scope)).build();
}

bool has_global(const std::set<AdviceKey>& advices) {
  for (const auto& key : advices) {
    if (!key.first) return true;
  }
  return false;
}

bool has_project_advice(const std::set<AdviceKey>& advices) {
  for (const auto& key : advices) {
    if (key.first) return true;
  }
  return false;
}

class TourLoop {
 public:
  explicit TourLoop(TourActor actor) : actor_(std::move(actor)) {}

  tavmir_async::Task<void> run() {
    tavmir_async::Interval ticks(actor_.period);
    Snapshot first = co_await take_snapshot(actor_.store, std::nullopt);
    previous_ = std::move(first.variables);
    for (;;) {
      co_await ticks.tick();
      co_await tick();
    }
  }

 private:
  tavmir_async::Task<void> tick() {
    Snapshot now = co_await take_snapshot(actor_.store, previous_);
    co_await create_global(now);
    co_await create_per_project(now);
    co_await close_advices(now);
    previous_ = std::move(now.variables);
  }

  tavmir_async::Task<void> create_global(const Snapshot& now) {
    if (has_global(now.advices)) co_return;
    for (const auto& rule : actor_.global) {
      if (created_.count(AdviceKey{std::nullopt, rule->id()}) != 0) continue;
      std::optional<tavmir_store::Advice> advice = rule->evaluate(now.variables);
      if (!advice) continue;
      created_.insert(AdviceKey{std::nullopt, advice->id});
      auto create = advice_command(tavmir_store::CommandKind::AdviceCreate{std::move(*advice)}, std::nullopt);
      co_await actor_.commands.send(std::move(create));
      co_return;
    }
  }

  tavmir_async::Task<void> create_per_project(const Snapshot& now) {
    if (has_project_advice(now.advices)) co_return;
    for (const auto& [project_id, project] : now.variables.projects) {
      for (const auto& rule : actor_.project) {
        if (created_.count(AdviceKey{project_id, rule->id()}) != 0) continue;
        std::optional<tavmir_store::Advice> advice = rule->evaluate(project_id, project, now.variables);
        if (!advice) continue;
        created_.insert(AdviceKey{project_id, advice->id});
        auto create =
            advice_command(tavmir_store::CommandKind::AdviceCreate{std::move(*advice)}, project_scope_of(project_id));
        co_await actor_.commands.send(std::move(create));
        break;
      }
    }
  }

  tavmir_async::Task<void> close_advices(const Snapshot& now) {
    for (const auto& [project_id, advice_id] : now.advices) {
      if (!project_id) {
        const GlobalAdviceRule* found = nullptr;
        for (const auto& rule : actor_.global) {
          if (rule->id() == advice_id) {
            found = rule.get();
            break;
          }
        }
        if (found == nullptr) {
          tavmir_log::warn(kLogTarget, "Could not find advice global rule for {}", advice_id);
        } else if (found->should_close(now.variables)) {
          auto close = advice_command(tavmir_store::CommandKind::AdviceClose{advice_id}, std::nullopt);
          co_await actor_.commands.send(std::move(close));
        }
        continue;
      }
      const ProjectTourVariables* project = tavmir::lookup(now.variables.projects, *project_id);
      const ProjectAdviceRule* found = nullptr;
      for (const auto& rule : actor_.project) {
        if (rule->id() == advice_id) {
          found = rule.get();
          break;
        }
      }
      if (found == nullptr) {
        tavmir_log::warn(kLogTarget, "Could not find advice project rule for {}", advice_id);
      } else if (project != nullptr && found->should_close(*project_id, *project, now.variables)) {
        auto close = advice_command(tavmir_store::CommandKind::AdviceClose{advice_id}, project_scope_of(*project_id));
        co_await actor_.commands.send(std::move(close));
      }
    }
  }

  TourActor actor_;
  std::optional<TourVariables> previous_;
  std::set<AdviceKey> created_;
};

tavmir_async::Task<void> run_tour(TourActor actor) {
  TourLoop loop(std::move(actor));
  try {
    co_await loop.run();
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    tavmir_log::error(kLogTarget, "Failed to initialize tour actor: {}", tavmir::Error::from_current().alternate_form());
  }
}

}  // namespace

const GlobalRules& global_rules() {
  static const GlobalRules rules;
  return rules;
}

const ProjectRules& project_rules() {
  static const ProjectRules rules;
  return rules;
}

tavmir_async::Task<Snapshot> take_snapshot(const tavmir_store::manager::StoreManager& store,
                                           std::optional<TourVariables> previous) {
  auto snap = [&previous](const tavmir_store::store::Store& s) {
    Snapshot out;
    out.variables = variables::compute(previous, s.root);
    for (const auto& [id, advice] : s.root.app.advices) out.advices.insert(AdviceKey{std::nullopt, id});
    for (const auto& [project_id, project] : s.root.projects) {
      for (const auto& [id, advice] : project.advices) out.advices.insert(AdviceKey{project_id, id});
    }
    return out;
  };
  const auto view = store.view();
  co_return co_await view.read_with(snap);
}

void spawn(TourActor actor) { tavmir_async::spawn(run_tour(std::move(actor))).detach(); }

}  // namespace tavmir::process::main::runtime::actors::tour
