#pragma once

// The task error (tavmir_task/task.hpp) as text and as the general error value.

#include <exception>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_task/task.hpp"

namespace tavmir_task {

// "cancelled", "busy", "crashed", or "other " followed by the message.
std::string to_string(const TaskError& error);

// A task error as an exception, so that the general error value keeps it whole:
// `error.find<TaskFailure>()->error()` gives the kind back.
class TaskFailure : public std::exception {
 public:
  explicit TaskFailure(TaskError error);
  const TaskError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  TaskError error_;
  std::string text_;
};

// The general error value whose text is the task error's, the task error kept inside.
tavmir::Error into_error(TaskError error);

// A failure as a task error: `Other` with the failure's outermost text.
TaskError from_error(const tavmir::Error& error);

}  // namespace tavmir_task
