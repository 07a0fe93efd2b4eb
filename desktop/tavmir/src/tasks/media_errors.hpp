#pragma once

// The bodies' work over the media code. An error of the FFmpeg binding has no text for a
// user ("EffempegError(Os { code: 28, ... })") and, not being a tavmir::Error, would make the
// worker take it for a crash and answer `Crashed`: it becomes a failure with FFmpeg's own
// text ("No space left on device", "Invalid data found when processing input"), the
// binding's error kept below it as the cause.

#include <exception>
#include <utility>

#include "effempeg/error.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir::tasks {

template <typename Job>
decltype(auto) with_media_errors(Job&& job) {
  try {
    return std::forward<Job>(job)();
  } catch (const effempeg::EffempegError& error) {
    throw tavmir::Error::context_over(std::current_exception(), error.message());
  }
}

}  // namespace tavmir::tasks
