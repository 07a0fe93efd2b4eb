#pragma once

// The desktop's secret store (libsecret over D-Bus). The calls block: run them on the
// runtime's pool for blocking work.

#include <optional>
#include <string>

namespace tavmir_store_persistence::secret_store {

// Keeps `secret` under `reference`, replacing what was there. Throws tavmir::Error when
// there is no secret store or it refuses.
void store(const std::string& reference, const std::string& secret);
// The secret kept under `reference`, or none. Throws tavmir::Error when there is no store.
std::optional<std::string> lookup(const std::string& reference);

}  // namespace tavmir_store_persistence::secret_store
