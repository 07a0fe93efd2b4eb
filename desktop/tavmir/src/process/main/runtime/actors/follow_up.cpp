/*
 * Assembles a command from its parts and reads the system clock as fractional seconds, with no
 * state kept between calls.
 */
#include "process/main/runtime/actors/follow_up.hpp"

#include <chrono>
#include <utility>

#include "tavmir_base/error.hpp"

namespace tavmir::process::main::runtime::actors {

tavmir_store::GenericCommand follow_up(tavmir_store::CommandKind kind, std::optional<tavmir_store::Scope> scope,
                                       std::optional<std::uint32_t> interaction) {
  tavmir_store::GenericCommand command;
  command.kind = std::move(kind);
  command.scope = std::move(scope);
  command.interaction = interaction;
  return command;
}

double unix_seconds_now(const char* before_1970) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) throw tavmir::Error(before_1970);
  // Nanoseconds since 1970 now exceed 2^53, beyond which a double skips integers, so whole seconds
  // are converted apart: 1.25 s gives 1 and 250000000, summed to 1.25.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}


}  // namespace tavmir::process::main::runtime::actors
