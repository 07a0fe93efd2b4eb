#pragma once

// Whether a store update concerns the activity or the settings actor: a patch batch with
// at least one patch of that kind. History updates never do.

#include <cstdint>
#include <functional>

#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors {

// What the updates already in the channel held, read without waiting.
struct Drained {
  bool touched = false;      // one of them is of the reader's kind, or some were lost
  std::uint64_t lagged = 0;  // how many the reader had lost
};

// Reads every update that is there now. A reader that saves its whole record once for all
// of them keeps up with a burst: one save per update falls ever further behind, and every
// update that it has not read stays held in the channel (up to its capacity). Stops at the
// channel's end, which the next wait reports.
Drained drain_ready(tavmir_store::manager::UpdateReceiver& updates,
                    const std::function<bool(tavmir_store::manager::StoreUpdate)>& touches);

}  // namespace tavmir::process::main::runtime::actors

namespace tavmir::process::main::runtime::actors::activity {
bool update_touches_activity(tavmir_store::manager::StoreUpdate update);
}

namespace tavmir::process::main::runtime::actors::settings {
bool update_touches_settings(tavmir_store::manager::StoreUpdate update);
}
