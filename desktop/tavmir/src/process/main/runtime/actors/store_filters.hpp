#pragma once

// Whether a store update concerns the activity or the settings actor: a patch batch with
// at least one patch of that kind. History updates never do.

#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::activity {
bool update_touches_activity(tavmir_store::manager::StoreUpdate update);
}

namespace tavmir::process::main::runtime::actors::settings {
bool update_touches_settings(tavmir_store::manager::StoreUpdate update);
}
