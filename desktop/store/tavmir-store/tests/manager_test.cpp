// The store manager: numbering, the order of updates, recording, undo and redo.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "store_support.hpp"
#include "tavmir_store_core/patch.hpp"

namespace store_test {
namespace manager_test {

using manager::StoreManager;
using manager::StoreUpdate;

// One step of a test script. An Apply uses only the command, while an Undo or Redo uses only the
// project id; the other member stays empty.
struct Op {
  enum Kind { Apply, Undo, Redo } kind;
  GenericCommand command;
  std::string project;
};

Op apply(GenericCommand c) { return Op{Op::Apply, std::move(c), {}}; }
Op undo(std::string project) { return Op{Op::Undo, {}, std::move(project)}; }
Op redo(std::string project) { return Op{Op::Redo, {}, std::move(project)}; }

// Takes the manager and the operation by value, so both live in the coroutine's frame for as long
// as it may be suspended. A copy of the manager works on the same store: the tests change the
// state through this copy and then read the change through their own manager.
tavmir_async::Task<void> perform(StoreManager m, Op op) {
  switch (op.kind) {
    case Op::Apply:
      co_await m.apply_command(std::move(op.command));
      break;
    case Op::Undo:
      co_await m.undo(std::move(op.project));
      break;
    case Op::Redo:
      co_await m.redo(std::move(op.project));
      break;
  }
}

// Runs one operation to its end before returning, so a test can drain its receiver straight
// afterwards. An exception from the manager comes out of this call, which the failure tests rely
// on.
void perform_now(const StoreManager& m, Op op) { run(perform(m, std::move(op))); }

// Turns an update into a short text that can be compared in one line: records 2 and 3 give
// "Patch[2,3]", and a history of one undo and no redo entries gives "History(p,1,0)", with the
// undo count first.
std::string describe(const StoreUpdate& u) {
  if (const auto* records = u.patch_records()) {
    std::string out = "Patch[";
    // "Patch[" is 6 characters long, so a comma is written only once a number already follows the
    // bracket.
    for (const auto& r : *records) out += (out.size() > 6 ? "," : "") + std::to_string(r.sequence);
    return out + "]";
  }
  // An update without patch records is taken to be a history update, so the pointer is used
  // without a test.
  const auto* h = u.history_update();
  return "History(" + h->project_id + "," + std::to_string(h->undo) + "," + std::to_string(h->redo) + ")";
}

std::vector<std::string> describe(const std::vector<StoreUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) out.push_back(describe(u));
  return out;
}

// Returns a copy of the whole store, including patch_sequence, so a snapshot taken before a
// command is not changed by it and can be compared later.
Store snapshot(const StoreManager& m) { return run(m.view().read()); }

// A command with one font-size patch for each size, which makes the number of patches easy to
// choose; no sizes give a command with no patches at all. Without a scope it addresses no project.
GenericCommand fonts(std::vector<double> sizes, std::optional<Scope> scope = std::nullopt,
                     std::optional<std::uint32_t> transaction = std::nullopt,
                     std::optional<std::uint32_t> interaction = std::nullopt) {
  std::vector<GenericPatch> patches;
  for (double s : sizes) patches.push_back(font_size(s));
  return patches_command(patches, std::move(scope), transaction, interaction);
}

// The listed updates are those of op alone, whereas sequence_after counts every patch since the
// manager was made, setup included.
struct OrderCase {
  const char* name;
  std::vector<Op> setup;
  Op op;
  std::vector<std::string> updates;
  std::uint32_t sequence_after;
};

// Each patch takes the next number, and an undo or redo takes new numbers too instead of going
// back. In the "undo" case the open takes 1, the two font sizes 2 and 3, and the undo 4 and 5. A
// history update appears only when the command has both a project scope and an interaction and
// carries patches; it comes before the patches of a command but after those of an undo or redo.
TEST(StoreManager, NumberingAndOrderOfUpdates) {
  const auto p = project_scope("p");
  const GenericCommand open = patches_command({open_projects({"p"})}, std::nullopt);
  const OrderCase cases[] = {
      {"first command", {}, apply(fonts({20})), {"Patch[1]"}, 1},
      {"41 then three patches", {apply(fonts(std::vector<double>(41, 17.0)))}, apply(fonts({1, 2, 3})),
       {"Patch[42,43,44]"}, 44},
      {"recorded: History before Patch", {apply(open)}, apply(fonts({20, 21}, p, std::nullopt, 1)),
       {"History(p,1,0)", "Patch[2,3]"}, 3},
      {"project without interaction", {apply(open)}, apply(fonts({20}, p)), {"Patch[2]"}, 2},
      {"recorded without patches", {apply(open)}, apply(fonts({}, p, 4, 1)), {}, 1},
      {"application scope", {}, apply(fonts({20}, Scope::Settings{}, 1, 1)), {"Patch[1]"}, 1},
      {"undo: Patch before History", {apply(open), apply(fonts({20, 21}, p, std::nullopt, 1))}, undo("p"),
       {"Patch[4,5]", "History(p,0,1)"}, 5},
      {"redo", {apply(open), apply(fonts({20, 21}, p, std::nullopt, 1)), undo("p")}, redo("p"),
       {"Patch[6,7]", "History(p,1,0)"}, 7},
      {"undo with nothing to undo", {apply(fonts({20}, p))}, undo("p"), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case makes the numbers start at 1 again.
    auto m = test_manager();
    auto rx = m.subscribe();
    for (const auto& op : c.setup) perform_now(m, op);
    // Throws away the updates of the setup, which were sent to the same receiver, so that the
    // comparison below sees those of op only.
    drain(rx);
    perform_now(m, c.op);
    EXPECT_EQ(describe(drain(rx)), c.updates);
    EXPECT_EQ(snapshot(m).patch_sequence, c.sequence_after);
  }
}

// Work without a receiver is neither logged as an error nor kept for a later one, yet it is
// numbered and recorded as usual: open, font size and undo take 1 to 3, so the redo, the first
// update a receiver sees, carries 4.
TEST(StoreManager, NothingIsSentWithoutReceivers) {
  auto m = test_manager();
  // Empties the log first, so that the check below covers only the three operations in between.
  logs().take();
  perform_now(m, apply(patches_command({open_projects({"p"})}, std::nullopt)));
  perform_now(m, apply(fonts({20}, project_scope("p"), 1, 1)));
  perform_now(m, undo("p"));
  EXPECT_TRUE(logs().take().empty());
  auto rx = m.subscribe();
  EXPECT_TRUE(drain(rx).empty());
  perform_now(m, redo("p"));
  EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"Patch[4]", "History(p,1,0)"}));
}

