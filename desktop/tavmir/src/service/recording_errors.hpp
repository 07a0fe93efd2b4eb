#pragma once

// A recorded source whose file cannot be written (a full or failing drive) is an error of
// that source, which the local capture service tells as "The file of the recording could not
// be written: <why>" ("the drive is full", "the drive is read-only", ...); the other sources
// record on until the take stops. The main process tells the user why.

#include <optional>
#include <string>
#include <string_view>

namespace tavmir::service {

inline constexpr std::string_view kRecordingFileFailed = "The file of the recording could not be written: ";

inline std::string recording_file_failure_text(std::string_view why) {
  return std::string(kRecordingFileFailed) + std::string(why);
}

// The why of such an error's text; none for any other error.
inline std::optional<std::string> recording_file_failure(std::string_view error_text) {
  if (!error_text.starts_with(kRecordingFileFailed)) return std::nullopt;
  return std::string(error_text.substr(kRecordingFileFailed.size()));
}

}  // namespace tavmir::service
