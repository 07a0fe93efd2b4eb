#pragma once

// The job's clock, which tests replace.

#include <chrono>
#include <functional>

#include "tavmir_muxer/muxer.hpp"

namespace tavmir_muxer::detail {

using Now = std::function<std::chrono::steady_clock::time_point()>;

void run_mux_job(MuxJob job, const Now& now);

}  // namespace tavmir_muxer::detail
