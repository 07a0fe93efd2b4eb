#pragma once

// The main side of the test services: one kind whose name the test sets before a spawn
// (every test service speaks the same messages), its arguments any JSON value.

#include <string_view>

#include "ipc/envelope.hpp"
#include "service/handle.hpp"
#include "tavmir_service_test_model/test_messages.hpp"
#include "tavmir_serde/json_value.hpp"

namespace tavmir::service::test {

struct TestKind {
  // The test service to start next ("echo", "ignore_exit", ...): set before spawn.
  static inline std::string_view kName = "echo";
  using Args = tavmir_serde::JsonValue;
  using MainMessage = TestMainMessage;
  using ServiceMessage = TestServiceMessage;
  // Small, so that the bound shows with small frames.
  static constexpr ipc::FrameLimits kFrameLimits{std::size_t{1} << 20, std::size_t{1} << 16};
};

using TestHandle = handle::ServiceHandle<TestKind>;

}  // namespace tavmir::service::test

extern template class tavmir::service::handle::ServiceHandle<tavmir::service::test::TestKind>;
