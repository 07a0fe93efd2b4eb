#pragma once

// A real StoreManager started from a given state tree, and the tables that drive the
// application slices' commands through it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "store_support.hpp"

namespace store_test {

// Every field of the root, as one patch.
inline GenericPatch whole_root(const Root& root) {
  RootPatch p;
  p.app = root.app;
  p.recorder = root.recorder;
  p.capture = root.capture;
  p.teleprompter = root.teleprompter;
  p.player = root.player;
  p.settings = root.settings;
  p.projects = root.projects;
  p.project_loading_sessions = root.project_loading_sessions;
  p.logs_dialog = root.logs_dialog;
  p.windows = root.windows;
  p.account = root.account;
  p.feedback_reporting = root.feedback_reporting;
  return GenericPatch{PatchKind::Root{std::move(p)}, Scope::Root{}};
}

// The wall clock that the store's reducers read, and the ids they get: "id-1", "id-2", ...
inline const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1700000000)};

class Harness {
 public:
  explicit Harness(const Root& start, manager::StoreManager::Reduce reduce = &test_reduce)
      : m_(std::move(reduce), store::Environment{std::make_shared<FixedClock>(kNow), std::make_shared<CountingIds>()}) {
    run(m_.apply_command(patches_command({whole_root(start)}, std::nullopt)));
    rx_.emplace(m_.subscribe());
  }

  // Applies the command; the wire form of each patch it produced outside a project (the
  // project's reducers have tests of their own), or "error: " and the failure's message, in
  // which case nothing may have changed or been sent.
  std::vector<std::string> apply(GenericCommand c) {
    const Store before = snapshot();
    try {
      run(m_.apply_command(std::move(c)));
    } catch (const store::StoreError& e) {
      EXPECT_EQ(snapshot(), before);
      EXPECT_TRUE(drain(*rx_).empty());
      return {std::string("error: ") + e.what()};
    }
    std::vector<std::string> out;
    for (const auto& update : drain(*rx_)) {
      if (const auto* records = update.patch_records()) {
        for (const auto& r : *records) {
          if (r.patch->scope.project_id() == nullptr) out.push_back(tavmir_serde::to_text(*r.patch));
        }
      }
    }
    return out;
  }

  Store snapshot() const { return run(m_.view().read()); }
  const manager::StoreManager& manager() const { return m_; }

 private:
  manager::StoreManager m_;
  std::optional<manager::UpdateReceiver> rx_;
};

// The wire form of a patch of an entity whose scope carries no ids: `keys` are the patch's
// keys as JSON members ("" for none).
inline std::string patch(const std::string& kind, const std::string& keys) {
  return R"({"kind":{"__patch_kind":")" + kind + "\"" + (keys.empty() ? "" : "," + keys) + R"(},"scope":{"kind":")" +
         kind + "\"}}";
}

// One command against a state: the patches it yields (or its error) and what must hold after.
struct SliceCase {
  const char* name;
  std::function<void(Root&)> given;  // changes to fixture::root(); may be empty
  GenericCommand command;
  std::vector<std::string> patches;
  std::function<void(const Root&)> then;  // may be empty
};

inline void run_cases(const std::vector<SliceCase>& cases) {
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Root start = fixture::root();
    if (c.given) c.given(start);
    Harness h(start);
    EXPECT_EQ(h.apply(c.command), c.patches);
    if (c.then) c.then(h.snapshot().root);
  }
}

template <class Kind>
GenericCommand cmd(Kind kind, std::optional<Scope> scope = std::nullopt) {
  GenericCommand c;
  c.kind = std::move(kind);
  c.scope = std::move(scope);
  return c;
}

}  // namespace store_test