// The channel keeps the latest 16384 updates and, through their records, their patches: a
// patch holds the record of its own kind, not room for the largest kind (once 1.4 KB in
// every patch, so 16384 updates of two small records held about 50 MB).
TEST(StoreManager, APatchIsHeldAtTheSizeOfItsOwnKind) {
  EXPECT_LE(sizeof(PatchKind), 2 * sizeof(void*));
  // A patch that held its record inline would need at least the room of its scope and of a
  // TakePatch together, so this bound fails as soon as the record moves into the patch.
  EXPECT_LT(sizeof(GenericPatch), sizeof(Scope) + sizeof(TakePatch));
  // The record itself is the patch's, as before, on the wire and in memory.
  TakePatch ended;
  ended.ended_at = 160.0;
  const GenericPatch patch{PatchKind::Take{ended}, Scope::Take{TakeScope{"p", "t", "s"}}};
  EXPECT_EQ(tavmir_serde::to_text(patch),
            R"({"kind":{"__patch_kind":"Take","ended_at":160.0},"scope":{"kind":"Take","project_id":"p","take_id":"t","scene_id":"s"}})");
  // The patch read back has a record of its own, so this equality holds only if patches compare by
  // content and not by the address of the record.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<GenericPatch>(tavmir_serde::to_text(patch)), patch);
}

