#include "tavmir_shared_pool/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared_memory.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_named_lock/named_lock.hpp"

namespace tavmir_shared_pool {

namespace {

constexpr std::string_view kTarget = "tavmir_shared_pool::sweep";

struct Object {
  std::string name;
  struct timespec changed {};  // st_mtim
};

// This user's objects of our pools in /dev/shm, by scope.
std::map<std::string, std::vector<Object>> objects_by_scope() {
  std::map<std::string, std::vector<Object>> out;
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
    out[std::string(scope)].push_back(Object{std::string(name), st.st_mtim});
  }
  ::closedir(dir);
  return out;
}

// What the processes this user may look into hold of ours: the objects they have open or
// mapped, and the scopes whose pool lock file they have open (in whatever runtime folder).
// `blind`: a process of this user could not be looked into: what it holds is unknown.
struct InUse {
  std::set<std::string> objects;
  std::set<std::string> live_scopes;
  bool blind = false;

  // A descriptor's target or a mapping's file, " (deleted)" when its name is gone.
  void note(std::string_view path) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return;
    const std::string_view name = path.substr(slash + 1);
    if (path.substr(0, slash) == detail::kShmDir && name.starts_with(detail::kObjectPrefix)) {
      objects.emplace(name);
    } else if (name.starts_with(detail::kPoolLockPrefix) && name.ends_with(kLockSuffix)) {
      live_scopes.emplace(name.substr(detail::kPoolLockPrefix.size(),
                                      name.size() - detail::kPoolLockPrefix.size() - kLockSuffix.size()));
    }
  }
  static constexpr std::string_view kLockSuffix = ".lock";
};

// A process that we could not look into, still there and this user's: it may hold any of
// our objects.
void note_unseen(const std::string& pid, int err, InUse& out) {
  if (err == ENOENT || err == ESRCH) return;  // gone meanwhile
  struct stat st {};
  if (::stat(("/proc/" + pid).c_str(), &st) == 0 && st.st_uid == ::geteuid()) out.blind = true;
}

void note_descriptors(const std::string& pid, InUse& out) {
  DIR* dir = ::opendir(("/proc/" + pid + "/fd").c_str());
  if (dir == nullptr) {
    note_unseen(pid, errno, out);
    return;
  }
  const int dir_fd = ::dirfd(dir);
  char target[PATH_MAX];
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dir_fd, item->d_name, target, sizeof target);
    if (n > 0) {
      out.note(std::string_view(target, static_cast<std::size_t>(n)));
    } else if (n < 0 && errno != ENOENT) {
      note_unseen(pid, errno, out);
    }
  }
  ::closedir(dir);
}

void note_mappings(const std::string& pid, InUse& out) {
  errno = 0;
  std::ifstream maps("/proc/" + pid + "/maps");
  if (!maps) {
    note_unseen(pid, errno, out);
    return;
  }
  const std::string shm = std::string(detail::kShmDir) + "/";
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find(shm);
    if (at != std::string::npos) out.note(std::string_view(line).substr(at));
  }
}

InUse in_use() {
  InUse out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* item = ::readdir(proc)) {
    const std::string pid = item->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    note_descriptors(pid, out);
    note_mappings(pid, out);
  }
  ::closedir(proc);
  return out;
}

// Whether this process runs in the system's own user namespace (its uid map is the whole
// range onto itself). In one of its own (a sandbox) it cannot look into this user's processes
// outside it.
bool in_initial_user_namespace() {
  std::ifstream map("/proc/self/uid_map");
  std::uint64_t inside = 1, outside = 1, count = 0;
  if (!(map >> inside >> outside >> count)) return true;  // no user namespaces here
  std::uint64_t more = 0;
  return inside == 0 && outside == 0 && count == 4294967295u && !(map >> more);
}

bool changed_lately(const struct timespec& changed) {
  constexpr time_t kSettleSeconds = 60;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - changed.tv_sec < kSettleSeconds;
}

bool has_lock_file_here(const std::string& scope) {
  std::error_code ec;
  return std::filesystem::is_regular_file(
      tavmir_named_lock::lock_file_path(std::string(detail::kPoolLockPrefix) + scope), ec);
}

}  // namespace

std::size_t sweep_orphaned_pools() {
  std::size_t removed = 0;
  try {
    // Listed before the processes are looked at: a pool whose object is listed had its lock
    // file open before it made the object, and keeps it open until its objects are gone.
    std::map<std::string, std::vector<Object>> candidates;
    for (auto& [scope, objects] : objects_by_scope()) {
      if (has_lock_file_here(scope)) continue;  // sweep_dead_pools' to judge
      std::erase_if(objects, [](const Object& o) { return changed_lately(o.changed); });
      if (!objects.empty()) candidates.emplace(scope, std::move(objects));
    }
    if (candidates.empty()) return 0;
    const InUse used = in_use();
    // From a sandbox, a buffer that no process we see holds may be held by one we do not see.
    if (used.blind && !in_initial_user_namespace()) {
      tavmir_log::debug(kTarget, "Not sweeping the shared buffers of other sessions: processes of this user outside "
                                 "this user namespace could not be looked into");
      return 0;
    }
    for (const auto& [scope, objects] : candidates) {
      if (used.live_scopes.contains(scope)) continue;
      for (const auto& object : objects) {
        if (used.objects.contains(object.name)) continue;
        if (::shm_unlink(("/" + object.name).c_str()) == 0) ++removed;
      }
    }
  } catch (const std::exception& e) {
    tavmir_log::debug(kTarget, "Failed to sweep the shared buffers of other sessions: {}", e.what());
  }
  if (removed > 0) {
    tavmir_log::info(kTarget, "Removed {} shared buffers of pools whose owners are gone", removed);
  }
  return removed;
}

std::size_t sweep_dead_pools() {
  std::size_t swept = 0;
  for (const auto& [scope, names] : objects_by_scope()) {
    const std::string lock_name = std::string(detail::kPoolLockPrefix) + scope;
    try {
      // A scope without a lock file here is another runtime folder's: its pool may live.
      if (!has_lock_file_here(scope)) continue;
      tavmir_named_lock::NamedLock lock(lock_name, false);
      auto guard = lock.try_lock();
      for (const auto& object : names) ::shm_unlink(("/" + object.name).c_str());
      std::error_code ec;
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
