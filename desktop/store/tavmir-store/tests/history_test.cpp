// Undo and redo steps, and finding a project's history.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store_support.hpp"

namespace store_test {
namespace history_test {

using history::History;
using history::HistoryEntry;
using history::HistoryManager;

struct Ids {
  std::optional<std::uint32_t> transaction;
  std::optional<std::uint32_t> interaction;
};

HistoryEntry entry(int n, Ids ids) {
  return HistoryEntry{{}, patches_command({}, std::nullopt, ids.transaction, ids.interaction, n)};
}

std::vector<int> numbers(const std::vector<HistoryEntry>& step) {
  std::vector<int> out;
  for (const auto& e : step) out.push_back(command_number(e.command));
  return out;
}

struct StepCase {
  const char* name;
  std::vector<Ids> pushed;              // entries 0, 1, 2 ... in push order
  std::vector<std::vector<int>> steps;  // the undo steps, one after the other
};

TEST(History, StepsGroupByTransactionThenInteraction) {
  constexpr std::nullopt_t none = std::nullopt;
  const StepCase cases[] = {
      {"one transaction", {{2, 1}, {2, 7}, {2, 3}}, {{2, 1, 0}}},
      {"transaction, then a different one", {{1, 1}, {2, 1}, {2, 2}}, {{2, 1}, {0}}},
      {"interaction runs are broken by another id", {{none, 5}, {none, 5}, {none, 6}, {none, 5}},
       {{3}, {2}, {1, 0}}},
      {"an entry without ids stands alone", {{none, 4}, {none, none}}, {{1}, {0}}},
      {"no id groups with nothing", {{none, none}, {none, none}}, {{1}, {0}}},
      {"compared with the newest, not the last taken", {{9, 1}, {3, 1}, {3, 2}}, {{2, 1}, {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    std::vector<HistoryEntry> entries;
    for (std::size_t i = 0; i < c.pushed.size(); ++i) entries.push_back(entry(static_cast<int>(i), c.pushed[i]));
    h.push_undo_entries(std::move(entries));
    for (const auto& expected : c.steps) EXPECT_EQ(numbers(h.pop_undo_step()), expected);
    EXPECT_TRUE(h.pop_undo_step().empty());
    EXPECT_TRUE(h.undo.empty());
  }
}

TEST(History, RedoStepsStartFromTheOldestEntryOfTheUndoneStep) {
  // O (transaction 8, interaction 1), M (7, 2), N (7, 1): undo takes N, M and O at once.
  History h;
  h.push_undo_entries({entry(0, {8, 1}), entry(1, {7, 2}), entry(2, {7, 1})});
  auto undone = h.pop_undo_step();
  EXPECT_EQ(numbers(undone), (std::vector<int>{2, 1, 0}));
  h.push_redo_entries(std::move(undone));
  EXPECT_EQ(numbers(h.pop_redo_step()), (std::vector<int>{0}));
  EXPECT_EQ(numbers(h.pop_redo_step()), (std::vector<int>{1, 2}));
  EXPECT_TRUE(h.pop_redo_step().empty());
}

// An entry of about `bytes` weight (a patch of that much text).
HistoryEntry weighty(int n, Ids ids, std::size_t bytes = 1000) {
  HistoryEntry e = entry(n, ids);
  e.patches.push_back(std::make_shared<const GenericPatch>(project_name("p", std::string(bytes / 2, 'x'))));
  return e;
}

std::vector<int> numbers(const std::deque<HistoryEntry>& list) {
  std::vector<int> out;
  for (const auto& e : list) out.push_back(command_number(e.command));
  return out;
}

std::size_t sum(const History& h) {
  std::size_t total = 0;
  for (const auto* list : {&h.undo, &h.redo}) {
    for (const auto& e : *list) {
      EXPECT_EQ(e.bytes, history::weigh(e));
      total += e.bytes;
    }
  }
  return total;
}

// Past its limit a history gives up its oldest entries, a step at a time; the entry pushed
// last stays even when it alone is over. Its weight follows every operation.
TEST(History, GivesUpTheOldestEntriesPastItsLimit) {
  constexpr std::nullopt_t none = std::nullopt;
  const std::size_t one = history::weigh(weighty(0, {}));
  struct Case {
    const char* name;
    std::size_t limit;                // in entries of weight `one`
    std::vector<Ids> pushed;          // entries 0, 1, 2 ... in push order, one push each
    std::vector<int> undo;
  };
  const Case cases[] = {
      {"within the limit", 3, {{none, 1}, {none, 2}, {none, 3}}, {0, 1, 2}},
      {"the oldest goes", 3, {{none, 1}, {none, 2}, {none, 3}, {none, 4}}, {1, 2, 3}},
      {"with the rest of its step", 3, {{none, 1}, {none, 1}, {none, 2}, {none, 3}}, {2, 3}},
      {"a step by its transaction", 3, {{7, 1}, {7, 2}, {none, 3}, {none, 4}}, {2, 3}},
      {"the newest stays alone", 0, {{none, 1}, {none, 2}}, {1}},
      // An undo never reverts part of a step: the newest step stays whole, over the limit.
      {"the newest step stays whole", 1, {{none, 1}, {none, 1}, {none, 1}}, {0, 1, 2}},
      {"and only it", 1, {{none, 1}, {7, 2}, {7, 3}}, {1, 2}},
      // Steps as an undo forms them, from the back: the oldest goes whole, and alone.
      {"not with a later entry of its interaction", 3, {{1, 1}, {2, 1}, {2, 2}, {none, 3}}, {1, 2, 3}},
      {"with later entries of the newest one's ids", 3, {{none, 1}, {5, 2}, {5, 1}, {none, 3}}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    h.limit_bytes = c.limit * one;
    for (std::size_t i = 0; i < c.pushed.size(); ++i) h.push_undo_entries({weighty(static_cast<int>(i), c.pushed[i])});
    EXPECT_EQ(numbers(h.undo), c.undo);
    EXPECT_EQ(h.bytes, sum(h));
  }

  // Undo moves the weight to the redo list; past the limit the undo list goes first, then
  // the redo entries that would be redone last, never the one pushed last.
  History h;
  h.limit_bytes = 3 * one;
  for (int i = 0; i < 3; ++i) h.push_undo_entries({weighty(i, {none, static_cast<std::uint32_t>(i)})});
  h.push_redo_entries(h.pop_undo_step());
  EXPECT_EQ(h.bytes, sum(h));
  h.push_redo_entries({weighty(3, {})});
  EXPECT_EQ(numbers(h.undo), std::vector<int>{1});
  h.push_redo_entries({weighty(4, {})});
  h.push_redo_entries({weighty(5, {})});
  EXPECT_EQ(numbers(h.undo), std::vector<int>{});
  EXPECT_EQ(numbers(h.redo), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(h.bytes, sum(h));
  // A step taken and put back weighs what it did.
  auto step = h.pop_redo_step();
  EXPECT_EQ(h.bytes, sum(h));
  h.restore_redo_step(std::move(step));
  EXPECT_EQ(numbers(h.redo), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(h.bytes, sum(h));
  h.push_redo_entries({weighty(6, {}, 10000)});
  EXPECT_EQ(numbers(h.redo), std::vector<int>{6});
  EXPECT_EQ(h.bytes, sum(h));
  h.clear_redo();
  EXPECT_EQ(h.bytes, 0u);

  // The redo list gives up whole steps too: the two entries of one undone step go together.
  h.push_undo_entries({weighty(7, {none, 1}), weighty(8, {none, 1})});
  h.push_redo_entries(h.pop_undo_step());
  h.push_redo_entries({weighty(9, {none, 2})});
  EXPECT_EQ(numbers(h.redo), (std::vector<int>{8, 7, 9}));
  h.push_redo_entries({weighty(10, {none, 3})});
  EXPECT_EQ(numbers(h.redo), (std::vector<int>{9, 10}));
  EXPECT_EQ(h.bytes, sum(h));
}

TEST(HistoryManager, LockProjectFindsOnlyRecordedProjects) {
  HistoryManager histories;
  auto expect_not_found = [&histories](std::string id) {
    try {
      run(histories.lock_project(std::move(id)));
      ADD_FAILURE() << "found";
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(e.text(), "Project not found");
    }
  };
  expect_not_found("p");
  {
    auto guard = run(histories.lock_or_create_project("Project-1"));
    guard->push_undo_entries({entry(0, {})});
  }
  expect_not_found("project-1");  // ids are case-sensitive
  auto guard = run(histories.lock_project("Project-1"));
  EXPECT_EQ(guard->undo.size(), 1u);
  // Creating again finds the same history.
  guard.unlock();
  EXPECT_EQ(run(histories.lock_or_create_project("Project-1"))->undo.size(), 1u);
}

TEST(HistoryManager, LockProjectWaitsForTheHolder) {
  HistoryManager histories;
  auto held = run(histories.lock_or_create_project("p"));
  auto waiter = runtime().spawn(histories.lock_project("p"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiter.is_finished());
  held->push_undo_entries({entry(0, {})});
  held.unlock();
  auto guard = waiter.blocking_join();
  EXPECT_EQ(guard->undo.size(), 1u);
}

}  // namespace history_test
}  // namespace store_test
