/*
 * Sorts system error numbers into drive faults, and turns faults into text and back. For an
 * exception, number_of takes out the number and drive_fault_of classifies it. Messages built by
 * drive_fault_message are recognised by drive_fault_in_message, since both take their wording from
 * drive_fault_text.
 */
#include "tavmir_base/drive_fault.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tavmir {

namespace {

constexpr std::array<DriveFault, 3> kFaults = {DriveFault::Full, DriveFault::Gone, DriveFault::ReadOnly};

// 0 means no usable number, which drive_fault_of answers with none. Codes of other categories are
// passed over, as their values need not be errno numbers.
int number_of(const std::exception& e) {
  if (const auto* carried = dynamic_cast<const HasErrorNumber*>(&e)) return carried->error_number();
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& category = system->code().category();
    if (category == std::generic_category() || category == std::system_category()) return system->code().value();
  }
  return 0;
}

}  // namespace

std::string_view drive_fault_text(DriveFault fault) {
  switch (fault) {
    case DriveFault::Full:
      return "The drive is full";
    case DriveFault::Gone:
      return "The drive is gone";
    case DriveFault::ReadOnly:
      return "The drive is read-only";
  }
  return "The drive is gone";
}

std::string drive_fault_words(DriveFault fault) {
  std::string words(drive_fault_text(fault));
  // Relies on each text starting with "T": "The drive is full" becomes "the drive is full".
  words.front() = 't';
  return words;
}

std::optional<DriveFault> drive_fault_of(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return DriveFault::Full;
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case ENOTCONN:
    case ESTALE:
    case EIO:
      return DriveFault::Gone;
    case EROFS:
      return DriveFault::ReadOnly;
    default:
      return std::nullopt;
  }
}

std::optional<DriveFailure> drive_failure_in(const Error& error) {
  const auto* found =
      error.find_if<std::exception>([](const std::exception& e) { return drive_fault_of(number_of(e)).has_value(); });
  if (found == nullptr) return std::nullopt;
  const int number = number_of(*found);
  // The predicate accepted this same number, so the optional holds a value.
  return DriveFailure{*drive_fault_of(number), number};
}

std::string drive_fault_message(DriveFault fault, int error) {
  return fmt::format("{}: {}", drive_fault_text(fault), std::error_code(error, std::generic_category()).message());
}

std::optional<DriveFault> drive_fault_in_message(std::string_view message) {
  for (DriveFault fault : kFaults) {
    const std::string_view text = drive_fault_text(fault);
    // The separator must follow: "The drive is full: x" gives Full, the bare text none.
    if (message.starts_with(text) && message.substr(text.size()).starts_with(": ")) return fault;
  }
  return std::nullopt;
}

}  // namespace tavmir
