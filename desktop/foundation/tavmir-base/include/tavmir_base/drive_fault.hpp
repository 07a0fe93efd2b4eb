#pragma once

// What a drive did, in the user's words. This is the one mapping from the system's error (an
// error number, a std::system_error, or an error of ours that carries one: FFmpeg's, SQLite's)
// to what a user is told, so that a full, gone or read-only drive reads the same on every road
// that writes to one: an export ("The drive is read-only: Read-only file system" as its
// failure, "The video could not be exported. The drive is read-only."), a recording ("The
// file of the recording could not be written: the drive is read-only"), a save or a close
// ("the drive is read-only").

#include <optional>
#include <string>
#include <string_view>

#include "tavmir_base/error.hpp"

namespace tavmir {

enum class DriveFault { Full, Gone, ReadOnly };

// "The drive is full", "The drive is gone", "The drive is read-only".
std::string_view drive_fault_text(DriveFault fault);
// The same inside a sentence: "the drive is full".
std::string drive_fault_words(DriveFault fault);

// The fault of an error number: ENOSPC and EDQUOT a full drive; ENODEV, ENXIO, ENOMEDIUM,
// ENOTCONN, ESTALE and EIO (a drive pulled out, a share gone) a gone one; EROFS read-only.
std::optional<DriveFault> drive_fault_of(int error);

// An exception type of ours that stands for a failure of the system implements this, so that
// its error number is found in any chain (0: none).
class HasErrorNumber {
 public:
  virtual ~HasErrorNumber() = default;
  virtual int error_number() const noexcept = 0;
};

struct DriveFailure {
  DriveFault fault;
  int error;  // the error number it was found by
};

// The first error number in the chain of `error` that is a drive's fault: a std::system_error
// of the generic or the system category, or an exception that implements HasErrorNumber.
std::optional<DriveFailure> drive_failure_in(const Error& error);

// "<fault text>: <the system's text of the error>" ("The drive is full: No space left on
// device"): a failure's message that says first what happened.
std::string drive_fault_message(DriveFault fault, int error);
// The fault that a message made by drive_fault_message starts with.
std::optional<DriveFault> drive_fault_in_message(std::string_view message);

}  // namespace tavmir
