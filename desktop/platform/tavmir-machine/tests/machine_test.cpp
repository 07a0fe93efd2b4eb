// What machine the process is given, read from folders of fake control files as the kernel
// lays them out: v1 and v2 groups and their parents, a container's view of its own group, a
// CPU quota, the kills for memory; and this machine's own.

#include "tavmir_machine/machine.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/process.hpp"

namespace tavmir_machine {
// GoogleTest finds these printers by argument-dependent lookup, so they must stand in the
// namespace of the types they print; elsewhere a failed comparison would fall back to its generic
// output.
void PrintTo(const GroupUse& use, std::ostream* out) { *out << use.used << " in use, " << use.reclaimable << " reclaimable"; }
// An unknown use or unknown reclaimable part prints as 0, so a failure message alone does not tell
// an empty optional from a real zero.
void PrintTo(const GroupRoom& room, std::ostream* out) {
  *out << room.limit.file << " " << room.limit.bytes << " of " << room.limit.group << ", " << room.used.value_or(0)
       << " in use, " << room.reclaimable.value_or(0) << " reclaimable";
}
}  // namespace tavmir_machine

namespace machine_test {

using namespace tavmir_machine;
namespace fs = std::filesystem;
// The one is widened before the shift, and products such as 16 * kGiB then stay in 64 bits; in 32
// bits they would overflow.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The mounts of a hybrid layout: v1 memory and cpu, v2 at unified.
const char* kHybrid =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// memory.stat as the kernel writes it. v1's was recorded in a group of 1 GiB here: a file of
// 600 MiB read twice (its pages all active), a process holding 200 MiB of its own and a
// memfd object of 100 MiB that it maps (shared memory, counted as mapped). v2's is a desktop
// app's scope after an afternoon of builds: 5 GiB of its processes', 10 GiB of page cache,
// 8 GiB of it active.
const char* kV1Stat =
    "cache 734097408\nrss 216780800\nrss_huge 0\nshmem 104857600\nmapped_file 104886272\ndirty 4096\nwriteback 0\n"
    "workingset_refault_anon 0\nworkingset_refault_file 22912\nswap 0\nswapcached 0\npgpgin 146303\npgpgout 52794\n"
    "pgfault 112869\npgmajfault 1\ninactive_anon 321589248\nactive_anon 4096\ninactive_file 90112\n"
    "active_file 629145600\nunevictable 0\nhierarchical_memory_limit 1073741824\n"
    "hierarchical_memsw_limit 9223372036854771712\ntotal_cache 734097408\ntotal_rss 216780800\ntotal_rss_huge 0\n"
    "total_shmem 104857600\ntotal_mapped_file 104886272\ntotal_dirty 4096\ntotal_writeback 0\n"
    "total_workingset_refault_anon 0\ntotal_workingset_refault_file 22912\ntotal_swap 0\ntotal_swapcached 0\n"
    "total_pgpgin 146303\ntotal_pgpgout 52794\ntotal_pgfault 112869\ntotal_pgmajfault 1\n"
    "total_inactive_anon 321589248\ntotal_active_anon 4096\ntotal_inactive_file 90112\n"
    "total_active_file 629145600\ntotal_unevictable 0\n";
// Here file is more than the caches that can be dropped: 2147483648 inactive and 8589934592 active
// plus 209715200 of shmem make its 10947133440. A reader that took file whole would count shared
// memory as reclaimable, so the expected numbers are built from the two file lists and
// slab_reclaimable.
const char* kV2Stat =
    "anon 5368709120\nfile 10947133440\nkernel 157286400\nkernel_stack 4194304\npagetables 41943040\n"
    "sec_pagetables 0\npercpu 1048576\nsock 4096\nvmalloc 2097152\nshmem 209715200\nzswap 0\nzswapped 0\n"
    "file_mapped 314572800\nfile_dirty 52428800\nfile_writeback 0\nswapcached 0\nanon_thp 0\nfile_thp 0\n"
    "shmem_thp 0\ninactive_anon 4194304000\nactive_anon 1384120320\ninactive_file 2147483648\n"
    "active_file 8589934592\nunevictable 0\nslab_reclaimable 83886080\nslab_unreclaimable 20971520\n"
    "slab 104857600\nworkingset_refault_anon 0\nworkingset_refault_file 1200\nworkingset_activate_anon 0\n"
    "workingset_activate_file 800\nworkingset_restore_anon 0\nworkingset_restore_file 300\n"
    "workingset_nodereclaim 0\npgscan 0\npgsteal 0\npgfault 9812345\npgmajfault 120\npgrefill 0\n"
    "pgactivate 2097152\npgdeactivate 0\npglazyfree 0\npglazyfreed 0\nthp_fault_alloc 0\nthp_collapse_alloc 0\n";

// A folder laid out as the system's, with 16 GiB of memory.
struct Root {
  tavmir_test_support::TempDir dir;
  // Both texts may be empty, which gives a process without groups or without mounts. Further
  // control files are added with write() before the folder is read.
  Root(const std::string& cgroup, const std::string& mountinfo) {
    write("proc/self/cgroup", cgroup);
    write("proc/self/mountinfo", mountinfo);
    // 16777216 kB times 1024 is the 16 GiB that the tests expect as physical memory. There is no
    // MemAvailable line, so in a plain Root the room follows from the groups alone; the small
    // MemFree must not lower it.
    write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
    fs::create_directories(dir / "dev/shm");
  }
  // Paths are relative to the fake root and carry no leading slash: joining an absolute path would
  // replace the root and reach the real system's files. Writing a path again replaces its text,
  // which later tests use to change a limit or the memory table.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((dir / path).parent_path());
    tavmir_test_support::write_file(dir / path, text);
  }
  Files files() const { return Files{dir.path()}; }
};

