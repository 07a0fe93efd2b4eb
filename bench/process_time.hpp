#pragma once

// Processor seconds of a process, of each of its threads and of the cores this process may
// run on, as /proc tells them (user and system time, in clock ticks). The benches that say
// where a recorder's processor time went read it here, so that they count it alike.

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tavmir_bench {

struct TaskTimes {
  double seconds = 0;           // user and system
  double system = 0;            // of it, the kernel's
  unsigned long long start = 0;  // its start, in ticks after boot: a tid used again is another thread
};

inline double seconds_of_ticks(double ticks) { return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// A stat file of /proc, bounded: its fields after the name, which ends at the last ')'
// (the name itself may hold spaces and parentheses).
inline std::optional<TaskTimes> stat_times(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char text[1024];
  in.read(text, sizeof text - 1);
  const auto n = static_cast<std::size_t>(in.gcount());
  text[n] = '\0';
  const std::string line(text, n);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields 14 and 15 (utime, stime) and 22 (starttime), counted from the pid as field 1.
  const char* at = line.c_str() + close + 1;
  TaskTimes times;
  double ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    char* end = nullptr;
    while (*at == ' ') ++at;
    if (*at == '\0') return std::nullopt;
    if (field == 3) {
      ++at;  // the state, a letter
      continue;
    }
    const unsigned long long value = std::strtoull(at, &end, 10);
    if (end == at) return std::nullopt;
    at = end;
    if (field == 14 || field == 15) ticks += static_cast<double>(value);
    if (field == 15) times.system = seconds_of_ticks(static_cast<double>(value));
    if (field == 22) times.start = value;
  }
  times.seconds = seconds_of_ticks(ticks);
  return times;
}

// The whole process: its living threads and those that ended.
inline double process_cpu_seconds(pid_t pid) {
  const auto times = stat_times("/proc/" + std::to_string(pid) + "/stat");
  return times ? times->seconds : 0;
}

// The whole process, user and system, and of it the kernel's.
inline TaskTimes process_times(pid_t pid) {
  return stat_times("/proc/" + std::to_string(pid) + "/stat").value_or(TaskTimes{});
}

struct ThreadTime {
  std::string name;  // as the process named it (15 characters at most)
  TaskTimes times;
};

// The living threads of a process, by thread id.
inline std::map<pid_t, ThreadTime> thread_times(pid_t pid) {
  std::map<pid_t, ThreadTime> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
    if (tid <= 0) continue;
    std::ifstream comm(task.path() / "comm");
    char name[64] = {};
    comm.getline(name, sizeof name);
    const auto times = stat_times(task.path() / "stat");
    if (!times) continue;  // it ended meanwhile
    threads[tid] = ThreadTime{name, *times};
  }
  return threads;
}

// What each thread living at `to` used since `from`: all of its time for one that began
// after `from`.
inline std::map<pid_t, ThreadTime> thread_times_between(const std::map<pid_t, ThreadTime>& from,
                                                        const std::map<pid_t, ThreadTime>& to) {
  std::map<pid_t, ThreadTime> used = to;
  for (auto& [tid, thread] : used) {
    const auto before = from.find(tid);
    if (before != from.end() && before->second.times.start == thread.times.start) {
      thread.times.seconds -= before->second.times.seconds;
    }
  }
  return used;
}

// Processor seconds of the process's threads of that name.
inline double threads_cpu_seconds(pid_t pid, const std::string& name) {
  double seconds = 0;
  for (const auto& [tid, thread] : thread_times(pid)) {
    if (thread.name == name) seconds += thread.times.seconds;
  }
  return seconds;
}

// The same from the time the scheduler counts (schedstat, in nanoseconds): finer than the
// ticks above, for runs of a few seconds.
inline double threads_run_seconds(pid_t pid, const std::string& name) {
  double seconds = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    char thread_name[64] = {};
    comm.getline(thread_name, sizeof thread_name);
    if (thread_name != name) continue;
    std::ifstream stat(task.path() / "schedstat");
    char line[128] = {};
    stat.getline(line, sizeof line);
    seconds += static_cast<double>(std::strtoull(line, nullptr, 10)) / 1e9;
  }
  return seconds;
}

// The cores this process may run on: how many, and how long they were busy with anything
// (the machine is shared: what a recorder got of its cores explains its figures).
inline int cores_of_this_process() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
  return CPU_COUNT(&mine);
}

inline double cores_busy_seconds() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
  std::ifstream stat("/proc/stat");
  double ticks = 0;
  char line[512];
  while (stat.getline(line, sizeof line) || stat.gcount() > 0) {
    if (stat.fail()) stat.clear();  // a line longer than the buffer: its rest is read as lines of no cpu
    int cpu = -1;
    unsigned long long v[8] = {};
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7]) != 9) {
      continue;
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mine)) continue;
    ticks += static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]);  // user nice system irq softirq steal
  }
  return seconds_of_ticks(ticks);
}

}  // namespace tavmir_bench
