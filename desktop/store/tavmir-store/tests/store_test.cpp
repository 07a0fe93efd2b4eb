// Reducing commands into patches and applying numbered patch records.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store_support.hpp"
#include "tavmir_store_core/patch.hpp"

namespace store_test {
namespace store_test {

// A record whose patch sets the font size to ten times its number, so that every inverse
// tells which record it undoes.
GenericPatchRecord font_record(std::uint32_t sequence) {
  return {sequence, std::make_shared<const GenericPatch>(font_size(sequence * 10.0))};
}

double inverse_font_size(const SharedPatch& inverse) {
  return *std::get<PatchKind::Teleprompter>(inverse->kind.value).value->font_size;
}

struct ApplyCase {
  const char* name;
  std::vector<std::uint32_t> records;
  std::uint32_t sequence_after;
  std::vector<double> inverses;        // font sizes held by the returned inverses, in order
  bool non_contiguous;
  std::vector<std::uint32_t> ignored;  // records skipped with the warning
};

TEST(ApplyPatchRecords, NumberingRules) {
  const ApplyCase cases[] = {
      {"three in a row", {5, 6, 7}, 7, {60.0, 50.0, 16.0}, false, {}},
      {"old record skipped", {3, 5}, 5, {16.0}, false, {3}},
      {"only an old record", {4}, 4, {}, false, {4}},
      {"gap after one", {5, 7}, 5, {}, true, {}},
      {"gap at once", {6}, 4, {}, true, {}},
      {"nothing", {}, 4, {}, false, {}},
  };
  logs().take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.patch_sequence = 4;
    std::vector<GenericPatchRecord> records;
    for (auto s : c.records) records.push_back(font_record(s));

    std::vector<double> got;
    bool non_contiguous = false;
    try {
      for (const auto& inverse : store.apply_patch_records(records)) got.push_back(inverse_font_size(inverse));
    } catch (const store::StoreError& e) {
      non_contiguous = e.kind() == store::StoreError::Kind::NonContiguous;
      EXPECT_STREQ(e.what(), "Patch sequence is not contiguous");
    }
    EXPECT_EQ(non_contiguous, c.non_contiguous);
    EXPECT_EQ(store.patch_sequence, c.sequence_after);
    EXPECT_EQ(got, c.inverses);
    // The font size is that of the last record applied.
    EXPECT_EQ(store.root.teleprompter.font_size, c.sequence_after > 4 ? c.sequence_after * 10.0 : 16.0);

    std::vector<std::string> expected_warnings;
    for (auto s : c.ignored) {
      expected_warnings.push_back(
          "Received patch with sequence number less than or equal to the current patch sequence number, "
          "ignoring it. Current: 4, received: " +
          std::to_string(s));
    }
    std::vector<std::string> warnings;
    for (const auto& line : logs().take()) {
      EXPECT_EQ(line.level, tavmir_log::Level::Warn);
      EXPECT_EQ(line.target, "tavmir_store::store");
      warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, expected_warnings);
  }
}

TEST(ApplyPatchRecords, MissingEntityUsesItsNumberWithoutInverse) {
  Store store;
  store.patch_sequence = 9;
  ScenePatch scene;
  scene.name.emplace("x");
  auto patch = std::make_shared<const GenericPatch>(
      GenericPatch{PatchKind::Scene{scene}, Scope::Scene{SceneScope{"no-project", "no-scene"}}});
  Store before = store;
  EXPECT_TRUE(store.apply_patch_records({{10, patch}}).empty());
  EXPECT_EQ(store.patch_sequence, 10u);
  EXPECT_EQ(store.root, before.root);
}

TEST(ApplyPatchRecords, RefusedPatchStopsWithoutUsingItsNumber) {
  Store store;
  store.apply_patch_records({{1, std::make_shared<const GenericPatch>(open_projects({"p"}))}});
  ProjectPatch bad;
  bad.timeline_selection_linsert.push_back({3, TimelineSelection{"s", "seg"}});  // the list is empty
  const std::vector<GenericPatchRecord> records = {
      font_record(2), {3, std::make_shared<const GenericPatch>(project_patch("p", bad))}, font_record(4)};
  try {
    store.apply_patch_records(records);
    FAIL() << "the patch was not refused";
  } catch (const store::StoreError& e) {
    EXPECT_EQ(e.kind(), store::StoreError::Kind::Error);
    ASSERT_NE(e.error(), nullptr);
    EXPECT_NE(e.error()->find<tavmir_store_core::patch::PatchError>(), nullptr);
    EXPECT_STREQ(e.what(), e.error()->what());
  }
  // The record before stays applied; the refused one left no trace and its number is free.
  EXPECT_EQ(store.patch_sequence, 2u);
  EXPECT_EQ(store.root.teleprompter.font_size, 20.0);
  EXPECT_TRUE(store.root.projects.at("p").timeline_selection.empty());
  store.apply_patch_records({font_record(3)});
  EXPECT_EQ(store.patch_sequence, 3u);
}

TEST(NumberPatches, ContinuesTheCount) {
  auto records = store::number_patches(41, {font_size(1), font_size(2), font_size(3)});
  EXPECT_EQ(sequences(records), (std::vector<std::uint32_t>{42, 43, 44}));
  EXPECT_EQ(*records[1].patch, font_size(2));
  EXPECT_TRUE(store::number_patches(7, std::vector<GenericPatch>{}).empty());

  // Shared patches are numbered without being copied.
  std::vector<SharedPatch> shared = {records[0].patch, records[2].patch};
  auto renumbered = store::number_patches(0, shared);
  EXPECT_EQ(sequences(renumbered), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(renumbered[1].patch.get(), records[2].patch.get());
}

TEST(NumberPatches, RefusesToWrapAround) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(sequences(store::number_patches(max - 2, {font_size(1), font_size(2)})),
            (std::vector<std::uint32_t>{max - 1, max}));
  try {
    store::number_patches(max - 1, {font_size(1), font_size(2)});
    FAIL() << "numbers wrapped";
  } catch (const store::StoreError& e) {
    EXPECT_EQ(e.kind(), store::StoreError::Kind::Error);
    EXPECT_STREQ(e.what(), "Patch sequence numbers are exhausted");
  }
}

TEST(PatchSequenceError, ConvertsIntoTheGeneralError) {
  auto gap = store::StoreError::non_contiguous().into_error();
  EXPECT_EQ(gap.text(), "Patch sequence is not contiguous");
  ASSERT_NE(gap.find<store::StoreError>(), nullptr);
  EXPECT_EQ(gap.find<store::StoreError>()->kind(), store::StoreError::Kind::NonContiguous);

  // Error is transparent: the chain reads as if the wrapped value had been thrown.
  tavmir::Error wrapped = tavmir::Error("disk full").context("Failed to add scene");
  auto converted = store::StoreError(wrapped).into_error();
  EXPECT_EQ(converted.text(), "Failed to add scene");
  EXPECT_EQ(converted.long_form(), wrapped.long_form());
  EXPECT_STREQ(store::StoreError(wrapped).what(), "Failed to add scene");
}

// ---------------------------------------------------------------------------------------
// Reducing.

struct ReduceCase {
  const char* name;
  std::string kind;
  std::optional<Scope> scope;
  std::vector<GenericPatch> patches;
};

std::vector<ReduceCase> reduce_cases() {
  TeleprompterPatch teleprompter;
  teleprompter.font_size = 18.0;
  const GenericPatch font{PatchKind::Teleprompter{teleprompter}, Scope::Teleprompter{}};

  PlayerPatch player;
  player.time = 1.5;
  player.duration = 10.0;
  player.status = PlayerStatus::Playing;

  WindowsPatch shown;
  shown.teleprompter_window.emplace(WindowState{3, true});
  WindowsPatch cleared;
  cleared.teleprompter_window.emplace(std::nullopt);

  const std::string font_kind = R"({"kind":"teleprompter.font_size.update","font_size":18})";
  return {
      {"teleprompter without scope", font_kind, std::nullopt, {font}},
      {"teleprompter with a project scope", font_kind, project_scope("p"), {font}},
      {"teleprompter with a clip scope", font_kind, Scope::Clip{ClipScope{"p", "t", "c", "s"}}, {font}},
      {"player", R"({"kind":"player.update","time":1.5,"duration":10,"status":{"kind":"Playing"}})",
       std::nullopt,
       {GenericPatch{PatchKind::Player{player}, Scope::Player{}}}},
      {"windows", R"({"kind":"windows.teleprompter_window.update","window":{"id":3,"visible":true}})",
       Scope::Settings{},
       {GenericPatch{PatchKind::Windows{shown}, Scope::Windows{}}}},
      {"windows without a window", R"({"kind":"windows.teleprompter_window.update"})", std::nullopt,
       {GenericPatch{PatchKind::Windows{cleared}, Scope::Windows{}}}},
      {"a command the store does not answer", R"({"kind":"request.undo"})", project_scope("p"), {}},
      {"a scope naming no open project", R"({"kind":"take.delete"})",
       Scope::Take{TakeScope{"nowhere", "t", "s"}}, {}},
  };
}

TEST(Reduce, DispatchBuildsTheSmallSlicesPatches) {
  Store store;
  store.root.projects.emplace("p", Project{});
  for (const auto& c : reduce_cases()) {
    SCOPED_TRACE(c.name);
    const Store before = store;
    EXPECT_EQ(store.reduce(command(c.kind, c.scope)), c.patches);
    EXPECT_EQ(store, before);
  }
}

TEST(Reduce, PlayerUpdateKeepsTheSession) {
  Store store;
  store.root.player.session_id = "session-1";
  auto patches = store.reduce(
      command(R"({"kind":"player.update","time":2,"duration":4,"status":{"kind":"Paused"}})"));
  store.apply_patch_records(store::number_patches(store.patch_sequence, std::move(patches)));
  EXPECT_EQ(store.root.player.session_id, "session-1");
  EXPECT_EQ(store.root.player.time, 2.0);
  EXPECT_EQ(store.root.player.duration, 4.0);
  EXPECT_EQ(store.root.player.status, PlayerStatus::Paused);
}

TEST(Reduce, MalformedPayloadDoesNotReadAsACommand) {
  try {
    command(R"({"kind":"teleprompter.font_size.update","font_size":"big"})");
    FAIL() << "read";
  } catch (const tavmir_serde::DecodeError& e) {
    EXPECT_EQ(e.message(), R"(invalid type: string "big", expected f64)");
  }
}

// ---------------------------------------------------------------------------------------
// Wire forms.

TEST(WireForms, RecordsStoresAndHistoryUpdates) {
  GenericPatchRecord record{42, std::make_shared<const GenericPatch>(font_size(18))};
  const std::string text = tavmir_serde::to_text(record);
  EXPECT_EQ(text,
            R"({"sequence":42,"patch":{"kind":{"__patch_kind":"Teleprompter","font_size":18.0},)"
            R"("scope":{"kind":"Teleprompter"}}})");
  EXPECT_EQ(tavmir_serde::json_reader::from_str<GenericPatchRecord>(text), record);

  Store store;
  store.patch_sequence = 3;
  store.root.projects.emplace("p", Project{});
  const std::string store_text = tavmir_serde::to_text(store);
  EXPECT_EQ(store_text.rfind(R"({"root":{)", 0), 0u);
  EXPECT_NE(store_text.find(R"(,"patch_sequence":3})"), std::string::npos);
  EXPECT_EQ(tavmir_serde::json_reader::from_str<Store>(store_text), store);

  EXPECT_EQ(tavmir_serde::to_text(manager::HistoryUpdate{"p", 2, 1}), R"({"project_id":"p","undo":2,"redo":1})");
}

}  // namespace store_test
}  // namespace store_test
