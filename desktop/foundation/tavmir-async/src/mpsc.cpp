/*
 * Builds the error for a refused offer; any outcome other than Closed reads as a full channel.
 */
#include "tavmir_async/mpsc.hpp"

#include <string>

#include "tavmir_base/error.hpp"

namespace tavmir_async::mpsc {

tavmir::Error refused(std::string_view what, Offer outcome) {
  return tavmir::Error(std::string(what) + (outcome == Offer::Closed ? ", channel is closed" : ", channel is full"));
}

}  // namespace tavmir_async::mpsc