// The three commands share transaction 5 but have interactions 0, 1 and 2, and one undo takes all
// of them back. The open uses number 1 and the commands 2 to 7; undoing their six patches uses 8
// to 13 and redoing them 14 to 19. The counts in the History updates are entries, not steps, hence
// 3.
TEST(StoreManager, UndoOfAStepOfThreeEntries) {
  auto m = test_manager();
  perform_now(m, apply(patches_command({open_projects({"p"})}, std::nullopt)));
  const Store before = snapshot(m);
  for (int i = 0; i < 3; ++i) {
    perform_now(m, apply(patches_command({project_name("p", "n" + std::to_string(i)), font_size(20.0 + i)},
                                         project_scope("p"), 5, static_cast<std::uint32_t>(i))));
  }
  const Store after = snapshot(m);
  EXPECT_EQ(after.patch_sequence, 7u);
  auto rx = m.subscribe();
  perform_now(m, undo("p"));
  EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"Patch[8,9,10,11,12,13]", "History(p,0,3)"}));
  Store undone = snapshot(m);
  // Only the roots are compared: the undone store has the old content but a higher patch_sequence,
  // 13 instead of 1.
  EXPECT_EQ(undone.root, before.root);
  perform_now(m, redo("p"));
  EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"Patch[14,15,16,17,18,19]", "History(p,3,0)"}));
  EXPECT_EQ(snapshot(m).root, after.root);
}

// Entries belong to one step when they share a transaction or an interaction. N (7,1) is undone
// first, M (7,2) goes with it by transaction 7 and O (8,1) by interaction 1, so a single undo
// restores "start". Redo starts at the other end: O comes back alone, since the next entry, M,
// shares neither id with it, and the second redo brings M and N together.
TEST(StoreManager, RedoAfterAStepGroupedByBothIds) {
  auto m = test_manager();
  const auto p = project_scope("p");
  perform_now(m, apply(patches_command({open_projects({"p"}), project_name("p", "start")}, std::nullopt)));
  perform_now(m, apply(patches_command({project_name("p", "O")}, p, 8, 1)));
  perform_now(m, apply(patches_command({project_name("p", "M")}, p, 7, 2)));
  perform_now(m, apply(patches_command({project_name("p", "N")}, p, 7, 1)));
  // Reads the store again at each call, so it gives the name after the latest undo or redo.
  auto name = [&m] { return snapshot(m).root.projects.at("p").name; };
  auto rx = m.subscribe();
  perform_now(m, undo("p"));
  EXPECT_EQ(name(), "start");
  perform_now(m, redo("p"));
  EXPECT_EQ(name(), "O");
  perform_now(m, redo("p"));
  EXPECT_EQ(name(), "N");
  // The open and the first name took 1 and 2 and the three renames 3 to 5, so the undo starts at
  // 6. The History counts show the split of the redo: first one entry, then the other two.
  EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"Patch[6,7,8]", "History(p,0,3)", "Patch[9]",
                                                          "History(p,1,2)", "Patch[10,11]", "History(p,3,0)"}));
}

// An undo or redo for a project that no command has addressed is an error, not an empty step.
// "known" was never opened either, but a command with its scope is enough to give it a history.
TEST(StoreManager, UnknownProjectHasNoHistory) {
  auto m = test_manager();
  perform_now(m, apply(fonts({20}, project_scope("known"))));
  for (auto op : {undo("p"), redo("p")}) {
    try {
      perform_now(m, op);
      // Without this line a call that returns normally would let the test pass.
      ADD_FAILURE() << "no error";
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(e.text(), "Project not found");
    }
    // Every lock is free again (a read of the state passes no writer).
    EXPECT_TRUE(m.state().try_read().has_value());
    // Getting the write lock at once shows that the failed call has left no reader or writer on
    // the histories.
    EXPECT_TRUE(m.histories()->try_write().has_value());
  }
  perform_now(m, undo("known"));  // addressed before: an empty step
}

