/*
 * Recovers a test frame's index from the first byte of its first plane.
 */
#include "support.hpp"

namespace tavmir_render_tests {

int frame_index_of(const tavmir_sample::VideoSample& sample) {
  auto view = sample.data()->view();
  // Adding 2 rounds to the nearest multiple of 4: bytes 18 to 21 all give 5.
  return (view->planes().at(0).data[0] + 2) / 4;
}

}  // namespace tavmir_render_tests
