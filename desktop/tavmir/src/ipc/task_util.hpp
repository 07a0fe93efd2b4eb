#pragma once

// Small helpers for the tasks of the IPC layer.

#include <exception>
#include <utility>

#include "tavmir_async/runtime.hpp"

namespace tavmir::ipc {

// An aborted wait must end the task as cancelled, never pass for an ordinary failure:
// call this first in a handler that catches std::exception around a wait.
inline void rethrow_if_abort(const std::exception& e) {
  if (tavmir_async::is_abort(e)) throw;
}

// A spawned task that is aborted when its owner ends first.
struct AbortOnExit {
  explicit AbortOnExit(tavmir_async::JoinHandle<void> h) : handle(std::move(h)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() {
    if (handle && !handle.is_finished()) handle.abort();
  }
  tavmir_async::JoinHandle<void> handle;
};

}  // namespace tavmir::ipc
