/*
 * Lists the log sessions or prints the records of one, following it and, with watch, moving on to
 * newer sessions. run drives run_viewer on its own runtime; that task prints the list or goes on
 * to view_session, whose loop takes one record at a time from a shared slot. The detached
 * watch_sessions task replaces the reader in that slot, and the slot's mutex keeps the two apart.
 * Failures wrapped as ViewerStop travel up to run, which makes them fatal after the runtime has
 * shut down.
 */
#include "process/log/mod.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "process/log/viewer.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "util/directory.hpp"

namespace tavmir::process::log {
namespace fs = std::filesystem;
namespace terminal = tavmir_log::logger::terminal;
using tavmir_log::reader::input::HeaderNotWritten;
using tavmir_log::reader::session::LogEntry;
using tavmir_log::reader::session::LogSession;
using tavmir_log::reader::session::NextRecord;
using tavmir_log::reader::session::SessionReader;
using namespace std::chrono_literals;

namespace {

// A session with nothing to read is polled at most about 20 times a second (1000 / 50).
constexpr auto kNothingReadyPause = 50ms;
constexpr auto kWatchInterval = 500ms;

// Writes to standard output straight away (the print loop keeps nothing buffered between
// lines, so the two never mix within a line).
bool print_now(std::string_view text) {
  terminal::ColorStream out(STDOUT_FILENO, false);
  return out.write(text) && out.flush();
}

std::vector<LogSession> list_sessions(const fs::path& log_dir) {
  try {
    return tavmir_log::reader::session::parse_session_id(log_dir);
  } catch (const std::exception&) {
    throw ViewerStop("Failed to list sessions", std::current_exception());
  }
}

}  // namespace

void run(const Log& args) {
  std::optional<tavmir_async::Runtime> runtime;
  try {
    runtime.emplace(tavmir_async::Runtime::multi_thread());
  } catch (const std::exception&) {
    fatal_current("Failed to build the asynchronous runtime of the log viewer");
  }
  // The stop is copied out of the handler so that the runtime can be shut down before the fatal
  // stop is made.
  std::optional<ViewerStop> stop;
  try {
    runtime->block_on(run_viewer(args));
  } catch (const ViewerStop& s) {
    stop = s;
  } catch (const tavmir_async::JoinError& e) {
    // The body made a fatal stop itself: it has been reported already.
    if (e.is_panic()) throw FatalStop(e.panic_message(), std::source_location::current());
    throw;
  }
  // File readers and the watcher end with the runtime.
  runtime->shutdown(1s);
  // A stop has a cause only when an exception led to it: an unknown session id has none, a session
  // that failed to open carries the error.
  if (stop) {
    if (stop->cause()) fatal(stop->message(), stop->cause());
    fatal(stop->message());
  }
}

tavmir_async::Task<void> run_viewer(Log args) {
  fs::path default_dir;
  try {
    default_dir = util::directory::log_dir();
  } catch (const std::exception&) {
    throw ViewerStop("Failed to obtain log directory", std::current_exception());
  }
  fs::path log_dir = args.override_log_path ? fs::path(*args.override_log_path) : default_dir;

  if (args.list) {
    std::vector<LogSession> sessions = list_sessions(log_dir);
    std::string text;
    if (sessions.empty()) {
      text = "No sessions found\n";
    } else {
      // The whole list is built first and written in one go, so a failed write is noticed once,
      // below, and ends the role; the record loop ignores such failures.
      text = "Sessions:\n";
      for (const auto& s : sessions) {
        text += fmt::format(" - {} ({})\n", s.id, terminal::utc_date_time_text(s.timestamp.time_since_epoch().count()));
      }
    }
    terminal::ColorStream out(STDOUT_FILENO, false);
    if (!out.write(text) || !out.flush()) {
      throw ViewerStop("failed printing to stdout",
                       std::make_exception_ptr(std::system_error(out.last_error(), std::generic_category())));
    }
    co_return;
  }
  co_await view_session(std::move(log_dir), std::move(args.session), args.watch);
}

void print_entry(terminal::ColorStream& out, const LogEntry& entry) {
  // A record that cannot be printed is dropped and the loop goes on. An entry without a name is
  // printed with an empty one.
  try {
    (void)terminal::write_line(out, terminal::format_record_time(entry.time), entry.level,
                               entry.name ? std::string_view(*entry.name) : std::string_view(), entry.pid, entry.args);
  } catch (...) {
  }
}

tavmir_async::Task<void> view_session(fs::path log_dir, std::optional<std::string> session, bool watch) {
  std::vector<LogSession> sessions = list_sessions(log_dir);
  if (sessions.empty()) {
    (void)print_now("No sessions found\n");
    co_return;
  }
  // Relies on the listing having the newest session last, as watch_sessions does too.
  const std::string wanted = session ? *session : sessions.back().id;
  auto chosen = std::find_if(sessions.begin(), sessions.end(), [&](const LogSession& s) { return s.id == wanted; });
  if (chosen == sessions.end()) throw ViewerStop("No session found with the given id");

  std::optional<SessionReader> opened;
  try {
    // A copy is opened, because the full list, this session included, later becomes the watcher's
    // list of known sessions.
    LogSession chosen_session = *chosen;
    opened.emplace(co_await SessionReader::open(std::move(chosen_session)));
  } catch (const std::exception&) {
    throw ViewerStop("Failed to open session", std::current_exception());
  }
  auto slot = std::make_shared<tavmir_async::Mutex<SessionReader>>(std::move(*opened));
  opened.reset();
  auto known = std::make_shared<tavmir_async::Mutex<std::vector<LogSession>>>(std::move(sessions));
  // The detached task takes its arguments by value: its own path and shares in both mutexes, so
  // they stay valid however view_session ends.
  if (watch) tavmir_async::spawn(watch_sessions(log_dir, known, slot)).detach();

  terminal::ColorStream out = terminal::stdout_stream();
  while (true) {
    // Taken anew on each pass and released at its end, which gives the watcher a chance to swap
    // the reader between two records. The reader must not be used without it.
    auto guard = co_await slot->lock();
    NextRecord next = co_await guard->next();
    switch (next.kind()) {
      case NextRecord::Kind::Record:
        print_entry(out, next.entry());
        break;
      case NextRecord::Kind::Waiting:
        co_await tavmir_async::sleep(kNothingReadyPause);
        break;
      case NextRecord::Kind::Finished:
        // Without watch nobody can refill the slot, so the end of this session is the end of the
        // role.
        if (!watch) co_return;
        // Nothing will come from this session: wait for the watcher without spinning.
        guard.unlock();
        // The next pass asks the slot again and finds either the same finished reader or the one
        // the watcher put there.
        co_await tavmir_async::sleep(kNothingReadyPause);
        break;
    }
  }
}

tavmir_async::Task<void> watch_sessions(fs::path log_dir, KnownSessions known, SessionSlot slot) {
  while (true) {
    co_await tavmir_async::sleep(kWatchInterval);
    std::vector<LogSession> listing;
    try {
      listing = tavmir_log::reader::session::parse_session_id(log_dir);
    } catch (const std::exception&) {
      // Nobody awaits this detached task, so a ViewerStop thrown here would never reach run; the
      // fatal stop is made on the spot.
      fatal("Failed to list sessions", std::current_exception());
    }
    if (listing.empty()) continue;
    const LogSession& newest = listing.back();

    auto known_guard = co_await known->lock();
    // Only the newest id is compared. With a and b known, a listing of a, b, c goes on to open c,
    // while a listing that still ends in b changes nothing.
    bool seen = std::any_of(known_guard->begin(), known_guard->end(),
                            [&newest](const LogSession& s) { return s.id == newest.id; });
    if (seen) continue;

    // A new session can be seen before any of its files has its header line: it is opened
    // first and switched to only once it has something to show; until then it stays
    // unknown and is tried again on the next look.
    std::optional<SessionReader> reader;
    bool not_ready = false;
    std::exception_ptr failure;
    try {
      LogSession candidate = newest;
      reader.emplace(co_await SessionReader::open(std::move(candidate)));
    } catch (const HeaderNotWritten&) {
      not_ready = true;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) fatal("Failed to open session", failure);
    // The order of the tests matters: when the header is not written yet, reader is empty and must
    // not be dereferenced. Leaving here keeps the known list unchanged, so the same session is
    // tried again after the next 500 ms.
    if (not_ready || !reader->has_inputs()) continue;

    *known_guard = listing;
    (void)print_now(fmt::format("\n\nDETECTED NEW SESSION: {}, SWITCHING TO IT\n\n\n", newest.id));
    // Waits until the print loop lets go of the slot. The known list is still locked here, which
    // cannot deadlock, since the print loop takes the slot's lock alone.
    auto slot_guard = co_await slot->lock();
    // The previous session goes now, with whatever of it was not printed yet.
    *slot_guard = std::move(*reader);
    // Released before the next sleep, so the print loop can go on at once with the new session.
    slot_guard.unlock();
    known_guard.unlock();
  }
}

}  // namespace tavmir::process::log
