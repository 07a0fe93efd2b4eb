#pragma once

// The payload records of the eleven task kinds (schema/payloads.tvs), one namespace per kind
// (tavmir::tasks::export_video, ...), and their registration with the payload families of
// tavmir_task/payload.hpp.

#include "tavmir_task/payload.hpp"
#include "tavmir_tasks_model/payloads.hpp"

namespace tavmir::tasks {

// Adds the 33 payload records to their families (generated from the task declarations).
// Every process that reads payloads calls it before its first read (the program does at
// start); later calls do nothing.
void register_payloads();

}  // namespace tavmir::tasks
