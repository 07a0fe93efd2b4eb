#include "tavmir_log/logger/gc.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "parse_int.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_log/session_lock.hpp"

namespace tavmir_log::logger::gc {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavmir_log::logger::gc";

struct Candidate {
  std::int64_t key;
  std::string name;
  fs::path path;
};


}  // namespace

void spawn_gc_thread(const fs::path& log_dir, std::size_t max_sessions) {
  try {
    auto handle = tavmir::thread::spawn("log-gc", [log_dir, max_sessions] { run_gc(log_dir, max_sessions); });
    // Detached: nobody waits for the pass.
  } catch (const std::system_error& e) {
    tavmir_log::error(kTarget, "Failed to spawn log GC thread: {}", e.code().message());
  }
}

void run_gc(const fs::path& log_dir, std::size_t max_sessions) {
  struct stat st {};
  if (::stat(log_dir.c_str(), &st) != 0) return;

  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) tavmir::fatal("Failed to read log directory", std::make_exception_ptr(std::system_error(ec)));

  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = tavmir::utf8::to_lossy(it->path().filename().native());
    // Only what lies in the log folder itself is cleaned up: a link is never followed (its
    // target would get a lock file, or lose its content).
    std::error_code link_ec;
    if (it->is_symlink(link_ec)) {
      tavmir_log::warn(kTarget, "Skipping session link GC: {}", tavmir::utf8::debug_quoted(name));
      continue;
    }
    auto parsed = detail::parse_i64(name);
    if (std::holds_alternative<detail::ParseIntError>(parsed)) {
      tavmir_log::warn(kTarget, "Skipping invalid session directory GC: {}", tavmir::utf8::debug_quoted(name));
      continue;
    }
    candidates.push_back({std::get<std::int64_t>(parsed), std::move(name), it->path()});
  }
  if (ec) {
    // The listing cannot go on past an unreadable entry.
    tavmir_log::error(kTarget, "Failed to read log directory entry for GC: {}", ec.message());
  }

  if (candidates.size() <= max_sessions) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.key < b.key; });

  std::size_t remove = candidates.size() - max_sessions;
  for (std::size_t i = 0; i < remove; ++i) {
    const Candidate& c = candidates[i];
    std::optional<SessionLock> lock;
    try {
      lock.emplace(try_lock_session_exclusive(c.path));
    } catch (const LockWouldBlock&) {
      // Another process still writes there (or cleans it up right now): left for a later start.
      tavmir_log::debug(kTarget, "Skipping log session directory GC, it is in use: {}",
                        tavmir::utf8::debug_quoted(c.name));
      continue;
    } catch (const std::exception& e) {
      tavmir_log::error(kTarget, "Failed to acquire lock for log session directory GC: {}", e.what());
      continue;
    }
    std::error_code rm;
    fs::remove_all(c.path, rm);
    if (rm) tavmir_log::error(kTarget, "Failed to remove old log session directory GC: {}", rm.message());
    lock.reset();  // after the removal
  }
}

}  // namespace tavmir_log::logger::gc
