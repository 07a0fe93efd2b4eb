#pragma once

// What effects and actors build the commands they send from. Build a command before the `co_await`
// that sends it: g++ 12 destroys temporaries of a co_await expression twice.

#include <cstdint>
#include <optional>

#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors {

// A command with only the given parts; no transaction and no window.
tavmir_store::GenericCommand follow_up(tavmir_store::CommandKind kind,
                                       std::optional<tavmir_store::Scope> scope = std::nullopt,
                                       std::optional<std::uint32_t> interaction = std::nullopt);

// Seconds since 1970 with their fraction; a clock set before 1970 throws `before_1970`.
double unix_seconds_now(const char* before_1970);

}  // namespace tavmir::process::main::runtime::actors
