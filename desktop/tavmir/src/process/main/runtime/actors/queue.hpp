#pragma once

// What every actor handle shares: the outcome of a send that must not wait
// (tavmir_async::mpsc::Offer), and the error texts that a refused request carries.

#include <memory>
#include <string_view>
#include <utility>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir::process::main::runtime::actors {

using tavmir_async::mpsc::Offer;
using tavmir_async::mpsc::offer;
// "<what>, channel is full" or "<what>, channel is closed": the error of a refused
// request, with no cause. Only for Full and Closed.
using tavmir_async::mpsc::refused;

// A value whose last copy cancels `ended` when it goes: handles share it, so that an actor
// that holds a sender of its own queue still learns that nobody else can reach it.
std::shared_ptr<const void> handle_lifetime(tavmir_async::CancellationToken ended);

// Full(..) / Closed(..), for the log lines of refused sends that are not errors.
std::string_view offer_debug(Offer outcome);

}  // namespace tavmir::process::main::runtime::actors