// Each row gives the process's groups, its mounts and a few control files, then the limit that
// must win. The rows cover the walk from the group up to its parents, the mapping from a group's
// path to a folder through the mount table, and the reasons given when that mapping fails.
TEST(Machine, TheSmallestLimitOfTheGroupAndItsParentsCounts) {
  struct Case {
    const char* what;
    std::string cgroup, mountinfo;
    std::map<std::string, std::string> files;
    // Empty when no limit below the machine's memory was found. The group named in it is the one
    // that sets the limit, which may be a parent: the first row expects /slice for a process in
    // /slice/app.
    std::optional<GroupLimit> limit;
    // The use of the group that sets the limit, less what can be reclaimed. It is empty when that
    // group has no usage file, and the limit is still reported then.
    std::optional<std::uint64_t> used;
    // Why the group's limit could not be read. The default lets the rows whose groups are
    // readable, or that have no group, leave it out.
    std::optional<std::string> unread = std::nullopt;
  };
  // In the first row v1 must read total_inactive_file and not inactive_file: 600000000 - 100000000
  // = 500000000, where the plain key would take off only 7. The v2 row has no total_ keys and
  // takes off both lists: 1073741824 - 73741824 - 9 = 999999991. The value 9223372036854771712 is
  // how v1 writes "no limit"; it lies past physical memory and drops out like the 32 GiB limit in
  // a later row.
  const Case cases[] = {
      {"v1: the parent's limit, the group's own use less its page cache",
       "9:name=systemd:/\n4:memory:/slice/app\n1:cpu,cpuacct:/\n0::/\n",
       kHybrid,
       {{"sys/fs/cgroup/memory/slice/app/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/slice/memory.limit_in_bytes", "1610612736\n"},
        {"sys/fs/cgroup/memory/slice/memory.usage_in_bytes", "600000000\n"},
        {"sys/fs/cgroup/memory/slice/memory.stat", "cache 5\ninactive_file 7\ntotal_inactive_file 100000000\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       GroupLimit{1536 * kMiB, "/slice", "memory.limit_in_bytes"},
       500000000},
      {"v2: memory.high below memory.max, a parent's below the group's",
       "0::/user.slice/app.scope\n",
       "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n",
       {{"sys/fs/cgroup/user.slice/app.scope/memory.max", "3221225472\n"},
        {"sys/fs/cgroup/user.slice/app.scope/memory.high", "max\n"},
        {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
        {"sys/fs/cgroup/user.slice/memory.high", "2147483648\n"},
        {"sys/fs/cgroup/user.slice/memory.current", "1073741824\n"},
        {"sys/fs/cgroup/user.slice/memory.stat", "anon 1\nfile 2\ninactive_file 73741824\nactive_file 9\n"}},
       GroupLimit{2 * kGiB, "/user.slice", "memory.high"},
       999999991},
      {"v1: a file read twice is room, not use",
       "4:memory:/app\n",
       kHybrid,
       {{"sys/fs/cgroup/memory/app/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/app/memory.usage_in_bytes", "953135104\n"},
        {"sys/fs/cgroup/memory/app/memory.stat", kV1Stat}},
       GroupLimit{kGiB, "/app", "memory.limit_in_bytes"},
       323899392},
      {"hybrid: both hierarchies read 1 GiB, the inner one counts",
       "4:memory:/box\n0::/box\n",
       kHybrid,
       {{"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/unified/box/memory.max", "1073741824\n"}},
       GroupLimit{kGiB, "/box", "memory.limit_in_bytes"},
       std::nullopt},
      {"a container's mount shows its own group as the root",
       "4:memory:/docker/abc\n",
       "40 36 0:36 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n"}},
       GroupLimit{512 * kMiB, "/docker/abc", "memory.limit_in_bytes"},
       std::nullopt},
      {"a group outside what is mounted is not read, and says so",
       "4:memory:/other\n",
       "40 36 0:36 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n"}},
       std::nullopt,
       std::nullopt,
       "no mount shows its group /other"},
      {"a v2 group where no hierarchy is mounted",
       "0::/docker/abc\n",
       "20 1 0:19 / / rw - overlay overlay rw\n",
       {},
       std::nullopt,
       std::nullopt,
       "no mount shows its group /docker/abc"},
      {"a limit past the machine's memory is none",
       "0::/big\n",
       "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/big/memory.max", "34359738368\n"}},
       std::nullopt,
       std::nullopt},
      {"an escaped blank in the mount point",
       "0::/g\n",
       "30 1 0:26 / /sys/fs/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/my cgroups/g/memory.max", "1073741824\n"}},
       GroupLimit{kGiB, "/g", "memory.max"},
       std::nullopt},
      {"no groups: the machine's memory", "", "", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each row, so that no control file of one row can supply a limit to the
    // next.
    Root root(c.cgroup, c.mountinfo);
    for (const auto& [path, text] : c.files) root.write(path, text);
    const Machine machine = read_machine(root.files());
    EXPECT_EQ(machine.memory.physical, 16 * kGiB);
    EXPECT_EQ(machine.memory.group, c.limit);
    EXPECT_EQ(machine.memory.group_used, c.used);
    // Without a group limit, limit() falls back to the physical memory, so callers get a number in
    // both cases.
    EXPECT_EQ(machine.memory.limit(), c.limit ? c.limit->bytes : 16 * kGiB);
    EXPECT_EQ(machine.memory.group_unread, c.unread);
  }
}

