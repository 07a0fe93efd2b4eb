/*
 * Turns errors and panics into reports and posts them to a collector from a separate thread. init
 * publishes a Client in g_client and returns a guard, whose destruction withdraws the client and
 * closes it. The capture calls build a report on the calling thread, pass it through
 * filters::before_send and put it in a bounded queue, from which send_all posts one report at a
 * time. Breadcrumbs stay in a ring per thread and are copied into that thread's reports. Besides
 * the queue, both sides share State, guarded by its mutex.
 */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_error_reporting/dsn.hpp"
#include "tavmir_error_reporting/error_reporting.hpp"
#include "tavmir_error_reporting/filters.hpp"
#include "tavmir_error_reporting/report.hpp"
#include "tavmir_http/client.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_log/logger.hpp"

namespace tavmir_error_reporting {

namespace {

#ifndef TAVMIR_ERROR_REPORTING_DSN
#define TAVMIR_ERROR_REPORTING_DSN ""
#endif

constexpr std::string_view kTarget = "tavmir_error_reporting";

std::string new_report_id() {
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  std::string text;
  for (auto byte : id) text += fmt::format("{:02x}", static_cast<unsigned>(byte));
  return text;
}

}  // namespace

namespace detail {

// The started client: the process tags, the queue and the sending thread.
class Client {
 public:
  Client(const ErrorReportingConfig& config, Dsn dsn)
      : release_(config.release),
        os_(config.os),
        debug_(config.debug),
        dsn_(std::move(dsn)),
        init_thread_(std::this_thread::get_id()) {
    tags_["service"] = config.service;
    tags_["timezone"] = config.timezone.empty() ? std::string("Unknown") : config.timezone;
  }

  // Starts the sending thread; throws when it cannot.
  void start() {
    auto [tx, rx] = tavmir_async::mpsc::channel<Report>(kReportQueueCapacity);
    sender_.emplace(std::move(tx));
    auto state = state_;
    auto dsn = dsn_;
    const bool debug = debug_;
    thread_ = tavmir::thread::spawn("error-reporting", [state, dsn, debug, rx = std::move(rx)]() mutable {
      auto runtime = tavmir_async::Runtime::current_thread();
      runtime.block_on(send_all(state, std::move(dsn), debug, std::move(rx)));
      {
        std::lock_guard lock(state->mutex);
        state->finished = true;
      }
      state->changed.notify_all();
    });
    say("client started");
  }

  const std::string& release() const { return release_; }
  const OsContext& os() const { return os_; }
  const std::map<std::string, std::string>& tags() const { return tags_; }
  std::thread::id init_thread() const { return init_thread_; }

  // The count goes up under the same lock as try_send. The sending thread needs that lock to count
  // down, so `pending` cannot drop below zero even when a report is posted at once. A full queue
  // refuses the new report and keeps the older ones.
  void enqueue(Report report) {
    const std::string id = report.id;
    bool queued = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!sender_) return;  // closed meanwhile
      queued = sender_->try_send(std::move(report)).ok();
      if (queued) ++state_->pending;
    }
    say(queued ? "report " + id + " queued" : "report " + id + " dropped: the queue is full");
  }

