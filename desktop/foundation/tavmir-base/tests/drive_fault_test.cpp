// The one mapping from the system's errors to what a user is told of a drive.

#include "tavmir_base/drive_fault.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tavmir_base/error.hpp"

namespace drive_fault_test {

using tavmir::DriveFault;

// An error of a binding that carries the system's number, as FFmpeg's and SQLite's do.
struct Carried : std::runtime_error, tavmir::HasErrorNumber {
  explicit Carried(int number) : std::runtime_error("carried"), number(number) {}
  int error_number() const noexcept override { return number; }
  int number;
};

TEST(DriveFault, TheSystemsErrorsReadInTheUsersWordsOnEveryRoad) {
  const std::pair<int, std::optional<DriveFault>> numbers[] = {
      {ENOSPC, DriveFault::Full},    {EDQUOT, DriveFault::Full},     {EIO, DriveFault::Gone},
      {ENODEV, DriveFault::Gone},    {ENXIO, DriveFault::Gone},      {ENOMEDIUM, DriveFault::Gone},
      {ENOTCONN, DriveFault::Gone},  {ESTALE, DriveFault::Gone},     {EROFS, DriveFault::ReadOnly},
      {EACCES, std::nullopt},        {EFBIG, std::nullopt},          {0, std::nullopt},
  };
  for (const auto& [number, fault] : numbers) {
    SCOPED_TRACE(number);
    EXPECT_EQ(tavmir::drive_fault_of(number), fault);
    const auto in_chain = [](std::exception_ptr cause) {
      const auto found = tavmir::drive_failure_in(tavmir::Error::context_over(cause, "Failed to write"));
      return found ? std::optional(std::pair(found->fault, found->error)) : std::nullopt;
    };
    const auto expected = fault ? std::optional(std::pair(*fault, number)) : std::nullopt;
    EXPECT_EQ(in_chain(std::make_exception_ptr(std::system_error(number, std::generic_category()))), expected);
    EXPECT_EQ(in_chain(std::make_exception_ptr(Carried(number))), expected);
  }
  // The first number in the chain that is a drive's fault: a binding's own code without one
  // (0) or a number of another kind above it does not hide it.
  const tavmir::Error below = tavmir::Error::context_over(std::make_exception_ptr(Carried(EROFS)), "open");
  const tavmir::Error above = tavmir::Error::context_over(std::make_exception_ptr(Carried(0)), "write");
  const auto deep = tavmir::drive_failure_in(
      tavmir::Error::context_over(std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
                                  "copy")
          .context("outer"));
  EXPECT_FALSE(deep);
  EXPECT_FALSE(tavmir::drive_failure_in(above));
  EXPECT_EQ(tavmir::drive_failure_in(below.context("outer"))->fault, DriveFault::ReadOnly);
  EXPECT_FALSE(tavmir::drive_failure_in(tavmir::Error::context_over(
      std::make_exception_ptr(std::system_error(ENOSPC, std::future_category())), "not the system's")));

  EXPECT_EQ(tavmir::drive_fault_text(DriveFault::ReadOnly), "The drive is read-only");
  EXPECT_EQ(tavmir::drive_fault_words(DriveFault::Full), "the drive is full");
  EXPECT_EQ(tavmir::drive_fault_words(DriveFault::Gone), "the drive is gone");
  const std::string message = tavmir::drive_fault_message(DriveFault::ReadOnly, EROFS);
  EXPECT_EQ(message, "The drive is read-only: Read-only file system");
  EXPECT_EQ(tavmir::drive_fault_in_message(message), DriveFault::ReadOnly);
  EXPECT_FALSE(tavmir::drive_fault_in_message("The drive is fullest: x"));
  EXPECT_FALSE(tavmir::drive_fault_in_message("Failed: The drive is full: x"));
}

}  // namespace drive_fault_test
