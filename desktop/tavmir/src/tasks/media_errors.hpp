#pragma once

// The bodies' work over the media code. An error of the FFmpeg binding has no text for a
// user ("EffempegError(Os { code: 28, ... })") and, not being a tavmir::Error, would make the
// worker take it for a crash and answer `Crashed`: it becomes a failure with FFmpeg's own
// text ("No space left on device", "Invalid data found when processing input"), the
// binding's error kept below it as the cause.
//
// An export's failure that the drive caused is answered with what happened, whatever layer
// of the media code it passed through ("unable to process filter frames" over a full drive
// becomes "The drive is full: No space left on device"): the worker answers a failure with
// its outermost text only.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "effempeg/error.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/drive_fault.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_task/task_error.hpp"

namespace tavmir::tasks {

template <typename Job>
decltype(auto) with_media_errors(Job&& job) {
  try {
    return std::forward<Job>(job)();
  } catch (const effempeg::EffempegError& error) {
    throw tavmir::Error::context_over(std::current_exception(), error.message());
  }
}

// The drive's fault in the chain of `error` (an error number of the system's, of FFmpeg's
// binding, ...), as tavmir::drive_fault_message words it; none without one.
inline std::optional<std::string> drive_failure(const tavmir::Error& error) {
  const std::optional<tavmir::DriveFailure> failure = tavmir::drive_failure_in(error);
  if (!failure) return std::nullopt;
  return tavmir::drive_fault_message(failure->fault, failure->error);
}

// An export body whose failure the drive caused fails with what happened, the failure kept
// below it; a cancel and every other failure pass as they are.
template <typename T>
tavmir_async::Task<T> with_drive_faults(tavmir_async::Task<T> body) {
  std::optional<std::string> told;
  std::exception_ptr failure;
  try {
    co_return co_await std::move(body);
  } catch (const tavmir::Error& error) {
    if (error.find<tavmir_task::TaskFailure>() != nullptr) throw;
    told = drive_failure(error);
    if (!told) throw;
    failure = std::current_exception();
  }
  throw tavmir::Error::context_over(failure, std::move(*told));
}

}  // namespace tavmir::tasks
