/*
 * Looks through the patch records of a store update for one kind of patch, and empties an update
 * channel into a single answer. The caller of `drain_ready` chooses what counts by passing the
 * test.
 */
#include "process/main/runtime/actors/store_filters.hpp"

#include <utility>
#include <variant>

#include "tavmir_async/errors.hpp"

namespace tavmir::process::main::runtime::actors {

namespace {

template <typename Kind>
bool touches(const tavmir_store::manager::StoreUpdate& update) {
  const auto* records = update.patch_records();
  if (records == nullptr) return false;
  for (const auto& record : *records) {
    // A record may come without a patch; it is passed over.
    if (record.patch && std::holds_alternative<Kind>(record.patch->kind.value)) return true;
  }
  return false;
}

}  // namespace

Drained drain_ready(tavmir_store::manager::UpdateReceiver& updates,
                    const std::function<bool(tavmir_store::manager::StoreUpdate)>& touches) {
  Drained drained;
  for (;;) {
    try {
      auto update = updates.try_recv();
      if (!update) return drained;
      // The parameter hides the template of the same name above.
      if (touches(std::move(*update))) drained.touched = true;
    } catch (const tavmir_async::Lagged& lagged) {
      // Lost updates may have been of the wanted kind, so they count as touched, and reading goes
      // on: losing 3 and then 2 gives 5.
      drained.lagged += lagged.missed();
      drained.touched = true;
    } catch (const tavmir_async::ChannelClosed&) {
      return drained;
    }
  }
}

bool activity::update_touches_activity(tavmir_store::manager::StoreUpdate update) {
  return touches<tavmir_store::PatchKind::Activity>(update);
}

bool settings::update_touches_settings(tavmir_store::manager::StoreUpdate update) {
  return touches<tavmir_store::PatchKind::Settings>(update);
}

}  // namespace tavmir::process::main::runtime::actors
