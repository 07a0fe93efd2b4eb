#pragma once

// What the back end pushes to a page: a store snapshot, a batch of patch records, a
// project's history counts or an audio source's peak. Written as a JSON object tagged by
// "kind" (keys in byte order).

#include <memory>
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
};

}  // namespace tavmir_window::manager
