/*
 * Turns the subfolders of a log folder into sessions ordered by time, and merges the log files of
 * one session into a single stream of entries. Each input offers at most one entry at a time to a
 * pending map; next() tops that map up and hands out the entry with the smallest time. The inputs
 * and the map sit behind async mutexes, and where both are needed the inputs are locked first; the
 * same order everywhere keeps two tasks from blocking each other.
 */
#include "tavmir_log/reader/session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include "civil.hpp"
#include "parse_int.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_log/session_lock.hpp"

namespace tavmir_log::reader::session {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "tavmir_log::reader::session";
}

std::vector<LogSession> parse_session_id(const fs::path& log_dir) {
  struct stat st {};
  // A log folder that cannot be looked up gives an empty list, while a failure during the listing
  // below throws.
  if (::stat(log_dir.c_str(), &st) != 0) return {};
  std::vector<LogSession> sessions;
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string id = tavmir::utf8::to_lossy(it->path().filename().native());
    // A link could lead readers (and the lock file they create) anywhere.
    std::error_code link_ec;
    if (it->is_symlink(link_ec)) {
      tavmir_log::warn(kTarget, "Skipping session {}: a link, not a folder of the log folder", id);
      continue;
    }
    auto parsed = detail::parse_i64(id);
    if (auto* err = std::get_if<detail::ParseIntError>(&parsed)) {
      tavmir_log::warn(kTarget, "Failed to parse timestamp from session id: {}, {}", id, err->text);
      continue;
    }
    std::int64_t seconds = std::get<std::int64_t>(parsed);
    // Rounding down matters before 1970: second -5 belongs to day -1, where plain division would
    // give day 0.
    if (!detail::day_in_range(detail::floor_div(seconds, 86400))) {
      tavmir_log::warn(kTarget, "Failed to parse timestamp from session id: {}", id);
      continue;
    }
    sessions.push_back({std::move(id), it->path(), std::chrono::sys_seconds(std::chrono::seconds(seconds))});
  }
  if (ec) throw tavmir::Error::from(std::system_error(ec));
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const LogSession& a, const LogSession& b) { return a.timestamp < b.timestamp; });
  return sessions;
}

SessionReader::SessionReader(LogSession session, bool live)
    : session_(std::move(session)),
      inputs_(std::make_shared<tavmir_async::Mutex<std::vector<LogInput>>>()),
      pending_(std::make_shared<tavmir_async::Mutex<PendingMap>>()),
      live_(live) {}

tavmir_async::Task<SessionReader> SessionReader::open(LogSession session) {
  // Getting the exclusive lock proves that nobody writes; it is given back at once.
  bool live = false;
  // The returned lock is a temporary, so it is released at the end of the statement. Every failure
  // counts as live, not only a lock held elsewhere, and live inputs are followed past their
  // current end.
  try {
    (void)try_lock_session_exclusive(session.path);
  } catch (const std::exception&) {
    live = true;
  }
  SessionReader reader(std::move(session), live);
  co_await reader.load_inputs();
  co_return reader;
}

bool SessionReader::has_inputs() const {
  // If the list is locked by someone else its content cannot be checked, and the answer is then
  // true.
  auto guard = inputs_->try_lock();
  return !guard || !(*guard)->empty();
}

tavmir_async::Task<void> SessionReader::load_inputs() {
  std::vector<input::LogInputFile> files = input::open_log_input(session_.path);
  auto inputs = co_await inputs_->lock();
  for (auto& file : files) {
    bool known = std::any_of(inputs->begin(), inputs->end(),
                             [&file](const LogInput& in) { return *in.file_name() == *file.file_name; });
    if (known) continue;
    // The list stays locked while the header is awaited, so next() waits too. If opening throws,
    // the inputs added before it remain.
    LogInput opened = co_await LogInput::open(std::move(file), live_);
    inputs->push_back(std::move(opened));
  }
}

tavmir_async::Task<void> SessionReader::fill_pending() {
  auto inputs = co_await inputs_->lock();
  auto pending = co_await pending_->lock();
  std::vector<input::SharedText> closed;
  for (LogInput& in : *inputs) {
    input::SharedText name = in.file_name();
    // An input whose entry is still waiting is not polled again, so its own entries leave in file
    // order.
    if (pending->contains(name)) continue;
    LogInput::TryNext r = in.try_next();
    if (r.status == LogInput::Status::Entry) {
      pending->emplace(std::move(name), std::move(*r.entry));
    } else if (r.status == LogInput::Status::Closed) {
      closed.push_back(std::move(name));
    }
  }
  if (!closed.empty()) {
    // Erased after the loop, since removing elements during it would invalidate the iteration.
    std::erase_if(*inputs, [&closed](const LogInput& in) {
      return std::any_of(closed.begin(), closed.end(), [&in](const auto& c) { return *c == *in.file_name(); });
    });
  }
}

tavmir_async::Task<NextRecord> SessionReader::next() {
  co_await fill_pending();
  // fill_pending() gave both locks back when it finished, so locking again here does not wait on
  // itself.
  auto inputs = co_await inputs_->lock();
  auto pending = co_await pending_->lock();
  if (!pending->empty()) {
    auto earliest = pending->begin();
    for (auto it = pending->begin(); it != pending->end(); ++it) {
      // With equal times the first in map order wins: of 30, 10, 10 the second is taken.
      if (it->second.time < earliest->second.time) earliest = it;
    }
    LogEntry entry = std::move(earliest->second);
    pending->erase(earliest);
    co_return NextRecord::record(std::move(entry));
  }
  co_return inputs->empty() ? NextRecord::finished() : NextRecord::waiting();
}

}  // namespace tavmir_log::reader::session
