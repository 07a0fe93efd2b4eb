#pragma once

// Helpers of the tests that run the command actor.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "tavmir_serde/model.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"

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

inline const std::string kCommandLogTarget = "tavmir::process::main::runtime::actors::command";

// Lines of `target` in the capture. Slow-step warnings ("Effect handler ... to complete")
// depend on how loaded the machine is, so they are left out; their text has a test of its own.
inline std::vector<std::string> lines_of(tavmir_test_log::Capture& log, const std::string& target = kCommandLogTarget) {
  std::vector<std::string> out;
  for (const auto& line : log.records()) {
    const bool slow = line.message.starts_with("Effect handler") && line.message.ends_with("to complete");
    if (line.target == target && !slow) out.push_back(line.message);
  }
  return out;
}

// The same, waiting (at most 10 s) until there are `count`.
inline std::vector<std::string> wait_lines(tavmir_test_log::Capture& log, std::size_t count,
                                           const std::string& target = kCommandLogTarget) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto lines = lines_of(log, target);
  while (lines.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lines = lines_of(log, target);
  }
  return lines;
}

}  // namespace command_test
