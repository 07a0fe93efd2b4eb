#pragma once

// The error of the FFmpeg binding: one named kind per FFmpeg error code, and Other for an
// operating-system error number. The general error value (tavmir::Error) keeps it whole as
// a cause, so callers find it with `find<effempeg::EffempegError>()`, and its error number
// tells a drive's fault as any of the system's does (tavmir_base/drive_fault.hpp).

#include <exception>
#include <string>

#include "tavmir_base/drive_fault.hpp"

namespace effempeg {

class EffempegError : public std::exception, public tavmir::HasErrorNumber {
 public:
  enum class Kind {
    Bug,
    Bug2,
    Unknown,
    Experimental,
    BufferTooSmall,
    Eof,
    Exit,
    External,
    InvalidData,
    PatchWelcome,
    Again,
    InputChanged,
    OutputChanged,
    BsfNotFound,
    DecoderNotFound,
    DemuxerNotFound,
    EncoderNotFound,
    OptionNotFound,
    MuxerNotFound,
    FilterNotFound,
    ProtocolNotFound,
    StreamNotFound,
    HttpBadRequest,
    HttpUnauthorized,
    HttpForbidden,
    HttpNotFound,
    HttpOther4xx,
    HttpServerError,
    Other,
  };

  // From FFmpeg's negative code; a code without a name of its own is Other with the
  // negated code as its error number.
  explicit EffempegError(int code);
  // A named kind with its FFmpeg code (not Other).
  static EffempegError of(Kind kind);

  Kind kind() const noexcept { return kind_; }
  // FFmpeg's code, negative.
  int code() const noexcept { return code_; }
  // Other: the positive operating-system error number; 0 for the named kinds.
  int os_error() const noexcept { return kind_ == Kind::Other ? -code_ : 0; }
  int error_number() const noexcept override { return os_error(); }

  // "EffempegError(Eof:-541478725)"; Other reads
  // "EffempegError(Os { code: 22, kind: InvalidInput, message: \"Invalid argument\" }:22)".
  const char* what() const noexcept override { return text_.c_str(); }
  // FFmpeg's own description of the code, what a user is told: "Invalid data found when
  // processing input", "No space left on device".
  std::string message() const;

 private:
  Kind kind_;
  int code_;
  std::string text_;
};

// The name of a kind, as its text form shows it.
const char* kind_name(EffempegError::Kind kind);

// Throws EffempegError for a negative code; returns the code otherwise.
int check(int code);
// Throws EffempegError for any code but 0 (a positive one becomes Unknown).
void check_zero(int code);

}  // namespace effempeg
