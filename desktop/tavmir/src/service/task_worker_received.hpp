#pragma once

// A task worker's message as the main process reads it: the message, or why it could not
// be read (the request that worker runs then fails with that text, and the worker is
// dropped: nothing waits for a result that is lost).

#include <string>
#include <variant>

#include "tavmir_serde/serde.hpp"
#include "tavmir_task/task.hpp"

namespace tavmir::service {

struct TaskWorkerReceived {
  std::variant<tavmir_task::TaskWorkerServiceMessage, std::string> value;
};

}  // namespace tavmir::service

template <>
struct tavmir_serde::Serde<tavmir::service::TaskWorkerReceived> {
  static tavmir::service::TaskWorkerReceived read(nlohmann::json&& v, tavmir_serde::ReadCtx& ctx);
  // A message that cannot be read is passed over whole (the envelope already checked it is
  // one JSON value).
  static tavmir::service::TaskWorkerReceived read(tavmir_serde::TextReader& r, tavmir_serde::ReadCtx& ctx);
};