// Reads the weight and the number of undo entries of one project under its lock, after setting a
// new limit if one is given. The histories' read guard is declared first and so released last,
// after the project's own. Setting the limit drops nothing here; it takes effect as later entries
// are recorded.
tavmir_async::Task<std::pair<std::size_t, std::size_t>> history_weight(StoreManager m, std::string project,
                                                                        std::optional<std::size_t> limit) {
  auto histories = co_await m.histories()->read();
  auto history = co_await histories->lock_project(std::move(project));
  if (limit) history->limit_bytes = *limit;
  co_return std::pair<std::size_t, std::size_t>{history->bytes, history->undo.size()};
}

// Through a long session a project's history stays within its limit and still undoes the
// newest steps; it outlives the project's close, and undoes after the project is opened again.
TEST(StoreManager, AHistoryKeepsWithinItsLimitAndOutlivesTheClose) {
  auto m = test_manager();
  const auto p = project_scope("p");
  // For 0 to 39 the number runs from 10 to 49, so all names have the same length and the entries
  // can weigh the same.
  auto name = [](int i) { return "name " + std::to_string(10 + i); };
  auto rename = [&](int i) {
    GenericCommand c;
    c.kind = CommandKind::ProjectNameUpdate{name(i)};
    c.scope = p;
    // Each rename has its own interaction and no transaction, so each one is a step by itself and
    // an undo takes back exactly one.
    c.interaction = static_cast<std::uint32_t>(100 + i);  // every entry of one weight
    perform_now(m, apply(std::move(c)));
  };
  // Creates the project with no scope and no interaction, so opening it adds no entry to the
  // history that the test counts.
  auto open = [&](const std::string& as) {
    Project project;
    project.id = "p";
    project.name = as;
    GenericCommand c;
    c.kind = CommandKind::ProjectCreate{std::move(project)};
    perform_now(m, apply(std::move(c)));
  };
  auto held_name = [&] { return snapshot(m).root.projects.at("p").name; };
  open(name(0));
  rename(1);
  // With a single rename recorded, the weight of the whole history is the weight of one entry;
  // five times that is the limit set next.
  const std::size_t one = run(history_weight(m, "p", std::nullopt)).first;
  run(history_weight(m, "p", 5 * one));
  for (int i = 2; i < 40; ++i) {
    rename(i);
    const auto [bytes, entries] = run(history_weight(m, "p", std::nullopt));
    EXPECT_LE(bytes, 5 * one) << i;
    // The number of entries grows to 5 and then stays there, since each new one pushes out the
    // oldest: 2 after rename 2, 5 after rename 5, and still 5 after rename 39, when the renames 35
    // to 39 are left.
    EXPECT_EQ(entries, std::min<std::size_t>(static_cast<std::size_t>(i), 5)) << i;
  }

  GenericCommand close;
  close.kind = CommandKind::ProjectClose{};
  close.scope = p;
  perform_now(m, apply(std::move(close)));
  EXPECT_FALSE(snapshot(m).root.projects.contains("p"));
  // The history is kept apart from the project in the store, so all five entries are still there
  // although the project is gone; the close, having no interaction, adds none.
  EXPECT_EQ(run(history_weight(m, "p", std::nullopt)).second, 5u);

  // Opened under the name of the last rename, the project is in the state the newest entry
  // expects. Undoing rename 39 gives name 38, and the fifth undo, of rename 35, gives name 34.
  open(name(39));
  for (int i = 38; i >= 34; --i) {
    perform_now(m, undo("p"));
    EXPECT_EQ(held_name(), name(i));
  }
  perform_now(m, undo("p"));  // what went past the limit is not undone
  EXPECT_EQ(held_name(), name(34));
  EXPECT_EQ(run(history_weight(m, "p", std::nullopt)).second, 0u);
}

