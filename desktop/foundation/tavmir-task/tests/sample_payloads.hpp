/*
 * Registers the sample payload types under a process-wide once flag, so each test can call it
 * first and the types still go in a single time.
 */
#pragma once

// The sample records added to their families, once per process, before the first read.

#include <mutex>

#include "tavmir_task/payload.hpp"
#include "tavmir_task_tests/samples.hpp"

namespace samples {

using namespace tavmir_task_tests;
using tavmir_task::TaskArgs;
using tavmir_task::TaskResult;
using tavmir_task::TaskUpdate;

inline void add() {
  static std::once_flag once;
  std::call_once(once, [] {
    using tavmir_task::payload_type;
    // TwiceArgs stands here twice: registered_names then lists the name twice, and reading that
    // tag is refused as non-unique, both of which payload_test expects.
    const tavmir_task::PayloadType* types[] = {
        &payload_type<TaskArgs, SampleArgs>(),      &payload_type<TaskArgs, NoFieldsArgs>(),
        &payload_type<TaskArgs, TwiceArgs>(),       &payload_type<TaskArgs, TwiceArgs>(),
        &payload_type<TaskArgs, PickArgs>(),        &payload_type<TaskResult, SampleResult>(),  &payload_type<TaskResult, OtherResult>(),
        &payload_type<TaskUpdate, SampleUpdate>(),  &payload_type<TaskUpdate, ShareUpdate>(),
        &payload_type<TaskUpdate, SilentUpdate>(),  &payload_type<TaskUpdate, LateUpdate>(),
    };
    tavmir_task::add_payload_types(types);
  });
}

}  // namespace samples
