// Undo and redo steps, and finding a project's history.

#include <gtest/gtest.h>

#include <chrono>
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