// A newly recorded command drops what could still be redone. The open, the scene and the undo take
// 1 to 3, so the rename is patch 4, and its History update reports one undo entry and a redo count
// that has fallen from 1 to 0.
TEST(StoreManager, RecordingEmptiesTheRedoHistory) {
  auto m = test_manager();
  const auto p = project_scope("p");
  perform_now(m, apply(patches_command({open_projects({"p"})}, std::nullopt)));
  ProjectPatch add;
  add.scenes_minsert.emplace("s", Scene{});
  perform_now(m, apply(patches_command({project_patch("p", add)}, p, std::nullopt, 1)));
  perform_now(m, undo("p"));  // the scene is gone; its redo would insert it again
  auto rx = m.subscribe();
  perform_now(m, apply(patches_command({project_name("p", "later")}, p, std::nullopt, 2)));
  EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"History(p,1,0)", "Patch[4]"}));
  const Store before = snapshot(m);
  // With the redo history empty a redo is a step without effect: no error, no update and no number
  // used.
  perform_now(m, redo("p"));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(snapshot(m), before);
  EXPECT_TRUE(before.root.projects.at("p").scenes.empty());
}

// A change that brings a take into the project, recorded or not (a recording's
// "take.create"), empties the redo history and tells so before its patches; another change
// without an interaction keeps it.
TEST(StoreManager, ATakeBroughtEmptiesTheRedoHistory) {
  auto m = test_manager();
  const auto p = project_scope("p");
  perform_now(m, apply(patches_command({open_projects({"p"})}, std::nullopt)));
  ProjectPatch add;
  add.scenes_minsert.emplace("s", Scene{});
  perform_now(m, apply(patches_command({project_patch("p", add)}, p, std::nullopt, 1)));
  perform_now(m, apply(patches_command({project_name("p", "b")}, p, std::nullopt, 2)));
  perform_now(m, undo("p"));  // records 1 to 4; "b" waits in the redo history
  auto rx = m.subscribe();
  // Has a project scope but no interaction, so it is applied without being recorded. The single
  // patch update shows that the redo entry "b" is still there.
  perform_now(m, apply(patches_command({project_name("p", "c")}, p)));
  EXPECT_EQ(describe(drain(rx)), std::vector<std::string>{"Patch[5]"});
  ScenePatch take;
  take.takes_minsert["t"].id = "t";
  // The take arrives inside a patch of its scene, not in a patch of kind Take, so the kind of a
  // patch alone does not tell whether it brings a take.
  const GenericPatch recorded{PatchKind::Scene{take}, Scope::Scene{SceneScope{"p", "s"}}};
  perform_now(m, apply(patches_command({recorded}, p)));
  // The undo count stays 1, for the inserted scene, because this command is not recorded either;
  // only the redo count changes, from 1 to 0.
  EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"History(p,1,0)", "Patch[6]"}));
  perform_now(m, redo("p"));
  EXPECT_TRUE(drain(rx).empty());
  // Had "b" still been in the redo history, the redo would have replaced the name "c".
  EXPECT_EQ(snapshot(m).root.projects.at("p").name, "c");
}

