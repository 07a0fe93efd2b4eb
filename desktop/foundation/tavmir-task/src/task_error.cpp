/*
 * Turns task errors into text and into the general error type and back. The way back keeps the
 * text but not the kind: Busy becomes an error reading "busy", which from_error turns into Other,
 * printed as "other busy".
 */
#include "tavmir_task/task_error.hpp"

#include <utility>
#include <variant>

#include "tavmir_base/overloaded.hpp"

namespace tavmir_task {

std::string to_string(const TaskError& error) {
  return std::visit(tavmir::Overloaded{
                        [](const TaskError::Cancelled&) { return std::string("cancelled"); },
                        [](const TaskError::Busy&) { return std::string("busy"); },
                        [](const TaskError::Crashed&) { return std::string("crashed"); },
                        [](const TaskError::Other& other) { return "other " + other.value; },
                    },
                    error.value);
}

// The text is made from error_, as the parameter has been moved from; error_ must therefore be
// declared before text_.
TaskFailure::TaskFailure(TaskError error) : error_(std::move(error)), text_(to_string(error_)) {}

tavmir::Error into_error(TaskError error) { return tavmir::Error::from(TaskFailure(std::move(error))); }

TaskError from_error(const tavmir::Error& error) { return TaskError::Other{error.short_form()}; }

}  // namespace tavmir_task
