#include "tavmir_machine/machine.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavmir_machine {

namespace {

// A control file holds a number or a few lines.
constexpr std::size_t kMostBytes = 64 * 1024;
// The mount table has a line a mount: a host running many containers or snaps has thousands
// (the kernel lets a namespace have 100 000), each of some hundred bytes.
constexpr std::size_t kMostTableBytes = 64 * 1024 * 1024;
// A v1 group without a limit says "9223372036854771712" (the largest page-aligned value).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

// A small regular file whole, or nothing; the descriptor is closed.
std::optional<std::string> read_small_fd(int fd) {
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(kMostBytes + 1, '\0');
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == text.size()) break;
    }
    if (got <= kMostBytes) {
      text.resize(got);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_small(const std::filesystem::path& path) {
  return read_small_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(by);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> number_in(const std::filesystem::path& path) {
  auto text = read_small(path);
  return text ? number(*text) : std::nullopt;
}

// The value of `key` in a "key value" file (memory.stat, memory.events, meminfo's "Key: n kB").
std::optional<std::uint64_t> keyed(std::string_view text, std::string_view key) {
  for (std::string_view line : split(text, '\n')) {
    if (!line.starts_with(key) || line.size() <= key.size()) continue;
    std::string_view rest = line.substr(key.size());
    if (rest.front() != ' ' && rest.front() != ':') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(' '));
    return number(rest);
  }
  return std::nullopt;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as three octal digits.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A mounted hierarchy: where, which part of it (its root), and whether it is v2.
struct Mount {
  std::string root;
  std::string point;
  bool v2 = false;
  std::vector<std::string> controllers;  // v1
};

// Reads a regular file line by line, each to `line`, holding no more than one line of it;
// a line longer than kMostBytes is no mount's and is passed over. What kept it from being
// read whole ("cannot be read", "is longer than 64 MiB"), or none.
std::optional<std::string> read_lines(const std::filesystem::path& path, std::size_t most,
                                      const std::function<void(std::string_view)>& line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot be read";
  std::optional<std::string> failure;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) failure = "cannot be read";
  std::vector<char> chunk(failure ? 0 : kMostBytes);
  std::string pending;
  bool passing_over = false;
  std::size_t total = 0;
  while (!failure) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "cannot be read";
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (total > most) {
      failure = "is longer than " + size_text(most);
      break;
    }
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    for (auto at = got.find('\n'); at != std::string_view::npos; at = got.find('\n')) {
      if (!passing_over && pending.empty()) {
        line(got.substr(0, at));
      } else if (!passing_over) {
        pending.append(got.substr(0, at));
        line(pending);
        pending.clear();
      }
      passing_over = false;
      got.remove_prefix(at + 1);
    }
    if (passing_over) continue;
    if (pending.size() + got.size() > kMostBytes) {
      pending.clear();
      passing_over = true;
    } else {
      pending.append(got);
    }
  }
  ::close(fd);
  if (!failure && !pending.empty()) line(pending);
  return failure;
}

// The mounted hierarchies, or why none could be known.
struct Mounts {
  std::vector<Mount> mounts;
  std::optional<std::string> unread;
};

Mounts cgroup_mounts(const Files& files) {
  Mounts out;
  const auto failure = read_lines(files.root / "proc/self/mountinfo", kMostTableBytes, [&](std::string_view line) {
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) return;
    const std::string_view type = dash[1];
    if (type != "cgroup" && type != "cgroup2") return;
    Mount mount{unescape(fields[3]), unescape(fields[4]), type == "cgroup2", {}};
    if (!mount.v2) {
      for (auto option : split(dash[3], ',')) mount.controllers.emplace_back(option);
    }
    out.mounts.push_back(std::move(mount));
  });
  // A table cut short may lack the mount that shows the group, or one that covers it.
  if (failure) {
    out.mounts.clear();
    out.unread = "/proc/self/mountinfo " + *failure;
  }
  return out;
}

