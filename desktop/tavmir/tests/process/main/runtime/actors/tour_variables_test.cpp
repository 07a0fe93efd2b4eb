// The tour variables over a changing state: what is remembered, what is frozen at first
// sight, and what is forgotten when a project closes.

#include "process/main/runtime/actors/tour/variables.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tavmir_store/app.hpp"

namespace tour_variables_test {

using namespace std::chrono_literals;
using tavmir::process::main::runtime::actors::tour::variables::compute;
using tavmir::process::main::runtime::actors::tour::variables::Now;
using tavmir::process::main::runtime::actors::tour::variables::ProjectTourVariables;
using tavmir::process::main::runtime::actors::tour::variables::TourVariables;
using tavmir_store::ActiveProjectTool;
using tavmir_store::Project;
using tavmir_store::Root;
using tavmir_store::Scene;

// Steady instants a second apart; the wall clock at 1000 s after the epoch.
Now at(int second) {
  // The steady clock moves with the argument while the wall clock stays fixed, so script ages in
  // these tests do not depend on which call is made.
  return Now{std::chrono::steady_clock::time_point(second * 1s), std::chrono::system_clock::time_point(1000s)};
}

// The three facts are set independently of each other. An empty script is enough to count as a
// script.
Scene scene(bool script, bool take, std::optional<double> last_script_update = std::nullopt) {
  Scene s;
  if (script) s.script.emplace();
  if (take) s.takes["t"].id = "t";
  s.last_script_update = last_script_update;
  return s;
}

// The project is taken by value, so the caller's copy keeps its own id. The id is set to the map
// key so that the two agree.
Root with_project(const std::string& id, Project project) {
  Root root;
  project.id = id;
  root.projects[id] = std::move(project);
  return root;
}

TEST(TourVariables, FirstCallSeesNoProjectAndTheNextFreezesTheStart) {
  Project p;
  p.scenes["a"] = scene(false, true);
  p.scenes["b"] = scene(false, false);
  Root root = with_project("P", p);

  const TourVariables first = compute(std::nullopt, root, at(1));
  // With no previous state the result records the start and leaves P out, although the root
  // already holds it.
  EXPECT_EQ(first.started_at, at(1).steady);
  EXPECT_TRUE(first.projects.empty());

  const TourVariables second = compute(first, root, at(2));
  EXPECT_EQ(second.started_at, at(1).steady);
  ASSERT_EQ(second.projects.size(), 1u);
  const ProjectTourVariables& seen = second.projects.at("P");
  // First sight is the second call, at 2 s, not the start of the variables at 1 s.
  EXPECT_EQ(seen.first_seen_at, at(2).steady);
  // Neither scene has a script, so this is true. Scene "a" alone has a take, which is enough to
  // make started_without_takes false and too little for all_scenes_have_takes.
  EXPECT_TRUE(seen.started_without_script);
  EXPECT_FALSE(seen.has_script);
  EXPECT_FALSE(seen.started_without_takes);
  EXPECT_FALSE(seen.has_takes_since_start);  // false at first sight, even with a take
  EXPECT_FALSE(seen.all_scenes_have_takes);

  // The sticky flags flip on the next call; the frozen facts stay.
  root.projects["P"].scenes["b"] = scene(true, true);
  root.projects["P"].active_tool = ActiveProjectTool::Record;
  const TourVariables third = compute(second, root, at(3));
  const ProjectTourVariables& later = third.projects.at("P");
  EXPECT_EQ(later.first_seen_at, at(2).steady);
  EXPECT_TRUE(later.started_without_script);
  EXPECT_TRUE(later.has_script);
  EXPECT_TRUE(later.has_takes_since_start);
  EXPECT_TRUE(later.all_scenes_have_takes);
  EXPECT_TRUE(later.has_used_record_tool);

  // Taking everything back leaves what was remembered.
  root.projects["P"].scenes.clear();
  // With Edit now active, the record flag can only come from the previous state.
  root.projects["P"].active_tool = ActiveProjectTool::Edit;
  const TourVariables fourth = compute(third, root, at(4));
  const ProjectTourVariables& last = fourth.projects.at("P");
  EXPECT_TRUE(last.has_script);
  EXPECT_TRUE(last.all_scenes_have_takes);
  EXPECT_TRUE(last.has_used_record_tool);
  EXPECT_TRUE(last.has_used_edit_tool);
  root.projects["P"].active_tool = ActiveProjectTool::Script;
  // The whole struct is compared at a later instant with a third tool active, so neither time nor
  // the Script tool may change what is remembered.
  EXPECT_EQ(compute(fourth, root, at(5)).projects.at("P"), last);
}

// An empty project does not count as having takes in all its scenes, though a plain "all of" over
// no scenes would say so.
TEST(TourVariables, ProjectWithoutScenes) {
  const Root root = with_project("P", Project{});
  // Two calls are needed: the inner one yields the start alone, the outer one sees the project.
  const TourVariables vars = compute(compute(std::nullopt, root, at(1)), root, at(2));
  const ProjectTourVariables& p = vars.projects.at("P");
  EXPECT_TRUE(p.started_without_script);
  EXPECT_TRUE(p.started_without_takes);
  EXPECT_FALSE(p.has_script);
  EXPECT_FALSE(p.has_takes_since_start);
  EXPECT_FALSE(p.all_scenes_have_takes);
  EXPECT_FALSE(p.seconds_since_last_script_update);
}

// Ages are counted from the wall clock at 1000 s: with 900 and 990.5 the newest is 990.5, giving
// 9.5. A newest change at 1000.5 gives no value instead of falling back to the 100 s of the older
// scene, and an age of exactly zero gives no value either.
TEST(TourVariables, SecondsSinceTheNewestScriptChange) {
  struct Case {
    const char* name;
    std::optional<double> a, b;
    std::optional<double> expected;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"newest of two", 900.0, 990.5, 9.5},
      {"one without", std::nullopt, 400.0, 600.0},
      {"newest in the future", 900.0, 1000.5, std::nullopt},
      {"newest is now", 1000.0, 10.0, std::nullopt},
  };
  for (const Case& c : cases) {
    Project p;
    p.scenes["a"] = scene(true, false, c.a);
    p.scenes["b"] = scene(true, false, c.b);
    const Root root = with_project("P", p);
    const TourVariables first = compute(std::nullopt, root, at(1));
    EXPECT_EQ(compute(first, root, at(2)).projects.at("P").seconds_since_last_script_update, c.expected) << c.name;
  }
}