// A command on a project that changes nothing is no step of the user's: no undo entry, no
// patch, the redo history kept (a redo still brings back what was undone), the numbers free.
TEST(StoreManager, ACommandThatChangesNothingLeavesNoTrace) {
  // In each case the command has interaction 9 and a scope inside project "p", so it would be
  // recorded if it changed anything. A missing scene counts as no change, not as an error.
  const auto p = project_scope("p");
  Scene scene{};
  scene.id = "s";
  scene.name = "Intro";
  ProjectPatch add;
  add.scenes_minsert.emplace("s", scene);
  const Scope in_scene = Scope::Scene{SceneScope{"p", "s"}};
  const Scope missing_scene = Scope::Scene{SceneScope{"p", "gone"}};
  ScenePatch same_name;
  // A patch field is an optional around the field's own type, and the name is itself optional;
  // this is a name that is set, to the value the scene already has.
  same_name.name = std::optional<std::string>("Intro");
  auto command_of = [](CommandKind kind, Scope scope) {
    GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    c.interaction = 9;
    return c;
  };
  struct Case {
    const char* name;
    GenericCommand command;
    bool changes;
  };
  // The last case guards the other side: one patch that changes something makes the whole command
  // count.
  const Case cases[] = {
      {"no patch", patches_command({}, p, std::nullopt, 9), false},
      {"an empty project patch", patches_command({project_patch("p", {})}, p, std::nullopt, 9), false},
      {"the name it has", patches_command({project_name("p", "a")}, p, std::nullopt, 9), false},
      {"a patch of a scene that is not there",
       patches_command({GenericPatch{PatchKind::Scene{same_name}, missing_scene}}, p, std::nullopt, 9), false},
      {"a rename to the current name", command_of(CommandKind::ProjectSceneNameUpdate{"Intro"}, in_scene), false},
      {"a rename of a scene that is not there", command_of(CommandKind::ProjectSceneNameUpdate{"X"}, missing_scene),
       false},
      {"the selection it has", command_of(CommandKind::ProjectTimelineSelectionUpdate{{}, std::nullopt}, p), false},
      {"one of two patches changes",
       patches_command({GenericPatch{PatchKind::Scene{same_name}, in_scene}, project_name("p", "c")}, p, std::nullopt,
                       9),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = test_manager();
    perform_now(m, apply(patches_command({open_projects({"p"}), project_patch("p", add)}, std::nullopt)));
    perform_now(m, apply(patches_command({project_name("p", "a")}, p, std::nullopt, 1)));
    perform_now(m, apply(patches_command({project_name("p", "b")}, p, std::nullopt, 2)));
    // The open and the scene are one command with two patches, 1 and 2; the names take 3 and 4 and
    // the undo 5. One undo entry, for "a", and one redo entry are left.
    perform_now(m, undo("p"));  // records 1 to 5; the name is "a", "b" waits in the redo history
    const Store before = snapshot(m);
    auto rx = m.subscribe();

    perform_now(m, apply(c.command));
    if (c.changes) {
      // Both patches are numbered, including the one that sets the name the scene already has; the
      // undo entries are now "a" and this command, and "b" can no longer be redone.
      EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"History(p,2,0)", "Patch[6,7]"}));
      continue;
    }
    EXPECT_EQ(describe(drain(rx)), std::vector<std::string>{});
    EXPECT_EQ(snapshot(m), before);
    perform_now(m, redo("p"));
    // The redo gets 6, the number directly after the undo, so the command before it used none.
    EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"Patch[6]", "History(p,2,0)"}));
    EXPECT_EQ(snapshot(m).root.projects.at("p").name, "b");
  }
}

// Building this patch succeeds; the refusal comes when it is applied, which lets a test place the
// failure at a chosen point in a list of patches.
GenericPatch refused_patch(const std::string& project_id) {
  ProjectPatch bad;
  bad.timeline_selection_lremove.push_back(5);  // the list is empty
  return project_patch(project_id, bad);
}

TEST(StoreManager, FailedCommandLeavesNoTrace) {
  auto m = test_manager();
  const auto p = project_scope("p");
  perform_now(m, apply(patches_command({open_projects({"p"})}, std::nullopt)));
  const Store before = snapshot(m);
  auto rx = m.subscribe();

  // Refused in the middle: the first patch was applied and is taken back.
  try {
    // The refused patch stands last, after one that changes the font size and one that renames the
    // project, so the manager has changes in two parts of the state to take back.
    perform_now(m, apply(patches_command({font_size(30), project_name("p", "x"), refused_patch("p")}, p, 1, 1)));
    ADD_FAILURE() << "no error";
  } catch (const store::StoreError& e) {
    EXPECT_EQ(e.kind(), store::StoreError::Kind::Error);
  }
  // A reducer's failure.
  GenericCommand failing = failing_command(p, 1, 1);
  EXPECT_THROW(perform_now(m, apply(failing)), store::StoreError);

  // The comparison covers patch_sequence too, so the numbers of the failed commands are given back
  // together with their changes.
  EXPECT_EQ(snapshot(m), before);
  EXPECT_TRUE(drain(rx).empty());
  // The history was created, and holds nothing.
  perform_now(m, undo("p"));
  EXPECT_TRUE(drain(rx).empty());
  // The next command gets the next number.
  perform_now(m, apply(fonts({31})));
  EXPECT_EQ(describe(drain(rx)), (std::vector<std::string>{"Patch[2]"}));
}

