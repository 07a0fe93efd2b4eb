#pragma once

// What machine this process is given, which may be much smaller than the machine it runs on
// (a systemd slice's MemoryMax=, a container's --memory and its 64 MiB /dev/shm, a CPU quota):
//
// - memory: the smallest of the physical memory and the limits of the process's own control
//   group and every parent (cgroup v2 `memory.max` and `memory.high`, v1
//   `memory.limit_in_bytes`), and the room the program can still get: what each of those
//   groups leaves of its limit beside what it holds, apart from what the kernel takes back
//   when the group asks for more (group_use), and what the machine has available;
// - shared memory: the size and free room of /dev/shm;
// - processors: the affinity and the CPU quota (v2 `cpu.max`, v1 `cpu.cfs_quota_us` over
//   `cpu.cfs_period_us`) of the group and its parents.
//
// The groups are found as the kernel shows them: /proc/self/cgroup names the process's group
// in each hierarchy, /proc/self/mountinfo where each hierarchy is mounted and which part of
// it the mount shows. A group outside what is mounted (another namespace's) is not read.
// Every file is read only when regular, a control file when at most 64 KiB long, the mount
// table (a line a mount, thousands on a host of many containers) when at most 64 MiB long;
// what cannot be read is absent, never an error, and a memory group whose limits cannot be
// read says why.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavmir_machine {

// A control group's limit on memory: its bytes, the group (its path in its hierarchy) and the
// file that says so.
struct GroupLimit {
  std::uint64_t bytes = 0;
  std::string group;
  std::string file;
  bool operator==(const GroupLimit&) const = default;
};

// A group's limit and what the group holds now, less what the kernel takes back (group_use),
// and that.
struct GroupRoom {
  GroupLimit limit;
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> reclaimable;
  bool operator==(const GroupRoom&) const = default;
};

struct Memory {
  // The machine's (MemTotal); 0 when unknown.
  std::uint64_t physical = 0;
  // What the kernel says it can give without swapping (MemAvailable); none when unknown.
  std::optional<std::uint64_t> available;
  // The smallest limit of the groups that hold the process, when it is below `physical`.
  std::optional<GroupLimit> group;
  // What that group holds now, less what the kernel takes back, and that.
  std::optional<std::uint64_t> group_used;
  std::optional<std::uint64_t> group_reclaimable;
  // A group above it that leaves less room under its own limit (a parent that its other
  // groups nearly fill), the one of them that leaves the least; none where none does.
  std::optional<GroupRoom> narrower;
  // Why the limits of the process's memory group could not be read ("/proc/self/mountinfo
  // is longer than 64 MiB", "no mount shows its group /docker/abc"): then `physical` may
  // be far more than the process may use.
  std::optional<std::string> group_unread;

  // The smaller of the two; 0 when neither is known.
  std::uint64_t limit() const;
  // What is left of the group's limit beside what it uses (what the kernel takes back is
  // room); none without a group limit.
  std::optional<std::uint64_t> group_free() const;
  // What the program can still get before any limit is reached: the least of what its group
  // and the narrower one leave and of what the machine has available; none where nothing is
  // known. Its own pages are in their use like any other's.
  std::optional<std::uint64_t> room() const;
};

struct SharedMemory {
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> free;
};

struct Processors {
  // The processors this process may run on.
  std::uint32_t affinity = 0;
  // The smallest quota of its groups, in processors (1.5: one and a half); none without.
  std::optional<double> quota;

  // The processors its threads can keep busy at once: the affinity, or fewer under a quota
  // (a quota of 1.5 keeps two busy part of the time, 0.5 one); 0 when neither is known.
  std::uint32_t usable() const;
};

struct Machine {
  Memory memory;
  SharedMemory shm;
  Processors processors;
};

// Where the system's files are read: "/" but in tests, which give a folder holding
// proc/self/cgroup, proc/self/mountinfo, proc/meminfo, the mount points those name and
// dev/shm. The affinity is always this process's.
struct Files {
  std::filesystem::path root = "/";
};

