#include "tavmir_store/history.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "tavmir_base/error.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_serde/text_writer.hpp"
#include "tavmir_serde/serde.hpp"

namespace tavmir_store::history {

namespace {

// The records around the text: a patch's shared holder, its kind's box and its scope; an
// entry's command and vector.
constexpr std::size_t kPatchRecordBytes = 256;
constexpr std::size_t kEntryRecordBytes = 512;

bool same_id(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) {
  return a && b && *a == *b;
}

// Whether an entry of command `older` joins a step that begins with the ids given.
bool joins(const std::optional<std::uint32_t>& transaction, const std::optional<std::uint32_t>& interaction,
           const GenericCommand& older) {
  return same_id(transaction, older.transaction) || same_id(interaction, older.interaction);
}

std::vector<HistoryEntry> pop_step(std::deque<HistoryEntry>& list, std::size_t& bytes) {
  std::vector<HistoryEntry> step;
  if (list.empty()) return step;
  step.push_back(std::move(list.back()));
  list.pop_back();
  // Copies: the step's vector grows below.
  const auto transaction = step.front().command.transaction;
  const auto interaction = step.front().command.interaction;
  while (!list.empty() && joins(transaction, interaction, list.back().command)) {
    step.push_back(std::move(list.back()));
    list.pop_back();
  }
  for (const HistoryEntry& entry : step) bytes -= entry.bytes;
  return step;
}

void restore_step(std::deque<HistoryEntry>& list, std::size_t& bytes, std::vector<HistoryEntry> step) {
  for (auto it = step.rbegin(); it != step.rend(); ++it) {
    bytes += it->bytes;
    list.push_back(std::move(*it));
  }
}

void push(std::deque<HistoryEntry>& list, std::size_t& bytes, std::vector<HistoryEntry> entries) {
  for (HistoryEntry& entry : entries) {
    entry.bytes = weigh(entry);
    bytes += entry.bytes;
    list.push_back(std::move(entry));
  }
}

// The entries of the step at the back of `list`: the last one and those before it that
// share its transaction or interaction id.
std::size_t trailing_step(const std::deque<HistoryEntry>& list) {
  if (list.empty()) return 0;
  const auto transaction = list.back().command.transaction;
  const auto interaction = list.back().command.interaction;
  std::size_t n = 1;
  while (n < list.size() && joins(transaction, interaction, list[list.size() - 1 - n].command)) ++n;
  return n;
}

// The sizes of the steps of `list`, front first, as pop_step would take them from the back:
// which entries form the step at the front depends on every step taken before it.
std::vector<std::size_t> step_sizes(const std::deque<HistoryEntry>& list) {
  std::vector<std::size_t> sizes;
  std::size_t end = list.size();
  while (end > 0) {
    const GenericCommand& newest = list[end - 1].command;
    std::size_t n = 1;
    while (n < end && joins(newest.transaction, newest.interaction, list[end - 1 - n].command)) ++n;
    sizes.push_back(n);
    end -= n;
  }
  std::reverse(sizes.begin(), sizes.end());
  return sizes;
}

// Gives up whole steps from the front of `list` while the history is over its limit, never
// its last `keep` entries (0, or the step at its back).
void give_up_front_steps(History& h, std::deque<HistoryEntry>& list, std::size_t keep) {
  if (h.bytes <= h.limit_bytes || list.size() <= keep) return;
  for (std::size_t n : step_sizes(list)) {
    if (h.bytes <= h.limit_bytes || list.size() <= keep) return;
    for (; n > 0; --n) {
      h.bytes -= list.front().bytes;
      list.pop_front();
    }
  }
}

// Gives up the oldest steps until the history is within its limit, first of the undo list,
// then of the redo list (the steps that would be redone last), never the step at the back
// of `newest`, the list just appended to: no undo or redo ever reverts part of a step.
void give_up_past_limit(History& h, const std::deque<HistoryEntry>& newest) {
  if (h.bytes <= h.limit_bytes) return;
  give_up_front_steps(h, h.undo, &newest == &h.undo ? trailing_step(h.undo) : 0);
  give_up_front_steps(h, h.redo, &newest == &h.redo ? trailing_step(h.redo) : 0);
}

}  // namespace

std::size_t weigh(const HistoryEntry& entry) {
  tavmir_serde::TextWriter text;
  text.begin_array();
  for (const auto& patch : entry.patches) tavmir_serde::Serde<GenericPatch>::write(*patch, text);
  tavmir_serde::Serde<GenericCommand>::write(entry.command, text);
  text.end_array();
  std::size_t ids = 0;
  for (const std::string& take : entry.takes_made) ids += sizeof(std::string) + take.size();
  return 2 * text.text().size() + ids + kPatchRecordBytes * entry.patches.size() + kEntryRecordBytes;
}

void History::push_undo_entries(std::vector<HistoryEntry> entries) {
  push(undo, bytes, std::move(entries));
  give_up_past_limit(*this, undo);
}

void History::push_redo_entries(std::vector<HistoryEntry> entries) {
  push(redo, bytes, std::move(entries));
  give_up_past_limit(*this, redo);
}

std::vector<HistoryEntry> History::pop_undo_step() { return pop_step(undo, bytes); }
std::vector<HistoryEntry> History::pop_redo_step() { return pop_step(redo, bytes); }
void History::restore_undo_step(std::vector<HistoryEntry> step) { restore_step(undo, bytes, std::move(step)); }
void History::restore_redo_step(std::vector<HistoryEntry> step) { restore_step(redo, bytes, std::move(step)); }

void History::clear_redo() {
  for (const HistoryEntry& entry : redo) bytes -= entry.bytes;
  redo.clear();
}

void History::clear() {
  undo.clear();
  redo.clear();
  bytes = 0;
}

tavmir_async::Task<HistoryGuard> HistoryManager::lock_project(std::string project_id) const {
  const auto* history = tavmir::lookup(histories_, project_id);
  if (history == nullptr) throw tavmir::Error("Project not found");
  co_return co_await (*history)->write();
}

tavmir_async::Task<HistoryGuard> HistoryManager::lock_or_create_project(std::string project_id) {
  auto& slot = histories_[project_id];
  if (!slot) {
    History fresh;
    fresh.limit_bytes = limit_bytes_;
    slot = std::make_unique<tavmir_async::RwLock<History>>(std::move(fresh));
  }
  co_return co_await slot->write();
}

}  // namespace tavmir_store::history
