#pragma once

// What an export meets on the drive it writes to, told in the user's words. The export
// bodies answer a failure whose cause is the drive with a message that starts with what
// happened ("The drive is full: No space left on device"); the export actor finds it there
// and says it in the failure notification. And what a killed export left on the drive:
// hidden partial files (tavmir_base/partial_file.hpp), which the next export sweeps.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavmir::tasks {

enum class DriveFault { Full, Gone, ReadOnly };

// "The drive is full", "The drive is gone", "The drive is read-only".
std::string_view drive_fault_text(DriveFault fault);

// The fault of an error number: ENOSPC and EDQUOT a full drive; ENODEV, ENXIO, ENOMEDIUM,
// ENOTCONN, ESTALE and EIO (a drive pulled out, a share gone) a gone one; EROFS read-only.
std::optional<DriveFault> drive_fault_of(int error);

// "<fault text>: <the system's text of the error>".
std::string drive_fault_message(DriveFault fault, int error);

// The fault a failure's message starts with, as drive_fault_message makes it.
std::optional<DriveFault> drive_fault_in_message(std::string_view message);

// Removes what killed exports left in the folders a recordings or timeline export makes
// inside `chosen`: each of its folders (links not followed) and their "medias". Only the
// hidden partial files that no writer holds go (tavmir::remove_abandoned_partials). The
// number removed.
std::size_t remove_abandoned_exports(const std::filesystem::path& chosen);

}  // namespace tavmir::tasks
