#include "tavmir_window_host/event.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tavmir_base/overloaded.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_window::manager {

namespace {
using tavmir::Overloaded;
}  // namespace

tavmir_serde::JsonValue MainEventPayload::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  std::visit(Overloaded{
                 [&](const StoreSnapshot& s) {
                   out["kind"] = "StoreSnapshot";
                   nlohmann::json snapshot;
                   if (!s.snapshot) throw tavmir::Error("no store snapshot to write");
                   tavmir_serde::to_value(*s.snapshot, snapshot);
                   out["snapshot"] = std::move(snapshot);
                 },
                 [&](const StorePatch& p) {
                   out["kind"] = "StorePatch";
                   nlohmann::json records = nlohmann::json::array();
                   for (const auto& record : p.records) {
                     nlohmann::json r;
                     tavmir_serde::to_value(record, r);
                     records.push_back(std::move(r));
                   }
                   out["records"] = std::move(records);
                 },
                 [&](const HistoryUpdate& h) {
                   out["kind"] = "HistoryUpdate";
                   out["project_id"] = h.project_id;
                   out["undo"] = h.undo;
                   out["redo"] = h.redo;
                 },
                 [&](const AudioStatsUpdate& a) {
                   out["kind"] = "AudioStatsUpdate";
                   out["source_id"] = a.source_id;
                   if (std::isfinite(a.peak)) {
                     out["peak"] = static_cast<double>(a.peak);
                   } else {
                     out["peak"] = nullptr;
                   }
                 },
             },
             value);
  return tavmir_serde::JsonValue(std::move(out));
}

}  // namespace tavmir_window::manager
