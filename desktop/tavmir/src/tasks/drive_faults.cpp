/*
 * Walks the direct children of a chosen folder, picks the real directories that carry the
 * program's mark and adds up what the partial-file sweep removes there and in a marked "medias"
 * inside. A chosen folder that cannot be opened gives 0, not an error.
 */
#include "tasks/drive_faults.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "tavmir_base/partial_file.hpp"

namespace tavmir::tasks {

std::size_t remove_abandoned_exports(const std::filesystem::path& chosen) {
  const int fd = ::open(chosen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    // fdopendir takes over the descriptor only on success, so this path closes it itself;
    // otherwise closedir does.
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::filesystem::path folder = chosen / entry->d_name;
    if (!tavmir::is_own_folder(folder)) continue;
    removed += tavmir::remove_abandoned_partials(folder);
    if (tavmir::is_own_folder(folder / "medias")) removed += tavmir::remove_abandoned_partials(folder / "medias");
  }
  ::closedir(dir);
  return removed;
}

}  // namespace tavmir::tasks