// The process's group folders for a controller ("memory", "cpu"), innermost first, each with
// its path in the hierarchy; v1 first, then v2.
struct Group {
  std::filesystem::path folder;
  std::string path;
  bool v2 = false;
};
struct Groups {
  std::vector<std::vector<Group>> found;
  // Why none was found though the process has one: its group's limits cannot be read.
  std::optional<std::string> unread;
};
Groups groups_of(const Files& files, std::string_view controller) {
  Groups groups;
  auto& out = groups.found;
  const auto text = read_small(files.root / "proc/self/cgroup");
  if (!text) {
    groups.unread = "/proc/self/cgroup cannot be read";
    return groups;
  }
  const auto [mounts, unread_mounts] = cgroup_mounts(files);
  std::optional<std::string> unshown;
  for (std::string_view line : split(*text, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view names = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    const bool v2 = line.substr(0, first) == "0" && names.empty();
    const auto listed = split(names, ',');
    if (!v2 && std::find(listed.begin(), listed.end(), controller) == listed.end()) continue;
    const std::size_t before = out.size();
    for (const Mount& mount : mounts) {
      if (mount.v2 != v2) continue;
      if (!v2 && std::find(mount.controllers.begin(), mount.controllers.end(), controller) == mount.controllers.end()) {
        continue;
      }
      // The mount shows the hierarchy from its root down: the group must lie below it.
      std::string below;
      if (mount.root == "/") {
        below = path;
      } else if (path == mount.root || path.starts_with(mount.root + "/")) {
        below = path.substr(mount.root.size());
      } else {
        continue;
      }
      if (below.find("/..") != std::string::npos) continue;
      std::vector<Group> levels;
      std::string at = below.empty() ? "/" : below;
      const std::filesystem::path point = files.root / std::filesystem::path(mount.point).relative_path();
      for (;;) {
        const std::string in_hierarchy = mount.root == "/" ? at : mount.root + (at == "/" ? "" : at);
        levels.push_back({point / std::filesystem::path(at).relative_path(), in_hierarchy, v2});
        if (at == "/" || at.empty()) break;
        at = at.substr(0, at.rfind('/'));
        if (at.empty()) at = "/";
      }
      out.push_back(std::move(levels));
      break;
    }
    if (out.size() == before && !unshown) unshown = path;
  }
  if (out.empty() && unread_mounts) {
    groups.unread = unread_mounts;
  } else if (out.empty() && unshown) {
    groups.unread = "no mount shows its group " + *unshown;
  }
  return groups;
}

// A limit's file: a number of bytes, or "max" (none).
std::optional<std::uint64_t> limit_in(const std::filesystem::path& path) {
  const auto text = read_small(path);
  if (!text) return std::nullopt;
  const auto value = number(*text);
  if (!value || *value >= kNoLimit) return std::nullopt;
  return value;
}

std::optional<GroupUse> used_in(const Group& group) {
  const auto all = number_in(group.folder / (group.v2 ? "memory.current" : "memory.usage_in_bytes"));
  if (!all) return std::nullopt;
  const auto stat = read_small(group.folder / "memory.stat");
  // v1's kernel memory is in its charge, with no line of the stat.
  const std::uint64_t kernel = group.v2 ? 0 : number_in(group.folder / "memory.kmem.usage_in_bytes").value_or(0);
  return group_use(*all, stat ? std::string_view(*stat) : std::string_view(), group.v2, kernel);
}

std::uint64_t free_of(const GroupRoom& level) { return less(level.limit.bytes, level.used.value_or(0)); }

Memory read_memory(const Files& files) {
  Memory memory;
  if (const auto meminfo = read_small(files.root / "proc/meminfo")) {
    if (const auto kb = keyed(*meminfo, "MemTotal")) memory.physical = *kb * 1024;
    if (const auto kb = keyed(*meminfo, "MemAvailable")) memory.available = *kb * 1024;
  }
  if (memory.physical == 0 && files.root == "/") {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) memory.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }
  auto [groups, unread] = groups_of(files, "memory");
  memory.group_unread = std::move(unread);
  // Each level with a limit is read with its own use: the smallest limit may be the group's
  // own while a parent that its other groups fill leaves less.
  std::optional<GroupRoom> narrowest;
  for (const auto& levels : groups) {
    for (const Group& group : levels) {
      static constexpr const char* kV2[] = {"memory.max", "memory.high"};
      static constexpr const char* kV1[] = {"memory.limit_in_bytes"};
      std::optional<GroupLimit> smallest;
      for (const char* file : group.v2 ? std::span<const char* const>(kV2) : std::span<const char* const>(kV1)) {
        const auto bytes = limit_in(group.folder / file);
        if (!bytes || (memory.physical != 0 && *bytes >= memory.physical)) continue;
        if (!smallest || *bytes < smallest->bytes) smallest = GroupLimit{*bytes, group.path, file};
      }
      if (!smallest) continue;
      GroupRoom level{*smallest, std::nullopt, std::nullopt};
      if (const auto use = used_in(group)) {
        level.used = use->used;
        level.reclaimable = use->reclaimable;
      }
      if (!memory.group || level.limit.bytes < memory.group->bytes) {
        memory.group = level.limit;
        memory.group_used = level.used;
        memory.group_reclaimable = level.reclaimable;
      }
      if (!narrowest || free_of(level) < free_of(*narrowest)) narrowest = std::move(level);
    }
  }
  if (narrowest && memory.group && free_of(*narrowest) < memory.group_free().value_or(0)) {
    memory.narrower = std::move(narrowest);
  }
  return memory;
}

