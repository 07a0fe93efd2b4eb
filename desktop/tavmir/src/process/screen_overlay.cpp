/*
 * Returns normally for the two accepted targets and ends in a fatal stop for others.
 */
#include "process/screen_overlay.hpp"

#include "tavmir_base/fatal.hpp"

namespace tavmir::process::screen_overlay {

void run(const ScreenOverlay& args) {
  if (args.target == "screen" || args.target == "window") return;
  fatal("Invalid target: " + args.target);
}

}  // namespace tavmir::process::screen_overlay