Machine read_machine(const Files& files = {});

// What a memory group holds of what it is charged (v2 `memory.current`, v1
// `memory.usage_in_bytes`) that the kernel cannot take back without swap or a kill, and what
// it can, as the kernel's MemAvailable counts them: its file pages, active or inactive (v2
// "active_file" and "inactive_file", v1 "total_active_file" and "total_inactive_file"),
// mapped or not, dirty or not, which it writes back and frees before it fails a charge, and
// its reclaimable kernel memory, the caches of dentries and inodes (v2 "slab_reclaimable").
// v1's memory.stat has no line for kernel memory, which its charge holds: its whole
// (`memory.kmem.usage_in_bytes`, `v1_kernel`) is taken as reclaimable, what grows of it in
// a group being those caches that the group's reclaim shrinks, while the rest (page tables,
// stacks) is a few pages of each MiB its processes hold. The rest is in use: its processes'
// memory, shared memory (memfd and tmpfs pages, which are not file pages), locked pages,
// unreclaimable kernel memory. A stat without those keys has nothing reclaimable.
struct GroupUse {
  std::uint64_t used = 0;
  std::uint64_t reclaimable = 0;
  bool operator==(const GroupUse&) const = default;
};
GroupUse group_use(std::uint64_t charged, std::string_view memory_stat, bool v2, std::uint64_t v1_kernel);

// The processes of this process's own memory group that the kernel has killed for memory so
// far (v2 `memory.events`, v1 `memory.oom_control`: "oom_kill"); none where it cannot tell.
std::optional<std::uint64_t> oom_kills(const Files& files = {});

// The folder of this process's own memory group: v1's, or v2's where its memory controller
// is on (its cgroup.controllers names it); none where neither is mounted.
std::optional<std::filesystem::path> memory_group_folder(const Files& files = {});

// What one process holds of memory that the kernel cannot take back but by killing it: its
// anonymous and shared-memory pages (status's RssAnon and RssShmem; frames in memfd objects
// are shared memory), not the pages of the files it maps, which are reclaimed first. Read
// through its /proc folder opened while it runs, so that a process that has ended reads as
// none (a zombie holds nothing; a reaped one's folder answers no more), never as another
// process that took its pid.
class ProcessMemory {
 public:
  ProcessMemory() = default;
  // Opens the folder of `pid` under `files.root`/proc; a process already gone reads as none.
  explicit ProcessMemory(int pid, const Files& files = {});
  ProcessMemory(ProcessMemory&& other) noexcept;
  ProcessMemory& operator=(ProcessMemory&& other) noexcept;
  ProcessMemory(const ProcessMemory&) = delete;
  ProcessMemory& operator=(const ProcessMemory&) = delete;
  ~ProcessMemory();

  // In bytes; none once the process has ended, or where it cannot be read.
  std::optional<std::uint64_t> held() const;

 private:
  int dir_ = -1;
};

// "1.5 GiB", "4 GiB", "64 MiB", "512 KiB": binary units, one decimal at most.
std::string size_text(std::uint64_t bytes);

// The machine in one line, as the log says it at each session's and take's start, the room
// it says being the least that any level leaves: "memory 1.5 GiB (the limit memory.max of
// group /user.slice), 400 MiB of it in use and 700 MiB of caches that the kernel takes back,
// 1.1 GiB of it free; /dev/shm 64 MiB, 63 MiB free; 2 processors, a quota of 1.5", where a
// parent leaves less "..., 300 MiB of it free, all that group /slice leaves of its limit
// memory.max of 4 GiB, 3.7 GiB of it in use and 20 MiB of caches that the kernel takes back;
// ...", where the machine does "..., 800 MiB of it free, all that the machine has
// available; ...", without a group "memory 16 GiB (the machine's), 9 GiB of it available;
// ...", or "memory 16 GiB (the machine's; the limit of its memory group cannot be read: no
// mount shows its group /docker/abc); ...".
std::string describe(const Machine& machine);

}  // namespace tavmir_machine
