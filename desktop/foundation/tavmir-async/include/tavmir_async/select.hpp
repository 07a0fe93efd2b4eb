#pragma once

// Waiting on several operations at once: `select` and `select_biased` over the `*_op()`
// operations of channels, locks, joins, timers, cancellation tokens and main contexts.

#include "tavmir_async/detail/wait.hpp"