std::optional<double> quota_of(const Files& files) {
  std::optional<double> smallest;
  auto note = [&](double processors) {
    if (processors > 0 && (!smallest || processors < *smallest)) smallest = processors;
  };
  for (const auto& levels : groups_of(files, "cpu").found) {
    for (const Group& group : levels) {
      if (group.v2) {
        const auto text = read_small(group.folder / "cpu.max");
        if (!text) continue;
        const std::string line = text->substr(0, text->find('\n'));
        const auto parts = split(line, ' ');
        const auto quota = parts.size() == 2 ? number(parts[0]) : std::nullopt;
        const auto period = parts.size() == 2 ? number(parts[1]) : std::nullopt;
        if (quota && period && *period > 0) note(static_cast<double>(*quota) / static_cast<double>(*period));
      } else {
        const auto quota = number_in(group.folder / "cpu.cfs_quota_us");  // -1: none, not a number here
        const auto period = number_in(group.folder / "cpu.cfs_period_us");
        if (quota && period && *period > 0) note(static_cast<double>(*quota) / static_cast<double>(*period));
      }
    }
  }
  return smallest;
}

}  // namespace

GroupUse group_use(std::uint64_t charged, std::string_view memory_stat, bool v2, std::uint64_t v1_kernel) {
  // v1's own keys count the group alone; its total_ ones count it with the groups below it,
  // as its usage does. v2's count those below it always.
  auto stat = [&](std::string_view v2_key, std::string_view v1_key) {
    return keyed(memory_stat, v2 ? v2_key : v1_key).value_or(0);
  };
  // The file lists hold no shared memory (its pages are on the anonymous ones) nor locked
  // pages; mapped and dirty pages are on them and are taken back as the rest.
  const std::uint64_t files = stat("active_file", "total_active_file") + stat("inactive_file", "total_inactive_file");
  // v1 tells only the whole of its kernel memory, which is in its charge. Measured in groups
  // of 1 GiB: 1.5 million dentries held 311 MiB of it, and a process that held 300 MiB of its
  // own 0.7 MiB (its page tables); 900 MiB asked beside those dentries were given, the
  // group's reclaim shrinking them, with no kill.
  const std::uint64_t kernel = v2 ? keyed(memory_stat, "slab_reclaimable").value_or(0) : v1_kernel;
  const std::uint64_t reclaimable = std::min(files + kernel, charged);
  return GroupUse{charged - reclaimable, reclaimable};
}

