#include "tasks/drive_faults.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "tavmir_base/partial_file.hpp"

namespace tavmir::tasks {

namespace {

constexpr std::array<DriveFault, 3> kFaults = {DriveFault::Full, DriveFault::Gone, DriveFault::ReadOnly};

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

std::string drive_fault_message(DriveFault fault, int error) {
  return fmt::format("{}: {}", drive_fault_text(fault), std::error_code(error, std::generic_category()).message());
}

std::optional<DriveFault> drive_fault_in_message(std::string_view message) {
  for (DriveFault fault : kFaults) {
    const std::string_view text = drive_fault_text(fault);
    if (message.starts_with(text) && message.substr(text.size()).starts_with(": ")) return fault;
  }
  return std::nullopt;
}

std::size_t remove_abandoned_exports(const std::filesystem::path& chosen) {
  const int fd = ::open(chosen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::filesystem::path folder = chosen / entry->d_name;
    removed += tavmir::remove_abandoned_partials(folder);
    struct stat medias {};
    if (::lstat((folder / "medias").c_str(), &medias) == 0 && S_ISDIR(medias.st_mode)) {
      removed += tavmir::remove_abandoned_partials(folder / "medias");
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace tavmir::tasks
