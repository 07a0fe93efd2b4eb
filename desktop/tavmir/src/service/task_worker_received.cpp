#include "service/task_worker_received.hpp"

#include <nlohmann/json.hpp>

#include "tavmir_base/error.hpp"
#include "tavmir_serde/define.hpp"

tavmir::service::TaskWorkerReceived tavmir_serde::Serde<tavmir::service::TaskWorkerReceived>::read(
    nlohmann::json&& v, tavmir_serde::ReadCtx& ctx) {
  try {
    return {tavmir_serde::Serde<tavmir_task::TaskWorkerServiceMessage>::read(std::move(v), ctx)};
  } catch (const std::exception&) {
    return {tavmir::Error::from_current().short_form()};
  }
}

tavmir::service::TaskWorkerReceived tavmir_serde::Serde<tavmir::service::TaskWorkerReceived>::read(
    tavmir_serde::TextReader& r, tavmir_serde::ReadCtx& ctx) {
  r.peek();
  const auto start = r.mark();
  try {
    return {tavmir_serde::detail::text_fix(
        r, [&] { return tavmir_serde::Serde<tavmir_task::TaskWorkerServiceMessage>::read(r, ctx); })};
  } catch (const std::exception&) {
    std::string failure = tavmir::Error::from_current().short_form();
    r.rewind(start);
    r.skip_value();
    return {std::move(failure)};
  }
}
