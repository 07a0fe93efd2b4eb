#pragma once

// A recorded source whose file cannot be written (a full or failing drive) is an error of
// that source, which the local capture service tells as "The file of the recording could not
// be written: <why>" ("the drive is full", "the drive is read-only", ...); the other sources
// record on until the take stops. The main process tells the user why.

#include <optional>
#include <string>
#include <string_view>

#include "tavmir_machine/machine.hpp"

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

// A take short of memory is told to the user in a notification, the same way on every road (a
// camera or a screen whose pictures are left out for it, a recording service that the system
// ended for it): under this title, its text ending in one sentence that names the memory the
// program is given and what to do, "This program may use <size> of memory, ...".
inline constexpr std::string_view kShortOfMemoryTitle = "Not enough memory to record";
inline constexpr std::string_view kMemoryWords = "This program may use ";

inline std::string memory_words(const tavmir_machine::Memory& memory) {
  if (memory.group) {
    return std::string(kMemoryWords) + tavmir_machine::size_text(memory.group->bytes) +
           " of memory, the limit of its control group " + memory.group->group +
           ": record fewer or smaller screens and cameras, or give the program more memory.";
  }
  return std::string(kMemoryWords) + "the " + tavmir_machine::size_text(memory.physical) +
         " of memory of this machine: record fewer or smaller screens and cameras, or close other programs.";
}

// Whether an error's text tells of a take short of memory.
inline bool tells_of_memory(std::string_view error_text) { return error_text.find(kMemoryWords) != std::string_view::npos; }

// A recording service that the system ended for want of memory.
inline std::string killed_for_memory_text(const tavmir_machine::Memory& memory) {
  return "The system ended the recording service: it ran out of memory. " + memory_words(memory);
}

}  // namespace tavmir::service