  // Waits until everything queued was handed over, or `timeout` has passed (then later
  // waits do not wait again: the collector hangs).
  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (state_->gave_up) return state_->pending == 0;
    // A wait that times out sets gave_up; from then on flush only tells whether anything is
    // pending, and close does not wait either.
    const bool done = state_->changed.wait_for(lock, timeout, [&] { return state_->pending == 0; });
    if (!done) state_->gave_up = true;
    return done;
  }

  // Closes the queue and waits for the sending thread, at most `timeout`; a thread still
  // sending then is left to end on its own.
  void close(std::chrono::milliseconds timeout) {
    std::optional<tavmir_async::mpsc::Sender<Report>> closing;
    {
      std::lock_guard lock(state_->mutex);
      closing = std::move(sender_);
      // Moving from an optional leaves it engaged, so this reset is what lets enqueue see that the
      // queue is closed.
      sender_.reset();
    }
    // Dropping the sender ends the recv loop in send_all once the queued reports are taken.
    closing.reset();
    bool finished = false;
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->gave_up) {
        finished = state_->changed.wait_for(lock, timeout, [&] { return state_->finished; });
        if (!finished) state_->gave_up = true;
      } else {
        finished = state_->finished;
      }
    }
    if (finished && thread_.joinable()) {
      try {
        thread_.join();
      } catch (const std::exception&) {
      }
    }
    say(finished ? "client closed" : "client closed with reports undelivered");
  }

 private:
  // Held by shared_ptr from the client and from the sending thread, as either may outlive the
  // other. `pending` counts the reports queued or being posted; `gave_up` stays set once a wait
  // has timed out.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t pending = 0;
    bool finished = false;
    bool gave_up = false;
  };

  // Writes straight to stderr and not through the logger, so these lines do not become
  // breadcrumbs.
  void say(const std::string& line) const { say(debug_, line); }
  static void say(bool debug, const std::string& line) {
    if (!debug) return;
    std::string text = "[tavmir-error-reporting] " + line + "\n";
    std::fputs(text.c_str(), stderr);
  }

  // A static coroutine with parameters by value: they live in its frame, so it needs nothing of a
  // client that may be gone by then. Reports go out in queue order, and a failed one is not tried
  // again.
  static tavmir_async::Task<void> send_all(std::shared_ptr<State> state, Dsn dsn, bool debug,
                                           tavmir_async::mpsc::Receiver<Report> reports) {
    tavmir_http::Options options;
    options.connect_timeout = std::chrono::seconds(30);
    options.stall_timeout = std::chrono::seconds(30);
    options.head_timeout = std::chrono::seconds(30);
    const tavmir_http::Client http(options);
    while (auto report = co_await reports.recv()) {
      // Listed on the sending thread, so a capture does not spend time on it.
      report->modules = loaded_modules();
      tavmir_http::Request request;
      request.method = tavmir_http::Method::Post;
      request.url = dsn.url;
      request.headers.push_back({"Content-Type", "application/json"});
      request.headers.push_back({"X-Tavmir-Key", dsn.public_key});
      request.body = to_json(*report);
      std::string outcome;
      try {
        auto answer = co_await http.send(std::move(request), tavmir_http::BodyLimits::none());
        outcome = fmt::format("sent (status {})", answer.status);
      } catch (const std::exception& e) {
        if (tavmir_async::is_abort(e)) throw;
        outcome = std::string("not delivered: ") + e.what();
      }
      say(debug, "report " + report->id + " " + outcome);
      {
        std::lock_guard lock(state->mutex);
        // Counts down after a failed post too: flush waits until reports are dealt with, not until
        // the collector has accepted them.
        --state->pending;
      }
      state->changed.notify_all();
    }
  }

  std::string release_;
  OsContext os_;
  bool debug_;
  Dsn dsn_;
  std::thread::id init_thread_;
  std::map<std::string, std::string> tags_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<tavmir_async::mpsc::Sender<Report>> sender_;
  tavmir::thread::JoinHandle<void> thread_;
};

}  // namespace detail

namespace {

std::mutex g_mutex;
std::shared_ptr<detail::Client> g_client;
// Read on every log line: whether a client is active, and which one (a thread's ring of
// an earlier client is not carried over).
std::atomic<bool> g_active{false};
// Raised when init publishes a client; ring() clears a thread's crumbs when its number differs.
// After a second init the count is 2, and a thread still at 1 starts empty.
std::atomic<std::uint64_t> g_generation{0};

struct Ring {
  std::uint64_t generation = 0;
  std::deque<Breadcrumb> crumbs;
};
thread_local Ring t_ring;

// The returned shared_ptr keeps the client alive for the caller even if the guard closes it
// meanwhile; enqueue then finds no sender and drops the report.
std::shared_ptr<detail::Client> current_client() {
  if (!g_active.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_mutex);
  return g_client;
}

Ring& ring() {
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (t_ring.generation != generation) {
    t_ring.crumbs.clear();
    t_ring.generation = generation;
  }
  return t_ring;
}

void record_log(std::string_view type, std::string_view message, int level) {
  BreadcrumbLevel mapped = BreadcrumbLevel::Info;
  if (level <= 0) mapped = BreadcrumbLevel::Debug;
  if (level == 2) mapped = BreadcrumbLevel::Warning;
  if (level >= 3) mapped = BreadcrumbLevel::Error;
  add_breadcrumb(BreadcrumbRecord{std::string(type), std::string(message), mapped});
}

// The ring is copied and not emptied, so two reports in a row from one thread share their
// breadcrumbs. `modules` stays empty until send_all fills it.
void raise(ReportLevel level, std::vector<ExceptionEntry> exceptions, std::map<std::string, std::string> extra) {
  auto client = current_client();
  if (!client) return;
  Report report;
  report.id = new_report_id();
  report.time = std::chrono::system_clock::now();
  report.level = level;
  report.release = client->release();
  report.server_name = "client";
  report.tags = client->tags();
  report.extra = std::move(extra);
  const Ring& crumbs = ring();
  report.breadcrumbs.assign(crumbs.crumbs.begin(), crumbs.crumbs.end());
  report.exceptions = std::move(exceptions);
  report.os = client->os();
  std::optional<Report> kept = filters::before_send(std::move(report));
  if (kept) client->enqueue(std::move(*kept));
}

// Entries run from the last cause to the error's own text: causes {"B", "A"} with the text "C"
// give A, B, C. Only the final entry carries a stack trace.
std::vector<ExceptionEntry> entries_of(const tavmir::Error& error) {
  std::vector<std::string> links = error.causes();
  std::vector<ExceptionEntry> entries;
  entries.reserve(links.size() + 1);
  for (auto it = links.rbegin(); it != links.rend(); ++it) entries.push_back(ExceptionEntry{"Error", *it, std::nullopt});
  entries.push_back(ExceptionEntry{"Error", std::string(error.text()), error.stack_trace()});
  return entries;
}

// The config comes first, then the environment, then the value built in. One that is set but empty
// still wins over the later ones, and init then turns reporting off.
std::string dsn_setting(const ErrorReportingConfig& config) {
  if (config.dsn) return *config.dsn;
  const char* value = std::getenv("TAVMIR_ERROR_REPORTING_DSN");
  return value != nullptr ? std::string(value) : std::string(TAVMIR_ERROR_REPORTING_DSN);
}

}  // namespace