// The group's file pages, active or inactive, mapped or not, and its reclaimable kernel
// memory are room; its processes' own and its shared memory are not, and each version's own
// keys are read.
TEST(Machine, AGroupsFilePagesAndKernelCachesAreReclaimableOnBothVersions) {
  // These rows call group_use() directly with the text of memory.stat, without a folder. The two
  // results add up to the charge in each row, so a change that moves bytes from one side must show
  // up on the other.
  struct Case {
    const char* what;
    std::uint64_t charged;
    const char* stat;
    bool v2;
    // Reclaimable kernel memory for v1, handed in separately because v1's memory.stat has no slab
    // keys. For v2 it must be ignored, or its slab would be counted twice.
    std::uint64_t v1_kernel;
    GroupUse use;
  };
  // For v1 the file lists give 90112 + 629145600 = 629235712 of room, and 953135104 less that
  // leaves 323899392 in use. With 20 MiB of kernel memory the room grows by 20971520 to 650207232.
  // In the last row the charge of 600000000 is smaller than the room in the statistics, so the
  // room is cut to the charge and the use is 0; an unsigned subtraction without that cut would
  // wrap to a huge number.
  const Case cases[] = {
      {"v1: a file read twice, a process and its memfd", 953135104, kV1Stat, false, 0, {323899392, 629235712}},
      {"v1: and 20 MiB of kernel memory", 974106624, kV1Stat, false, 20 * kMiB, {323899392, 650207232}},
      {"v2: an afternoon's cache beside 5 GiB of processes", 16473128960, kV2Stat, true, 0, {5651824640, 10821304320}},
      {"v2's kernel memory is its slab_reclaimable", 16473128960, kV2Stat, true, 20 * kMiB, {5651824640, 10821304320}},
      {"v2's text read as v1's has none of v1's keys", 16473128960, kV2Stat, false, 0, {16473128960, 0}},
      {"no stat: all of it in use", 4096, "", true, 0, {4096, 0}},
      {"a charge read before the cache grew: no more than it", 600000000, kV1Stat, false, 0, {0, 600000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(group_use(c.charged, c.stat, c.v2, c.v1_kernel), c.use);
  }
}

// Control files of real groups (tests/recorded): v1's copied from groups of 1 GiB made on a
// machine of v1 only (kernel 7.3), each in one situation; v2's written in its kernel's
// format, that machine having no v2: an app's scope with a memory.high of 3 GiB, in its
// memory.stat a file of 600 MiB mapped idle, 300 MiB of dentries and 100 MiB of shared memory,
// in a slice of 4 GiB whose other scope holds 1.9 GiB.
fs::path recorded(const std::string& relative) { return fs::path(TAVMIR_MACHINE_RECORDED) / relative; }

// The hierarchy's root is mounted at /sys/fs/cgroup, so a group /g has its files in
// sys/fs/cgroup/g under the fake root.
const char* kV2Mount = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

// Recorded folders, each put where it lies under the root.
void lay_out(Root& root, const std::vector<std::pair<std::string, std::string>>& folders) {
  for (const auto& [from, to] : folders) {
    // The copy creates at most the last folder of the target, so its parents have to exist first.
    fs::create_directories(root.dir / to);
    // No overwrite option is given, so a file already in place makes the copy throw. Recorded
    // folders therefore go in before any single file is written over them.
    fs::copy(recorded(from), root.dir / to, fs::copy_options::recursive);
  }
}

// What the kernel takes back without swap or a kill is room: file pages mapped idle, dirty
// or clean, dentries and inodes; shared memory that nobody maps and a process's own are not.
TEST(Machine, WhatTheKernelTakesBackIsRoomInRecordedGroups) {
  struct Case {
    const char* what;
    const char* folder;
    bool v2;
    std::uint64_t used, reclaimable;
    GroupLimit limit;
  };
  // The limit shared by the v1 rows, all recorded in groups of 1 GiB and laid out as the group /g.
  const GroupLimit v1{kGiB, "/g", "memory.limit_in_bytes"};
  const Case cases[] = {
      {"a 400 MB file mapped by an idle process", "v1/mapped_idle_file", false, 8130560, 420704256, v1},
      {"1.5 million names stat'ed that are not there, 20 000 files made", "v1/dentries", false, 1495040, 331153408, v1},
      {"a tmpfs file of 200 MB that no process maps", "v1/tmpfs_file", false, 209842176, 540672, v1},
      {"300 MB written, none of it written back", "v1/dirty_pages", false, 73728, 314642432, v1},
      {"a process's 300 MB of its own", "v1/anonymous", false, 322662400, 737280, v1},
      {"v2: a mapped file, dentries and shared memory under memory.high", "v2/user.slice/app.scope", true, 775946240,
       1363148800, GroupLimit{3 * kGiB, "/g", "memory.high"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The group is called /g in both versions, wherever it was recorded. The v2 scope is thus read
    // without its slice, so only its own memory.high of 3 GiB can limit it.
    Root root(c.v2 ? "0::/g\n" : "4:memory:/g\n", c.v2 ? kV2Mount : kHybrid);
    lay_out(root, {{c.folder, c.v2 ? "sys/fs/cgroup/g" : "sys/fs/cgroup/memory/g"}});
    const Memory memory = read_machine(root.files()).memory;
    EXPECT_EQ(memory.group, c.limit);
    EXPECT_EQ(memory.group_used, c.used);
    EXPECT_EQ(memory.group_reclaimable, c.reclaimable);
    // Reclaimable caches count as free: the idle file's group has 1073741824 - 8130560 =
    // 1065611264 of room, although 420704256 more bytes are charged to it. The machine does not
    // narrow this, as the fake memory table has no MemAvailable.
    EXPECT_EQ(memory.room(), c.limit.bytes - c.used);
  }
}

// The room is the least that any level leaves: a parent that its other groups fill, each
// level read with its own use, or the machine's available memory.
TEST(Machine, TheRoomIsTheLeastThatAnyLevelLeaves) {
  // The limit and the room may come from different places. group is the smallest limit, narrower
  // is a level that leaves less than that group does, and room is the least of them and of the
  // machine's available memory.
  struct Case {
    const char* what;
    std::string cgroup;
    bool v2;
    std::vector<std::pair<std::string, std::string>> folders;
    std::string meminfo;
    std::map<std::string, std::string> files;  // written over the recorded ones
    std::optional<GroupLimit> group;
    // Set only when another group is the tightest. When the machine itself is, it stays empty and
    // just the room and the text show it, as in the row with 200 MiB available.
    std::optional<GroupRoom> narrower;
    std::optional<std::uint64_t> room;
    std::string line;
  };
  const std::string recorded_meminfo = tavmir_test_support::read_file(recorded("v1/meminfo"));
  const std::string sixteen = "MemTotal:       16777216 kB\n";
  // In the first row the parent leaves 1073741824 - 900169728 = 173572096, far less than the
  // nearly empty group of 768 MiB. In the slice of 4 GiB, 4294967296 - 2823815168 = 1471152128 is
  // left, less than the scope's own 3221225472 - 775946240 = 2445279232. Raised to 8 GiB the slice
  // leaves 5766119424, so the scope's own number counts and narrower is empty.
  const Case cases[] = {
      {"v1: an empty group of 768 MiB in a parent of 1 GiB whose other group holds 850 MB",
       "4:memory:/slice/app\n",
       false,
       {{"v1/full_parent", "sys/fs/cgroup/memory/slice"}},
       recorded_meminfo,
       {},
       GroupLimit{768 * kMiB, "/slice/app", "memory.limit_in_bytes"},
       GroupRoom{{kGiB, "/slice", "memory.limit_in_bytes"}, 900169728, 2035712},
       173572096,
       "memory 768 MiB (the limit memory.limit_in_bytes of group /slice/app), 180 KiB of it in use and 72 KiB of "
       "caches that the kernel takes back, 166 MiB of it free, all that group /slice leaves of its limit "
       "memory.limit_in_bytes of 1 GiB, 858 MiB of it in use and 2 MiB of caches that the kernel takes back"},
      {"v2: a scope at its memory.high of 3 GiB in a slice of 4 GiB whose other scope holds 1.9 GiB",
       "0::/user.slice/app.scope\n",
       true,
       {{"v2/user.slice", "sys/fs/cgroup/user.slice"}},
       sixteen,
       {},
       GroupLimit{3 * kGiB, "/user.slice/app.scope", "memory.high"},
       GroupRoom{{4 * kGiB, "/user.slice", "memory.max"}, 2823815168, 1363148800},
       1471152128,
       "memory 3 GiB (the limit memory.high of group /user.slice/app.scope), 740 MiB of it in use and 1.3 GiB of "
       "caches that the kernel takes back, 1.4 GiB of it free, all that group /user.slice leaves of its limit "
       "memory.max of 4 GiB, 2.6 GiB of it in use and 1.3 GiB of caches that the kernel takes back"},
      {"v2: the same slice of 8 GiB leaves more than the scope",
       "0::/user.slice/app.scope\n",
       true,
       {{"v2/user.slice", "sys/fs/cgroup/user.slice"}},
       sixteen,
       {{"sys/fs/cgroup/user.slice/memory.max", "8589934592\n"}},
       GroupLimit{3 * kGiB, "/user.slice/app.scope", "memory.high"},
       std::nullopt,
       2445279232,
       "memory 3 GiB (the limit memory.high of group /user.slice/app.scope), 740 MiB of it in use and 1.3 GiB of "
       "caches that the kernel takes back, 2.3 GiB of it free"},
      {"the machine has less available than the group leaves",
       "4:memory:/g\n",
       false,
       {{"v1/mapped_idle_file", "sys/fs/cgroup/memory/g"}},
       sixteen + "MemFree:          102400 kB\nMemAvailable:     204800 kB\n",
       {},
       GroupLimit{kGiB, "/g", "memory.limit_in_bytes"},
       std::nullopt,
       200 * kMiB,
       "memory 1 GiB (the limit memory.limit_in_bytes of group /g), 8 MiB of it in use and 401 MiB of caches that "
       "the kernel takes back, 200 MiB of it free, all that the machine has available"},
      {"no group: the machine's available memory",
       "",
       false,
       {},
       sixteen + "MemAvailable:    9437184 kB\n",
       {},
       std::nullopt,
       std::nullopt,
       9 * kGiB,
       "memory 16 GiB (the machine's), 9 GiB of it available"},
      {"nothing known", "", false, {}, "", {}, std::nullopt, std::nullopt, std::nullopt, "memory unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Root root(c.cgroup, c.v2 ? kV2Mount : kHybrid);
    lay_out(root, c.folders);
    // The order matters: recorded folders first, then the row's own files, so that an 8 GiB
    // memory.max replaces the recorded one.
    for (const auto& [path, text] : c.files) root.write(path, text);
    // Replaces the table that Root wrote. An empty text takes even the total away, which is how
    // the last row gets "memory unknown".
    root.write("proc/meminfo", c.meminfo);
    Machine machine = read_machine(root.files());
    EXPECT_EQ(machine.memory.group, c.group);
    EXPECT_EQ(machine.memory.narrower, c.narrower);
    EXPECT_EQ(machine.memory.room(), c.room);
    // The shared memory and the processors depend on the machine that runs the test, so both are
    // fixed before the whole line is compared.
    machine.shm = {};
    machine.processors = {2, std::nullopt};
    EXPECT_EQ(describe(machine), c.line + "; /dev/shm unknown; 2 processors, no quota");
  }
}

// A host of many containers: the group's mount comes after 64 KiB of others, and lines
// cross every read of the table.
TEST(Machine, AMountTableOfAThousandMountsIsReadWhole) {
  std::string table;
  // Each line is about 200 bytes, so the one mount that matters, put in before index 700, starts
  // some 140 KB into the table. A reader that stops after its first block or two would miss it and
  // report no limit.
  for (int i = 0; i < 1000; ++i) {
    if (i == 700) table += "30 1 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n";
    const std::string n = std::to_string(i);
    // The number is padded with zeros to 64 characters, which keeps the lines long and of nearly
    // equal length.
    table += std::to_string(100 + i) + " 29 0:" + std::to_string(500 + i) + " / /var/lib/containers/storage/overlay/" +
             std::string(64 - n.size(), '0') + n + "/merged rw,relatime - overlay overlay rw,lowerdir=/var/lib/l/" + n +
             ",upperdir=/u,workdir=/w\n";
  }
  // If the lines were shortened, the table might fit into a few reads and the test would pass
  // without proving anything.
  ASSERT_GT(table.size(), 2u * 64 * 1024);
  Root root("0::/user.slice/app.scope\n", table);
  root.write("sys/fs/cgroup/user.slice/memory.max", "1610612736\n");
  const Machine machine = read_machine(root.files());
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(machine.memory.group, (GroupLimit{1536 * kMiB, "/user.slice", "memory.max"}));
  EXPECT_EQ(machine.memory.group_unread, std::nullopt);
}

// Without the whole mount table the group's folder is not known, so the limit is reported as
// unread with the reason, and the 1 GiB in memory.max is not guessed at from the usual path.
TEST(Machine, AMountTableThatCannotBeReadWholeIsNamed) {
  Root root("0::/g\n", "");
  fs::remove(root.dir / "proc/self/mountinfo");
  root.write("sys/fs/cgroup/g/memory.max", "1073741824\n");
  EXPECT_EQ(read_machine(root.files()).memory.group_unread, "/proc/self/mountinfo cannot be read");
  // Past its bound (a sparse file: nothing is written but the first line).
  root.write("proc/self/mountinfo", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  // One byte past the bound. The first line alone would lead to the 1 GiB limit, yet nothing of an
  // overlong table is used, since a cut table could lack the mount that counts.
  fs::resize_file(root.dir / "proc/self/mountinfo", 64 * kMiB + 1);
  Machine machine = read_machine(root.files());
  EXPECT_EQ(machine.memory.group, std::nullopt);
  EXPECT_EQ(machine.memory.group_unread, "/proc/self/mountinfo is longer than 64 MiB");
  machine.shm = {};
  machine.processors = {2, std::nullopt};
  EXPECT_EQ(describe(machine),
            "memory 16 GiB (the machine's; the limit of its memory group cannot be read: /proc/self/mountinfo is "
            "longer than 64 MiB); /dev/shm unknown; 2 processors, no quota");
}

// Both levels hold a file that must be refused, the group's for its kind and the root's for its
// length, so no limit is left.
TEST(Machine, AControlFileThatIsNoRegularFileIsNotRead) {
  Root root("0::/g\n", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  fs::create_directories(root.dir / "sys/fs/cgroup/g");
  // Opening a FIFO for reading waits until someone opens it for writing, and nobody does; a reader
  // that did not guard against this would hang the test.
  ASSERT_EQ(::mkfifo((root.dir / "sys/fs/cgroup/g/memory.max").c_str(), 0600), 0);  // would block a read
  // The text starts with a valid 1 GiB, so a reader that kept only the beginning of the file would
  // report a limit for the root group.
  root.write("sys/fs/cgroup/memory.max", "1073741824\n" + std::string(70000, ' '));  // too long
  EXPECT_EQ(read_machine(root.files()).memory.group, std::nullopt);
}

TEST(Machine, TheSmallestCpuQuotaAndTheKillsForMemory) {
  // The three hierarchies put the process in different groups: memory and v2 in /a, the cpu
  // controller in /a/b. The quota has to be looked up along the cpu path and the kills along the
  // memory path.
  Root root("4:memory:/a\n1:cpu,cpuacct:/a/b\n0::/a\n", kHybrid);
  // In v1 a quota of -1 means none, so the parent's counts: 150000 us in each period of 100000 us
  // is 1.5 processors. "max" in v2's cpu.max means none as well.
  root.write("sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n");
  root.write("sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n");
  root.write("sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "150000\n");
  root.write("sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n");
  root.write("sys/fs/cgroup/unified/a/cpu.max", "max 100000\n");
  // oom_kill_disable begins with the same letters as oom_kill, so the key has to match as a whole
  // word; a match on its beginning would give 0 and not 2.
  root.write("sys/fs/cgroup/memory/a/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
  const Machine machine = read_machine(root.files());
  EXPECT_EQ(machine.processors.quota, 1.5);
  EXPECT_GT(machine.processors.affinity, 0u);
  // The processors a quota keeps busy, within the affinity.
  const std::pair<Processors, std::uint32_t> usable[] = {
      {{8, 1.5}, 2}, {{8, 1.0}, 1}, {{8, 0.25}, 1}, {{2, 6.0}, 2}, {{4, std::nullopt}, 4}, {{0, 2.5}, 3}, {{0, std::nullopt}, 0}};
  // The quota is rounded up, 1.5 to 2 and 0.25 to 1, then capped by the affinity, so 6.0 on two
  // processors stays 2. An affinity of 0 stands for unknown and does not cap: 2.5 gives 3.
  for (const auto& [processors, count] : usable) EXPECT_EQ(processors.usable(), count) << processors.affinity;
  EXPECT_EQ(oom_kills(root.files()), 2u);

  Root v2("0::/a/b\n", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  v2.write("sys/fs/cgroup/a/cpu.max", "50000 100000\n");
  v2.write("sys/fs/cgroup/a/b/memory.events", "low 0\nhigh 4\nmax 9\noom 1\noom_kill 1\noom_group_kill 0\n");
  // The group has no cpu.max of its own; its parent's 50000 of 100000 gives the half processor.
  EXPECT_EQ(read_machine(v2.files()).processors.quota, 0.5);
  EXPECT_EQ(oom_kills(v2.files()), 1u);
  // The temporary Root lives until the end of the full expression, so its folder is there during
  // the call. Without a group the count is unknown, which differs from zero kills.
  EXPECT_EQ(oom_kills(Root("", "").files()), std::nullopt);
  // The group's own folder: v1's, or v2's only where its memory controller is on.
  EXPECT_EQ(memory_group_folder(root.files()), root.dir / "sys/fs/cgroup/memory/a");
  EXPECT_EQ(memory_group_folder(v2.files()), std::nullopt);
  // The same folder gave no result just before, even with a memory.events file in it; the word
  // memory among the controllers is what makes it count.
  v2.write("sys/fs/cgroup/a/b/cgroup.controllers", "cpu io memory pids\n");
  EXPECT_EQ(memory_group_folder(v2.files()), v2.dir / "sys/fs/cgroup/a/b");
}

// A child that holds 64 MiB, then is killed: read while it runs, and as none once it is a
// zombie and once it is reaped (its folder, opened while it ran, never reads another process).
TEST(Machine, AProcesssMemoryIsReadWhileItRunsAndNoneOnceItHasEnded) {
  // The child writes one byte once its memory is filled, so the parent does not measure too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A private anonymous mapping, so the memory is the child's own and not shared with the test.
    // On failure the child leaves by _exit, which skips the exit handlers and buffers it inherited
    // from the test process.
    void* held = ::mmap(nullptr, 64 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held == MAP_FAILED) ::_exit(1);
    // Mapping alone reserves addresses only; writing every page makes the kernel provide the
    // memory that is to be measured.
    std::memset(held, 1, 64 * kMiB);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // pause() returns after a handled signal, so the loop keeps the child alive until it is
    // killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own writing end, so if the child fails early this read returns 0 and
  // the test fails where it would otherwise wait for good.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Made while the child runs and kept through its end: the same object has to answer for the
  // running process, the zombie and the reaped one.
  const ProcessMemory memory(child);
  const auto running = memory.held();
  ASSERT_TRUE(running.has_value());
  EXPECT_GE(*running, 64 * kMiB);
  // A generous upper bound that catches a wrong unit, such as pages or kilobytes scaled twice,
  // without depending on how much the forked test program holds itself.
  EXPECT_LT(*running, 1024 * kMiB);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so the next line surely sees a
  // zombie. The waitpid() after it does the reaping.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(memory.held(), std::nullopt);  // a zombie
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(memory.held(), std::nullopt);
  EXPECT_EQ(ProcessMemory(child).held(), std::nullopt);
  EXPECT_GT(ProcessMemory(::getpid()).held().value_or(0), 0u);
}

TEST(Machine, ItsLineAndItsSizes) {
  // One decimal at most, and none when it would be zero: 23 GiB and 600 MiB is 23.586, shown as
  // 23.6, while 4 GiB has no ".0". Zero falls to the smallest unit.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {1536 * kMiB, "1.5 GiB"}, {4 * kGiB, "4 GiB"}, {64 * kMiB, "64 MiB"}, {512 * 1024, "512 KiB"},
      {23 * kGiB + 600 * kMiB, "23.6 GiB"}, {0, "0 KiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text);
  // Filled by hand, so the line depends on no files. Free is the limit less the use, 1536 - 512 =
  // 1024 MiB or 1 GiB; the 700 MiB of caches are mentioned but not taken off.
  Machine machine;
  machine.memory.physical = 16 * kGiB;
  machine.memory.group = GroupLimit{1536 * kMiB, "/slice", "memory.max"};
  machine.memory.group_used = 512 * kMiB;
  machine.memory.group_reclaimable = 700 * kMiB;
  machine.shm = {64 * kMiB, 63 * kMiB};
  machine.processors = {2, 1.5};
  EXPECT_EQ(describe(machine),
            "memory 1.5 GiB (the limit memory.max of group /slice), 512 MiB of it in use and 700 MiB of caches "
            "that the kernel takes back, 1 GiB of it free; /dev/shm 64 MiB, 63 MiB free; 2 processors, a quota of 1.5");
  // The group's use and caches stay set on purpose of the check: without a limit the line must
  // leave them out. A single processor also takes the singular.
  machine.memory.group.reset();
  machine.shm = {};
  machine.processors = {1, std::nullopt};
  EXPECT_EQ(describe(machine), "memory 16 GiB (the machine's); /dev/shm unknown; 1 processor, no quota");
}

TEST(Machine, TheProcessorsItMayKeepBusyAreTheAffinityUnderTheQuota) {
  // Fractions round up even when tiny steps are missing, 3.999 to 4. A quota of 1e12 does not fit
  // in 32 bits, so it has to be bounded before conversion: to the affinity of 4 where that is
  // known, to 65536 where it is 0.
  const std::tuple<std::uint32_t, std::optional<double>, std::uint32_t> cases[] = {
      {8, std::nullopt, 8}, {8, 4.0, 4}, {8, 3.5, 4}, {8, 3.999, 4}, {8, 0.5, 1},
      {2, 16.0, 2}, {0, 2.5, 3}, {0, std::nullopt, 0}, {4, 1e12, 4}, {0, 1e12, 65536}};
  for (const auto& [affinity, quota, usable] : cases) {
    EXPECT_EQ((Processors{affinity, quota}.usable()), usable) << affinity << " " << quota.value_or(-1);
  }
}

// For real: this process in a private mount namespace with a thousand more mounts, in a
// memory group of its own with a limit where the machine lets a test make one (v1 as
// root). Skipped where no namespace can be made.
TEST(Machine, ThisMachineBehindAThousandMounts) {
  // Read before anything is changed, as the reference for the child's result when no limited group
  // can be made.
  const Machine before = read_machine();
  std::optional<fs::path> limited;
  // A group is made only under one that has no limit yet, so 1536 MiB will be the smallest limit,
  // and only where the v1 control file exists.
  if (const auto own = memory_group_folder(); own && !before.memory.group &&
                                              fs::exists(*own / "memory.limit_in_bytes")) {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // group.
    const fs::path group = *own / ("tavmir-machine-test-" + std::to_string(::getpid()));
    std::error_code made;
    // With an error code a refusal, as for an ordinary user, yields false and no exception; the
    // test then goes on without a limit of its own.
    if (fs::create_directory(group, made)) {
      limited = group;
      tavmir_test_support::write_file(group / "memory.limit_in_bytes", std::to_string(1536 * kMiB));
    }
  }
  tavmir_test_support::TempDir dir;
  const int status = tavmir_test_support::run_forked([&] {
    // The child moves only itself. The test process stays outside, so the group is empty once the
    // child has ended and can be removed.
    if (limited) tavmir_test_support::write_file(*limited / "cgroup.procs", std::to_string(::getpid()));
    // The new namespace starts with the old one's propagation, so all mounts are made private
    // first; otherwise the thousand mounts could spread to the host. They vanish with the child's
    // namespace. The number 77 tells the parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    for (int i = 0; i < 1000; ++i) {
      // The folder is bound onto itself again and again; each bind stacks a new mount and so adds
      // a line to the table.
      if (::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0) return 78;
    }
    std::size_t table = 0;
    {
      std::ifstream mountinfo("/proc/self/mountinfo");
      // getline() drops the line break, hence the one added per line to get the table's size in
      // bytes.
      for (std::string line; std::getline(mountinfo, line);) table += line.size() + 1;
    }
    if (table <= 64 * 1024) return 79;
    const Machine machine = read_machine();
    // Compared with the earlier reading and not with "none", because this machine's group may have
    // been unreadable from the start.
    if (machine.memory.group_unread != before.memory.group_unread) return 2;
    if (limited) return machine.memory.group && machine.memory.group->bytes == 1536 * kMiB ? 0 : 3;
    return machine.memory.group == before.memory.group ? 0 : 4;
  });
  std::error_code error;
  // Done before the skip and the check below, as the skip leaves the test at once. A plain remove
  // fits a control group: its folder goes by rmdir, while the kernel's files in it cannot be
  // deleted one by one.
  if (limited) fs::remove(*limited, error);
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0) << "78: a mount failed, 79: the table is short, 2: a limit unread, 3 and 4: a wrong limit";
}

// The real system's values are unknown in advance, so only relations between them are checked,
// plus the size of /dev/shm as the system itself reports it.
TEST(Machine, ThisMachine) {
  const Machine machine = read_machine();
  EXPECT_GT(machine.memory.physical, 0u);
  EXPECT_GT(machine.memory.limit(), 0u);
  // The kernel tells what it has available: the room is known, and within the limit.
  ASSERT_TRUE(machine.memory.available.has_value());
  EXPECT_LE(machine.memory.room().value_or(0), machine.memory.limit());
  EXPECT_GT(machine.memory.room().value_or(0), 0u);
  EXPECT_GT(machine.processors.affinity, 0u);
  // The word struct is needed because a function of the same name hides the type.
  struct statvfs shm {};
  if (::statvfs("/dev/shm", &shm) == 0) {
    ASSERT_TRUE(machine.shm.size.has_value());
    // f_blocks is counted in units of f_frsize, not f_bsize, and is widened before the product so
    // that it cannot overflow a smaller type.
    EXPECT_EQ(*machine.shm.size, static_cast<std::uint64_t>(shm.f_blocks) * shm.f_frsize);
  }
}

}  // namespace machine_test
