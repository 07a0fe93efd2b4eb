#pragma once

// The recovery's clock, which tests replace.

#include <chrono>
#include <functional>

#include "tavmir_recovery/recovery.hpp"

namespace tavmir_recovery::detail {

using Now = std::function<std::chrono::steady_clock::time_point()>;

double recover_media(RecoverMediaArgs args, const Now& now);

}  // namespace tavmir_recovery::detail
