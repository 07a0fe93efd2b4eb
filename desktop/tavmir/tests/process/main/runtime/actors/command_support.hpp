#pragma once

// Helpers of the tests that run the command actor.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "tavmir_serde/model.hpp"
#include "tavmir_store/command_variants.hpp"

namespace command_test {

// Starts the actor on the runtime that runs this task.
inline tavmir_async::Task<tavmir::process::main::runtime::actors::command::StopPair> spawn_command_actor(
    tavmir::process::main::runtime::actors::command::CommandActorContext context,
    tavmir::process::main::runtime::actors::command::CommandReceiver receiver) {
  co_return tavmir::process::main::runtime::actors::command::spawn(std::move(context), std::move(receiver));
}

// The command of `tag` with its payload's defaults; a tag that names no command fails the test.
inline tavmir_store::GenericCommand request(const std::string& tag,
                                           std::optional<tavmir_store::Scope> scope = std::nullopt,
                                           std::optional<std::uint32_t> source_window = std::nullopt) {
  tavmir_store::GenericCommand c;
  const auto* info = tavmir_serde::Serde<tavmir_store::CommandKind>::enumeration();
  for (std::size_t i = 0; i < info->wire_names.size(); ++i) {
    if (info->wire_names[i] == tag) info->emplace(&c.kind, i);
  }
  EXPECT_EQ(tavmir::process::main::runtime::actors::command::wire_name(c.kind), tag);
  c.scope = std::move(scope);
  c.source_window = source_window;
  return c;
}

}  // namespace command_test
