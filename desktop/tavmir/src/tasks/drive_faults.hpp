#pragma once

// What a killed export left on the drive: hidden partial files (tavmir_base/partial_file.hpp),
// which the next export sweeps. What an export meets on the drive it writes to is told in the
// user's words of tavmir_base/drive_fault.hpp: the export bodies answer a failure whose cause
// is the drive with a message that starts with what happened ("The drive is full: No space
// left on device", media_errors.hpp), and the export actor finds it there and says it in the
// failure notification.

#include <cstddef>
#include <filesystem>

namespace tavmir::tasks {

// Removes what killed exports left in the folders that recordings and timeline exports made
// inside `chosen` (known by their mark, tavmir::is_own_folder, never by their names): each
// such folder directly inside it (links not followed) and its "medias" when that is one too.
// Only this program's hidden partial files that no writer holds go
// (tavmir::remove_abandoned_partials); a user's folders and files are not looked into. The
// number removed.
std::size_t remove_abandoned_exports(const std::filesystem::path& chosen);

}  // namespace tavmir::tasks