ErrorReportingGuard::ErrorReportingGuard(std::shared_ptr<detail::Client> client) : client_(std::move(client)) {}
ErrorReportingGuard::ErrorReportingGuard(ErrorReportingGuard&& other) noexcept : client_(std::move(other.client_)) {}
ErrorReportingGuard& ErrorReportingGuard::operator=(ErrorReportingGuard&& other) noexcept {
  if (this != &other) {
    close();
    client_ = std::move(other.client_);
  }
  return *this;
}
ErrorReportingGuard::~ErrorReportingGuard() { close(); }

// Moving client_ out makes a second call return at once. The client is withdrawn before it is
// closed, so new captures stop first, and the wait runs outside g_mutex, where it would hold up
// other threads in current_client.
void ErrorReportingGuard::close() {
  if (!client_) return;
  auto client = std::move(client_);
  {
    std::lock_guard lock(g_mutex);
    // A later init may have published another client, and that one must stay active.
    if (g_client == client) {
      g_active.store(false, std::memory_order_release);
      g_client.reset();
      tavmir_log::logger::set_breadcrumb_recorder(nullptr);
    }
  }
  client->close(kShutdownTimeout);
}

// A DSN that does not parse or a thread that does not start is logged and yields no guard. The
// caller must keep the guard: dropping it closes the client.
std::optional<ErrorReportingGuard> init(const ErrorReportingConfig& config) {
  if (!config.enabled) return std::nullopt;
  const std::string text = dsn_setting(config);
  if (text.empty()) {
    if (config.say_when_off) {
      tavmir_log::info(kTarget, "Crash reports are not sent: no collector is configured");
    } else {
      tavmir_log::debug(kTarget, "Crash reports are not sent: no collector is configured");
    }
    return std::nullopt;
  }
  std::optional<Dsn> dsn;
  try {
    dsn = parse_dsn(text);
  } catch (const std::exception& e) {
    tavmir_log::warn(kTarget, "Crash reports are not sent: {}", e.what());
    return std::nullopt;
  }
  auto client = std::make_shared<detail::Client>(config, std::move(*dsn));
  try {
    client->start();
  } catch (const std::exception& e) {
    tavmir_log::error(kTarget, "Crash reports are not sent: unable to start the client: {}", e.what());
    return std::nullopt;
  }
  {
    std::lock_guard lock(g_mutex);
    // Published only after start has succeeded, so no capture meets a client without a queue. The
    // generation rises before g_active is stored: a thread that sees the flag also sees the new
    // number and drops its old crumbs.
    g_client = client;
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_active.store(true, std::memory_order_release);
  }
  tavmir_log::logger::set_breadcrumb_recorder(&record_log);
  return ErrorReportingGuard(std::move(client));
}

void capture_error(const tavmir::Error& error) {
  if (!g_active.load(std::memory_order_acquire)) return;
  raise(ReportLevel::Error, entries_of(error), {});
}

void capture_error_with_message(const tavmir::Error& error, std::string_view message) {
  if (!g_active.load(std::memory_order_acquire)) return;
  std::map<std::string, std::string> extra{{"message", std::string(message)}};
  raise(ReportLevel::Error, entries_of(error), std::move(extra));
}

void add_breadcrumb(BreadcrumbRecord record) {
  if (!g_active.load(std::memory_order_acquire)) return;
  Ring& crumbs = ring();
  if (crumbs.crumbs.size() >= kMaxBreadcrumbs) crumbs.crumbs.pop_front();
  crumbs.crumbs.push_back(
      Breadcrumb{std::chrono::system_clock::now(), std::move(record.kind), std::move(record.message), record.level});
}

void flush(std::chrono::milliseconds timeout) {
  if (auto client = current_client()) client->flush(timeout);
}

// A panic on the thread that called init waits for delivery, up to kShutdownTimeout; on another
// thread it is only queued.
void capture_panic(const tavmir::PanicInfo& info) {
  auto client = current_client();
  if (!client) return;
  std::vector<ExceptionEntry> entries{ExceptionEntry{
      "panic", info.has_message ? std::optional<std::string>(std::string(info.message)) : std::nullopt,
      info.backtrace}};
  raise(ReportLevel::Fatal, std::move(entries), {});
  if (std::this_thread::get_id() == client->init_thread()) client->flush(kShutdownTimeout);
}

}  // namespace tavmir_error_reporting
