// The task error's names: matched exactly, in both directions.

#include <gtest/gtest.h>

#include <string>

#include "tavmir_serde/json.hpp"
#include "tavmir_task/task.hpp"

namespace task_error_test {

using tavmir_task::TaskError;

std::string error_of(std::string_view json) {
  try {
    tavmir_serde::json_reader::from_str<TaskError>(json);
    return "";
  } catch (const tavmir_serde::DecodeError& e) {
    return e.what();
  }
}

TEST(TaskError, NamesAndForms) {
  EXPECT_EQ(tavmir_serde::json_reader::from_str<TaskError>(R"("Busy")").value.index(), 1u);
  EXPECT_EQ(tavmir_serde::json_reader::from_str<TaskError>(R"({"Other":"disk full"})"),
            TaskError(TaskError::Other{"disk full"}));
  EXPECT_EQ(tavmir_serde::to_text(TaskError(TaskError::Cancelled{})), R"("Cancelled")");
  EXPECT_EQ(tavmir_serde::to_text(TaskError(TaskError::Other{"x"})), R"({"Other":"x"})");
  const std::string names = "expected one of `Cancelled`, `Busy`, `Crashed`, `Other`";
  EXPECT_EQ(error_of(R"("busy")"), "unknown variant `busy`, " + names + " at line 1 column 6");
  EXPECT_EQ(error_of(R"("Busy ")"), "unknown variant `Busy `, " + names + " at line 1 column 7");
  EXPECT_EQ(error_of(R"("Other")"), "invalid type: unit variant, expected newtype variant at line 1 column 7");
}

}  // namespace task_error_test
