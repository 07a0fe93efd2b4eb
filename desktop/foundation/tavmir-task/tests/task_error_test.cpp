// The task error's names (matched exactly, in both directions), its texts, and its way into
// and out of the general error value.

#include <gtest/gtest.h>

#include <string>

#include "tavmir_serde/json.hpp"
#include "tavmir_task/task.hpp"
#include "tavmir_task/task_error.hpp"

namespace task_error_test {

using tavmir_task::TaskError;

// Gives back the decoder's message, or an empty string when the text decodes. Only DecodeError is
// caught, so an exception of another type leaves the function and fails the test.
std::string error_of(std::string_view json) {
  try {
    tavmir_serde::json_reader::from_str<TaskError>(json);
    return "";
  } catch (const tavmir_serde::DecodeError& e) {
    return e.what();
  }
}

TEST(TaskError, NamesAndForms) {
  // Index 1 is the second alternative, in the order of the names listed below; a unit variant is
  // written as a bare string, one with a payload as an object of one key.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<TaskError>(R"("Busy")").value.index(), 1u);
  EXPECT_EQ(tavmir_serde::json_reader::from_str<TaskError>(R"({"Other":"disk full"})"),
            TaskError(TaskError::Other{"disk full"}));
  EXPECT_EQ(tavmir_serde::to_text(TaskError(TaskError::Cancelled{})), R"("Cancelled")");
  EXPECT_EQ(tavmir_serde::to_text(TaskError(TaskError::Other{"x"})), R"({"Other":"x"})");
  const std::string names = "expected one of `Cancelled`, `Busy`, `Crashed`, `Other`";
  // The column is that of the closing quote: `"busy"` takes 6 characters, `"Busy "` 7, as the
  // trailing space is neither trimmed nor ignored.
  EXPECT_EQ(error_of(R"("busy")"), "unknown variant `busy`, " + names + " at line 1 column 6");
  EXPECT_EQ(error_of(R"("Busy ")"), "unknown variant `Busy `, " + names + " at line 1 column 7");
  // The name is known here, but the bare string carries no payload.
  EXPECT_EQ(error_of(R"("Other")"), "invalid type: unit variant, expected newtype variant at line 1 column 7");
}

TEST(TaskError, TextsAndTheGeneralErrorValue) {
  const struct {
    TaskError error;
    const char* text;
  } rows[] = {
      {TaskError::Cancelled{}, "cancelled"}, {TaskError::Busy{}, "busy"},           {TaskError::Crashed{}, "crashed"},
      {TaskError::Other{"m"}, "other m"},    {TaskError::Other{""}, "other "},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(tavmir_task::to_string(row.error), row.text);
    const tavmir::Error e = tavmir_task::into_error(row.error);
    EXPECT_EQ(e.short_form(), row.text);
    EXPECT_TRUE(e.causes().empty());
    // The typed failure must survive inside the general error, so the task error can be had back
    // unchanged and not only as text. ASSERT ends the test before a null is dereferenced.
    const auto* kept = e.find<tavmir_task::TaskFailure>();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->error(), row.error);
  }
  // Back from a general error: `Other` with the outermost text only.
  const tavmir::Error layered = tavmir::Error("disk full").context("Failed to write the thumbnail");
  EXPECT_EQ(tavmir_task::from_error(layered), TaskError(TaskError::Other{"Failed to write the thumbnail"}));
}

}  // namespace task_error_test
