#pragma once

// `screen-overlay`: checks that its target is "screen" or "window" and ends; nothing is
// drawn on this platform.

#include "cli.hpp"

namespace tavmir::process::screen_overlay {

void run(const ScreenOverlay& args);

}  // namespace tavmir::process::screen_overlay
