#pragma once

// Everything of the async toolkit.

#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/errors.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async/watch.hpp"