TEST(TourVariables, ClosingAndReopeningResetsTheProject) {
  Project p;
  p.scenes["a"] = scene(false, false);
  p.active_tool = ActiveProjectTool::Record;
  // Passing one root or the other to compute plays the closing and opening of projects.
  Root open = with_project("P", p);
  Root other = with_project("Q", Project{});

  TourVariables vars = compute(compute(std::nullopt, open, at(1)), open, at(2));
  open.projects["P"].scenes["a"] = scene(true, true);
  vars = compute(vars, open, at(3));
  // The take was added after first sight, so it counts as new here.
  EXPECT_TRUE(vars.projects.at("P").has_takes_since_start);

  vars = compute(vars, other, at(4));  // P closed
  EXPECT_EQ(vars.projects.count("P"), 0u);
  ASSERT_EQ(vars.projects.count("Q"), 1u);

  // The tool is switched before reopening; with Record still active, a flag set afresh could not
  // be told from one that was kept.
  open.projects["P"].active_tool = ActiveProjectTool::Script;
  vars = compute(vars, open, at(5));
  const ProjectTourVariables& again = vars.projects.at("P");
  EXPECT_EQ(again.first_seen_at, at(5).steady);
  // The scene got its script and take before the project closed, so the facts about the start are
  // taken anew from the present scenes.
  EXPECT_FALSE(again.started_without_script);
  EXPECT_FALSE(again.started_without_takes);
  EXPECT_FALSE(again.has_takes_since_start);
  EXPECT_FALSE(again.has_used_record_tool);
  EXPECT_TRUE(again.all_scenes_have_takes);
  // Closing a project does not touch the start shared by all projects.
  EXPECT_EQ(vars.started_at, at(1).steady);
}

}  // namespace tour_variables_test
