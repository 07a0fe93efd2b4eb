#pragma once

// What the back end pushes to a page: a store snapshot, a batch of patch records, a
// project's history counts or an audio source's peak. Written as a JSON object tagged by
// "kind" (keys in byte order).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "tavmir_serde/json_value.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir_window::manager {

struct MainEventPayload {
  struct StoreSnapshot {
    std::shared_ptr<const tavmir_store::store::Store> snapshot;
    // The store it was copied from (StateReader::identity). Copies of one store at one
    // patch sequence are equal, every change being a numbered patch, so they share one
    // text; a snapshot without its store is written every time.
    std::weak_ptr<const void> origin = {};
  };
  struct StorePatch {
    std::vector<tavmir_store::store::GenericPatchRecord> records;
  };
  using HistoryUpdate = tavmir_store::manager::HistoryUpdate;
  struct AudioStatsUpdate {
    std::string source_id;
    float peak = 0;
  };
  std::variant<StoreSnapshot, StorePatch, HistoryUpdate, AudioStatsUpdate> value;

  // Throws the error of a nested writer.
  tavmir_serde::JsonValue serialize() const;
  // The text of serialize() (as value_to_text prints it), written straight by the
  // generated writers with no value in between.
  std::string to_text() const;
};

// The page scripts ("window.tavmir.ipc.forward(<text>)") of events, each made once however
// many windows receive it: every window's follower sends the same patch records, history
// counts and snapshots in turn. An event is known again by what its text is made of: the
// patch records themselves (their numbers and shared patches), the history counts, or a
// snapshot's store and patch sequence. The last few of each are kept. Any thread.
class EventScripts {
 public:
  EventScripts();
  ~EventScripts();
  EventScripts(const EventScripts&) = delete;
  EventScripts& operator=(const EventScripts&) = delete;

  // Throws the error of a nested writer (and keeps nothing then).
  std::shared_ptr<const std::string> script_of(const MainEventPayload& payload);
  // How many scripts were written: for tests and benchmarks.
  std::size_t written() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_for(const MainEventPayload& payload);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Slot>> slots_;  // newest first
  std::size_t written_ = 0;
};

}  // namespace tavmir_window::manager
