#pragma once

// The monotonic clock the pools measure delays and idleness with; tests give their own.

#include <chrono>
#include <functional>

namespace tavmir_shared_pool {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace tavmir_shared_pool
