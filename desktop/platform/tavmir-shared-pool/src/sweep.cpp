#include "tavmir_shared_pool/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shared_memory.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_named_lock/named_lock.hpp"

namespace tavmir_shared_pool {

namespace {

constexpr std::string_view kTarget = "tavmir_shared_pool::sweep";

// This user's objects of our pools in /dev/shm, by scope.
std::map<std::string, std::vector<std::string>> objects_by_scope() {
  std::map<std::string, std::vector<std::string>> out;
  DIR* dir = ::opendir(detail::kShmDir);
  if (dir == nullptr) return out;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (!name.starts_with(detail::kObjectPrefix)) continue;
    const std::string_view id = name.substr(detail::kObjectPrefix.size());
    const auto end = id.find('_');
    if (end == std::string_view::npos) continue;
    const std::string_view scope = id.substr(0, end);
    if (scope.empty() || !detail::is_plain_scope(scope)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    out[std::string(scope)].emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::size_t sweep_dead_pools() {
  std::size_t swept = 0;
  for (const auto& [scope, names] : objects_by_scope()) {
    const std::string lock_name = std::string(detail::kPoolLockPrefix) + scope;
    try {
      // A scope without a lock file here is another runtime folder's: its pool may live.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(tavmir_named_lock::lock_file_path(lock_name), ec)) continue;
      tavmir_named_lock::NamedLock lock(lock_name, false);
      auto guard = lock.try_lock();
      for (const auto& name : names) ::shm_unlink(("/" + name).c_str());
      std::filesystem::remove(lock.path(), ec);
      ++swept;
      tavmir_log::debug(kTarget, "Swept the {} shared buffers of the dead pool {}", names.size(), scope);
    } catch (const tavmir_named_lock::NamedLockError& e) {
      if (e.kind() != tavmir_named_lock::NamedLockError::Kind::WouldBlock) {
        tavmir_log::debug(kTarget, "Failed to check shared pool {}: {}", scope, e.what());
      }
    } catch (const std::exception& e) {
      tavmir_log::debug(kTarget, "Failed to check shared pool {}: {}", scope, e.what());
    }
  }
  return swept;
}

}  // namespace tavmir_shared_pool