ProcessMemory::ProcessMemory(int pid, const Files& files) {
  const auto folder = files.root / "proc" / std::to_string(pid);
  dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ProcessMemory::ProcessMemory(ProcessMemory&& other) noexcept : dir_(std::exchange(other.dir_, -1)) {}

ProcessMemory& ProcessMemory::operator=(ProcessMemory&& other) noexcept {
  if (this != &other) {
    if (dir_ >= 0) ::close(dir_);
    dir_ = std::exchange(other.dir_, -1);
  }
  return *this;
}

ProcessMemory::~ProcessMemory() {
  if (dir_ >= 0) ::close(dir_);
}

std::optional<std::uint64_t> ProcessMemory::held() const {
  if (dir_ < 0) return std::nullopt;
  // Once the process is reaped its folder answers ESRCH; a zombie's status has no Rss lines.
  const auto text = read_small_fd(::openat(dir_, "status", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!text) return std::nullopt;
  const auto anon = keyed(*text, "RssAnon");
  const auto shmem = keyed(*text, "RssShmem");
  if (!anon || !shmem) return std::nullopt;
  const std::uint64_t kib = *anon + *shmem;
  if (kib == 0 || kib > (std::uint64_t{1} << 53)) return std::nullopt;
  return kib * 1024;
}

std::uint32_t Processors::usable() const {
  if (!quota || !(*quota > 0)) return affinity;
  // A quota above any machine's processors is none.
  const double whole = std::ceil(std::min(*quota, 65536.0));
  const auto by_quota = static_cast<std::uint32_t>(std::max(whole, 1.0));
  return affinity == 0 ? by_quota : std::min(affinity, by_quota);
}

std::uint64_t Memory::limit() const {
  if (group && (physical == 0 || group->bytes < physical)) return group->bytes;
  return physical;
}

std::optional<std::uint64_t> Memory::group_free() const {
  if (!group) return std::nullopt;
  const std::uint64_t used = group_used.value_or(0);
  return group->bytes > used ? group->bytes - used : 0;
}

std::optional<std::uint64_t> Memory::room() const {
  std::optional<std::uint64_t> out = group_free();
  const auto take = [&](std::uint64_t bytes) {
    if (!out || bytes < *out) out = bytes;
  };
  if (narrower) take(free_of(*narrower));
  if (available) take(*available);
  return out;
}

Machine read_machine(const Files& files) {
  Machine machine;
  machine.memory = read_memory(files);
  struct statvfs shm {};
  if (::statvfs((files.root / "dev/shm").c_str(), &shm) == 0 && shm.f_blocks > 0) {
    machine.shm.size = static_cast<std::uint64_t>(shm.f_blocks) * shm.f_frsize;
    machine.shm.free = static_cast<std::uint64_t>(shm.f_bavail) * shm.f_frsize;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) machine.processors.affinity = static_cast<std::uint32_t>(CPU_COUNT(&set));
  machine.processors.quota = quota_of(files);
  return machine;
}

std::optional<std::uint64_t> oom_kills(const Files& files) {
  for (const auto& levels : groups_of(files, "memory").found) {
    if (levels.empty()) continue;
    const Group& own = levels.front();
    const auto text = read_small(own.folder / (own.v2 ? "memory.events" : "memory.oom_control"));
    if (!text) continue;
    if (auto kills = keyed(*text, "oom_kill")) return kills;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> memory_group_folder(const Files& files) {
  for (const auto& levels : groups_of(files, "memory").found) {
    if (levels.empty()) continue;
    const Group& own = levels.front();
    if (!own.v2) return own.folder;
    const auto controllers = read_small(own.folder / "cgroup.controllers");
    if (!controllers) continue;
    const std::string line = controllers->substr(0, controllers->find('\n'));
    for (auto name : split(line, ' ')) {
      if (name == "memory") return own.folder;
    }
  }
  return std::nullopt;
}

std::string size_text(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  const double value = static_cast<double>(bytes);
  if (value >= kGiB) {
    const double tenths = std::round(value / kGiB * 10) / 10;
    return tenths == std::floor(tenths) ? fmt::format("{:.0f} GiB", tenths) : fmt::format("{:.1f} GiB", tenths);
  }
  if (value >= kMiB) return fmt::format("{:.0f} MiB", std::round(value / kMiB));
  return fmt::format("{:.0f} KiB", std::round(value / kKiB));
}

std::string describe(const Machine& machine) {
  const Memory& memory = machine.memory;
  std::string out = "memory ";
  if (memory.group) {
    out += fmt::format("{} (the limit {} of group {})", size_text(memory.group->bytes), memory.group->file,
                       memory.group->group);
    const auto use = [&](std::optional<std::uint64_t> used, std::optional<std::uint64_t> reclaimable) {
      if (!used) return;
      out += fmt::format(", {} of it in use", size_text(*used));
      if (reclaimable) out += fmt::format(" and {} of caches that the kernel takes back", size_text(*reclaimable));
    };
    use(memory.group_used, memory.group_reclaimable);
    // The room of the level that leaves the least, which names it where it is not the group's.
    const std::uint64_t own = memory.group_free().value_or(0);
    const std::uint64_t room = memory.room().value_or(own);
    out += fmt::format(", {} of it free", size_text(room));
    if (room < own && memory.narrower && free_of(*memory.narrower) == room) {
      out += fmt::format(", all that group {} leaves of its limit {} of {}", memory.narrower->limit.group,
                         memory.narrower->limit.file, size_text(memory.narrower->limit.bytes));
      use(memory.narrower->used, memory.narrower->reclaimable);
    } else if (room < own) {
      out += ", all that the machine has available";
    }
  } else if (memory.physical > 0) {
    out += size_text(memory.physical) + " (the machine's";
    if (memory.group_unread) out += "; the limit of its memory group cannot be read: " + *memory.group_unread;
    out += ")";
    if (memory.available) out += fmt::format(", {} of it available", size_text(*memory.available));
  } else {
    out += "unknown";
    if (memory.group_unread) out += " (the limit of its memory group cannot be read: " + *memory.group_unread + ")";
  }
  if (machine.shm.size) {
    out += fmt::format("; /dev/shm {}, {} free", size_text(*machine.shm.size), size_text(machine.shm.free.value_or(0)));
  } else {
    out += "; /dev/shm unknown";
  }
  out += fmt::format("; {} processor{}", machine.processors.affinity, machine.processors.affinity == 1 ? "" : "s");
  out += machine.processors.quota ? fmt::format(", a quota of {:.2g}", *machine.processors.quota) : ", no quota";
  return out;
}

}  // namespace tavmir_machine
