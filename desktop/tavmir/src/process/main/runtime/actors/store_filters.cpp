#include "process/main/runtime/actors/store_filters.hpp"

#include <variant>

namespace tavmir::process::main::runtime::actors {

namespace {

template <typename Kind>
bool touches(const tavmir_store::manager::StoreUpdate& update) {
  const auto* records = update.patch_records();
  if (records == nullptr) return false;
  for (const auto& record : *records) {
    if (record.patch && std::holds_alternative<Kind>(record.patch->kind.value)) return true;
  }
  return false;
}

}  // namespace

bool activity::update_touches_activity(tavmir_store::manager::StoreUpdate update) {
  return touches<tavmir_store::PatchKind::Activity>(update);
}

bool settings::update_touches_settings(tavmir_store::manager::StoreUpdate update) {
  return touches<tavmir_store::PatchKind::Settings>(update);
}

}  // namespace tavmir::process::main::runtime::actors