// When an undo fails halfway, the state, the numbers and the entries must all be as before, or the
// user would lose a step that was not undone.
TEST(StoreManager, FailedUndoStepIsPutBack) {
  auto m = test_manager();
  const auto p = project_scope("p");
  perform_now(m, apply(patches_command({open_projects({"p"})}, std::nullopt)));
  {
    // One step of two entries; the newer one applies first and succeeds, the older one is
    // refused.
    auto histories = m.histories()->blocking_write();
    // The entries are pushed straight into the history, since a command whose undo is refused is
    // hard to get by applying commands. The block ends before the undo below, which needs the
    // locks held here.
    auto h = run(histories->lock_or_create_project("p"));
    // Each entry holds the patches that undo it and the command it came from. Both commands have
    // transaction 3, which makes them one step, and their last arguments, 0 and 1, identify them
    // in the checks at the end.
    h->push_undo_entries(
        {history::HistoryEntry{{std::make_shared<const GenericPatch>(refused_patch("p"))},
                               patches_command({}, p, 3, 1, 0)},
         history::HistoryEntry{{std::make_shared<const GenericPatch>(font_size(40))}, patches_command({}, p, 3, 2, 1)}});
  }
  const Store before = snapshot(m);
  auto rx = m.subscribe();
  EXPECT_THROW(perform_now(m, undo("p")), store::StoreError);
  // The font size 40 of the newer entry was applied before the older one was refused, so an equal
  // store shows that it was taken back.
  EXPECT_EQ(snapshot(m), before);
  EXPECT_TRUE(drain(rx).empty());
  auto histories = m.histories()->blocking_read();
  auto h = run(histories->lock_project("p"));
  ASSERT_EQ(h->undo.size(), 2u);
  // The entries run from oldest to newest, so the order must be 0, 1 again; put back the other way
  // round, the next undo would apply them in the wrong order.
  EXPECT_EQ(command_number(h->undo[0].command), 0);
  EXPECT_EQ(command_number(h->undo[1].command), 1);
  EXPECT_TRUE(h->redo.empty());
}

// Any sequence of recorded commands, undos and redos leaves the state equal to a replay of
// the commands that are done (in the undo histories), and every subscriber that applies the
// broadcast records holds the same state.
TEST(StoreManager, RandomSequencesMatchAReplay) {
  const std::vector<std::string> projects = {"a", "b"};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. With the seed shown in the trace, a failing sequence can be run again.
    auto pick = [&rng](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };

    auto m = test_manager();
    perform_now(m, apply(patches_command({open_projects(projects)}, std::nullopt)));
    const Store start = snapshot(m);
    // Starts as a copy of the state at the moment of subscribing and is changed below only by the
    // records received.
    Store follower = start;
    auto rx = m.subscribe();

    // A random change to one project, with only three scene ids and small list positions. That
    // makes changes meet often: a scene is inserted twice, removed when absent or renamed after
    // its removal, and a list position may lie past the end, which the store refuses.
    auto random_patch = [&](const std::string& pid) -> GenericPatch {
      const std::string scene = "s" + std::to_string(pick(3));
      ProjectPatch p;
      switch (pick(7)) {
        case 0:
          p.name = "name" + std::to_string(pick(100));
          break;
        case 1: {
          Scene s;
          s.id = scene;
          s.name = "scene" + std::to_string(pick(100));
          p.scenes_minsert.emplace(scene, std::move(s));
          break;
        }
        case 2:
          p.scenes_mremove.push_back(scene);
          break;
        case 3:
          p.timeline_selection_linsert.push_back(
              {static_cast<std::uint32_t>(pick(3)), TimelineSelection{scene, std::to_string(pick(100))}});
          break;
        case 4:
          p.timeline_selection_lremove.push_back(static_cast<std::uint32_t>(pick(3)));
          break;
        case 5:
          p.timeline_selection_lappend.push_back(TimelineSelection{scene, std::to_string(pick(100))});
          break;
        default: {
          ScenePatch s;
          s.name.emplace("renamed" + std::to_string(pick(100)));
          return GenericPatch{PatchKind::Scene{s}, Scope::Scene{SceneScope{pid, scene}}};
        }
      }
      return project_patch(pid, std::move(p));
    };

    int failures = 0;
    for (int step = 0; step < 150; ++step) {
      const std::string pid = projects[pick(2)];
      const int what = pick(10);
      try {
        // Of ten values 0 to 5 make a command, 6 and 7 an undo, 8 and 9 a redo, so the histories
        // tend to fill while both directions are used.
        if (what < 6) {
          std::vector<GenericPatch> patches;
          // Counts down to 0 inclusive, so a command has one to three patches.
          for (int i = pick(3); i >= 0; --i) patches.push_back(random_patch(pid));
          std::optional<std::uint32_t> transaction;
          if (pick(2) == 0) transaction = static_cast<std::uint32_t>(pick(3));
          // The interaction is present in each command, so a command that changes something is
          // recorded. Both ids come from 0 to 2, which makes steps of several entries frequent.
          // The step number marks the command for the sorting below.
          perform_now(m, apply(patches_command(patches, project_scope(pid), transaction,
                                               static_cast<std::uint32_t>(pick(3)), step)));
        } else {
          perform_now(m, what < 8 ? undo(pid) : redo(pid));
        }
      } catch (const store::StoreError&) {
        ++failures;  // a refused list position: nothing happened
      } catch (const tavmir::Error& e) {
        EXPECT_EQ(e.text(), "Project not found");  // undo before the first command
      }

      // The subscriber's copy follows.
      for (auto& u : drain(rx)) {
        // History updates carry no change of the state, so the copy passes over them.
        if (const auto* records = u.patch_records()) follower.apply_patch_records(*records);
      }
      const Store state = snapshot(m);
      // Also compares patch_sequence: a refused command must leave no gap between the two stores.
      ASSERT_EQ(follower, state) << "after step " << step;

      // Replay the commands that are done, in the order in which they were first made.
      std::vector<GenericCommand> done;
      {
        // The read lock is held only for this block and is free again before the next step's
        // command. A project that no command has addressed yet has no history, so locking it
        // throws; it then has no commands to add.
        auto histories = m.histories()->blocking_read();
        for (const auto& id : projects) {
          try {
            auto h = run(histories->lock_project(id));
            for (const auto& e : h->undo) done.push_back(e.command);
          } catch (const tavmir::Error&) {
          }
        }
      }
      // The projects have separate histories, so their commands are put back into one order by
      // step number. An entry that was undone and redone still has the number of the step that
      // first made it.
      std::sort(done.begin(), done.end(), [](const auto& x, const auto& y) {
        return command_number(x) < command_number(y);
      });
      Store replay = start;
      for (const auto& c : done) {
        // Numbers each command's patches from the replay's own sequence, as records must continue
        // the store they are applied to.
        replay.apply_patch_records(store::number_patches(replay.patch_sequence, command_patches(c)));
      }
      // Only the roots can agree: undos and redos used numbers in the real store that the replay
      // does not use.
      ASSERT_EQ(replay.root, state.root) << "after step " << step;
    }
    EXPECT_GT(failures, 0);  // the sequences do exercise refused commands
  }
}

}  // namespace manager_test
}  // namespace store_test
