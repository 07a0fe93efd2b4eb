#include "tavmir_sqlite_manager/manager.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tavmir_async/detail/wait.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir_sqlite_manager {

bool DatabaseError::lasting() const noexcept {
  // A trigger's RAISE is the rule of whoever put the trigger into the file, who may take it
  // away again; the schema's own constraints stay.
  if (code_ == SQLITE_CONSTRAINT_TRIGGER) return false;
  switch (code_ & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

bool DatabaseError::no_room() const noexcept { return (code_ & 0xff) == SQLITE_FULL; }

int DatabaseError::error_number() const noexcept {
  if (!file_failed() && !no_room()) return 0;
  if (system_error_ != 0) return system_error_;
  return no_room() ? ENOSPC : 0;
}

bool DatabaseError::file_failed() const noexcept {
  switch (code_ & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxConnections = 10;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kStatementCache = 100;
constexpr auto kAcquireTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::minutes(10);
constexpr auto kMaxLifetime = std::chrono::minutes(30);

constexpr const char* kMigrationsTable = "_tavmir_migrations";
constexpr const char* kCreateMigrationsTable =
    "CREATE TABLE _tavmir_migrations (id INTEGER PRIMARY KEY, sql TEXT NOT NULL)";

[[noreturn]] void throw_database_error(int rc, std::string_view msg, int system_error = 0) {
  throw tavmir::Error::from(
      DatabaseError(rc, fmt::format("error returned from database: (code: {}) {}", rc, msg), system_error));
}

[[noreturn]] void fail_db(sqlite3* db, int rc) {
  if (db == nullptr) throw_database_error(rc, sqlite3_errstr(rc));
  throw_database_error(rc, sqlite3_errmsg(db), sqlite3_system_errno(db));
}

// Tables with their columns (name and declared type, in order), by table name; SQLite's own
// tables left out.
using Schema = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// The text columns of every row of one query (with an optional text parameter).
std::vector<std::vector<std::string>> text_rows(sqlite3* db, const char* sql, const std::string* param = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if ((rc & 0xff) == SQLITE_NOTADB) throw ForeignDatabase("file is not a database");
  if (rc != SQLITE_OK) fail_db(db, rc);
  struct Finalize {
    sqlite3_stmt* s;
    ~Finalize() { sqlite3_finalize(s); }
  } finalize{stmt};
  if (param != nullptr) sqlite3_bind_text64(stmt, 1, param->data(), param->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if ((rc & 0xff) == SQLITE_NOTADB) throw ForeignDatabase("file is not a database");
    if (rc != SQLITE_ROW) fail_db(db, rc);
    auto& row = rows.emplace_back();
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      row.emplace_back(text != nullptr ? text : "");
    }
  }
  return rows;
}

Schema schema_of(sqlite3* db) {
  Schema schema;
  for (auto& table : text_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'")) {
    auto& columns = schema[table[0]];
    for (auto& column : text_rows(db, "SELECT name, type FROM pragma_table_info(?)", &table[0])) {
      columns.emplace_back(std::move(column[0]), std::move(column[1]));
    }
  }
  return schema;
}

// What the first `count` migrations make of an empty database, the migrations table with them.
Schema replayed_schema(const std::vector<std::string>& migrations, std::size_t count) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close_v2(db); }
  } close{db};
  if (rc != SQLITE_OK) fail_db(db, rc);
  auto exec = [&](const std::string& sql) {
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail_db(db, rc);
  };
  exec(kCreateMigrationsTable);
  for (std::size_t k = 0; k < count && k < migrations.size(); ++k) exec(migrations[k]);
  return schema_of(db);
}

// Makes the file unless something is there already; true when this call made it.
bool create_exclusive(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  throw tavmir::Error(fmt::format("error returned from database: {}: {}", path.string(), std::strerror(errno)));
}

const char* type_name(Row::Type t) {
  switch (t) {
    case Row::Type::null: return "NULL";
    case Row::Type::integer: return "INTEGER";
    case Row::Type::real: return "REAL";
    case Row::Type::text: return "TEXT";
    case Row::Type::blob: return "BLOB";
  }
  return "?";
}

[[noreturn]] void mismatch(std::string_view column, Row::Type found, const char* wanted) {
  throw tavmir::Error(fmt::format("error occurred while decoding column \"{}\": mismatched types; {} is not compatible with SQL type {}",
                                  column, wanted, type_name(found)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Rows

const Row::Cell& Row::cell(std::string_view column) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return cells_[i];
  }
  throw tavmir::Error(fmt::format("no column found for name: {}", column));
}

std::optional<std::string> Row::optional_text(std::string_view column) const {
  const Cell& c = cell(column);
  if (c.type == Type::null) return std::nullopt;
  if (c.type != Type::text) mismatch(column, c.type, "text");
  if (!tavmir::utf8::is_valid(c.bytes)) {
    throw tavmir::Error(fmt::format("error occurred while decoding column \"{}\": invalid utf-8 sequence", column));
  }
  return c.bytes;
}

std::string Row::text(std::string_view column) const { return optional_text(column).value_or(std::string()); }

std::optional<double> Row::optional_f64(std::string_view column) const {
  const Cell& c = cell(column);
  if (c.type == Type::null) return std::nullopt;
  if (c.type != Type::real) mismatch(column, c.type, "f64");
  return c.real;
}

double Row::f64(std::string_view column) const { return optional_f64(column).value_or(0.0); }

std::optional<std::int32_t> Row::optional_i32(std::string_view column) const {
  const Cell& c = cell(column);
  if (c.type == Type::null) return std::nullopt;
  if (c.type != Type::integer) mismatch(column, c.type, "i32");
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(c.integer) & 0xffffffffu));
}

std::int32_t Row::i32(std::string_view column) const { return optional_i32(column).value_or(0); }

std::int64_t Row::i64(std::string_view column) const {
  const Cell& c = cell(column);
  if (c.type == Type::null) return 0;
  if (c.type != Type::integer) mismatch(column, c.type, "i64");
  return c.integer;
}

bool Row::boolean(std::string_view column) const {
  const Cell& c = cell(column);
  if (c.type == Type::null) return false;
  if (c.type != Type::integer) mismatch(column, c.type, "bool");
  return (static_cast<std::uint64_t>(c.integer) & 0xffffffffu) != 0;
}

// ---------------------------------------------------------------------------------------
// Row views

Row::Type RowView::type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return Row::Type::integer;
    case SQLITE_FLOAT: return Row::Type::real;
    case SQLITE_TEXT: return Row::Type::text;
    case SQLITE_BLOB: return Row::Type::blob;
    default: return Row::Type::null;
  }
}

std::optional<std::string_view> RowView::optional_text(int column) const {
  const Row::Type t = type(column);
  if (t == Row::Type::null) return std::nullopt;
  if (t != Row::Type::text) mismatch(sqlite3_column_name(stmt_, column), t, "text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const std::string_view bytes(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!tavmir::utf8::is_valid(bytes)) {
    throw tavmir::Error(fmt::format("error occurred while decoding column \"{}\": invalid utf-8 sequence",
                                    sqlite3_column_name(stmt_, column)));
  }
  return bytes;
}

std::string_view RowView::text(int column) const { return optional_text(column).value_or(std::string_view()); }

std::optional<double> RowView::optional_f64(int column) const {
  const Row::Type t = type(column);
  if (t == Row::Type::null) return std::nullopt;
  if (t != Row::Type::real) mismatch(sqlite3_column_name(stmt_, column), t, "f64");
  return sqlite3_column_double(stmt_, column);
}

double RowView::f64(int column) const { return optional_f64(column).value_or(0.0); }

std::optional<std::int32_t> RowView::optional_i32(int column) const {
  const Row::Type t = type(column);
  if (t == Row::Type::null) return std::nullopt;
  if (t != Row::Type::integer) mismatch(sqlite3_column_name(stmt_, column), t, "i32");
  const auto v = static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, column));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xffffffffu));
}

std::int32_t RowView::i32(int column) const { return optional_i32(column).value_or(0); }

std::int64_t RowView::i64(int column) const {
  const Row::Type t = type(column);
  if (t == Row::Type::null) return 0;
  if (t != Row::Type::integer) mismatch(sqlite3_column_name(stmt_, column), t, "i64");
  return sqlite3_column_int64(stmt_, column);
}

bool RowView::boolean(int column) const {
  const Row::Type t = type(column);
  if (t == Row::Type::null) return false;
  if (t != Row::Type::integer) mismatch(sqlite3_column_name(stmt_, column), t, "bool");
  return (static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, column)) & 0xffffffffu) != 0;
}

namespace detail {

// ---------------------------------------------------------------------------------------
// The SQLite side of one connection: lives on its worker thread only.

class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { close(); }

  // With `refuse_foreign`, a file that SQLite finds to be no database fails with
  // ForeignDatabase (its settings already read the file's header).
  void open(const std::filesystem::path& path, bool refuse_foreign) {
    // Files come from other people: never open a device, a fifo or a folder as a database.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        throw tavmir::Error(fmt::format("error returned from database: {} is not a regular file", path.string()));
      }
    } else {
      throw tavmir::Error(fmt::format("error returned from database: {}: {}", path.string(), std::strerror(errno)));
    }
    // Never created here: SqliteManager::open makes a new file itself, so that it knows
    // which files are new.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      const int system_error = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
      close();
      throw_database_error(rc, msg, system_error);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
      exec_plain("PRAGMA foreign_keys = ON");
      // A commit is the journal's deletion: EXTRA syncs the folder after it, so that a told
      // save survives a pulled drive or a power cut (under FULL the journal can come back hot
      // and roll it back). The rollback journal keeps a bundle one file at rest.
      exec_plain("PRAGMA synchronous = EXTRA");
      // A large project's pages stay in memory between the statements of a save.
      exec_plain("PRAGMA cache_size = -32768");
    } catch (...) {
      if (refuse_foreign && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_NOTADB) {
        throw ForeignDatabase("file is not a database");
      }
      throw;
    }
  }

  void close() noexcept {
    for (auto& [sql, stmt] : index_) sqlite3_finalize(stmt->second);
    index_.clear();
    lru_.clear();
    if (db_ != nullptr) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }

  bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  // Throws ForeignDatabase unless the file is a database of ours (OpenOptions::only_ours);
  // reads only, inside a transaction that it rolls back.
  void check_ours(const std::vector<std::string>& migrations) {
    exec_plain("BEGIN");
    struct Rollback {
      Db& db;
      ~Rollback() {
        try {
          if (db.in_transaction()) db.exec_plain("ROLLBACK");
        } catch (...) {
        }
      }
    } rollback{*this};
    const Schema file = schema_of(db_);
    if (!file.contains(kMigrationsTable)) {
      throw ForeignDatabase(file.empty() ? "it holds no tables" : "it has no migrations table");
    }
    std::vector<AppliedMigration> applied;
    for (const auto& row : run("SELECT id, sql FROM _tavmir_migrations ORDER BY id", {}, static_cast<std::size_t>(-1))) {
      applied.push_back({row.i64("id"), row.text("sql")});
    }
    check_applied(migrations, applied);
    const Schema expected = replayed_schema(migrations, applied.size());
    for (const auto& [name, columns] : file) {
      auto found = expected.find(name);
      if (found == expected.end()) {
        throw ForeignDatabase(fmt::format("its table \"{}\" is made by none of its migrations", name));
      }
      if (found->second != columns) {
        throw ForeignDatabase(fmt::format("the columns of its table \"{}\" are not those its migrations make", name));
      }
    }
    for (const auto& [name, columns] : expected) {
      if (!file.contains(name)) throw ForeignDatabase(fmt::format("it lacks the table \"{}\"", name));
    }
  }

  void exec_plain(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw_database_error(rc, msg, sqlite3_system_errno(db_));
    }
  }

  // Runs one statement once per parameter list.
  void run_batch(const std::string& sql, const std::vector<Params>& rows) {
    sqlite3_stmt* stmt = prepare(sql);
    for (const auto& params : rows) {
      StatementReset reset{stmt};
      bind(stmt, params);
      for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail_db(db_, rc);
      }
    }
  }

  // Runs one statement and hands each row to `each` where it stands.
  void run_each(const std::string& sql, const Params& params, const std::function<void(const RowView&)>& each) {
    sqlite3_stmt* stmt = prepare(sql);
    StatementReset reset{stmt};
    bind(stmt, params);
    const RowView view(stmt);
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail_db(db_, rc);
      each(view);
    }
  }

  // Runs one statement with its parameters; collects up to `limit` rows (0: none).
  std::vector<Row> run(const std::string& sql, const Params& params, std::size_t limit) {
    sqlite3_stmt* stmt = prepare(sql);
    StatementReset reset{stmt};
    bind(stmt, params);
    std::vector<Row> rows;
    std::shared_ptr<const std::vector<std::string>> names;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail_db(db_, rc);
      if (rows.size() >= limit) {
        if (limit > 0) break;
        continue;
      }
      const int n = sqlite3_column_count(stmt);
      if (!names) {
        auto list = std::make_shared<std::vector<std::string>>();
        for (int c = 0; c < n; ++c) list->emplace_back(sqlite3_column_name(stmt, c));
        names = std::move(list);
      }
      std::vector<Row::Cell> cells(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) {
        auto& cell = cells[static_cast<std::size_t>(c)];
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            cell.type = Row::Type::integer;
            cell.integer = sqlite3_column_int64(stmt, c);
            break;
          case SQLITE_FLOAT:
            cell.type = Row::Type::real;
            cell.real = sqlite3_column_double(stmt, c);
            break;
          case SQLITE_TEXT: {
            cell.type = Row::Type::text;
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            cell.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
            break;
          }
          case SQLITE_BLOB: {
            cell.type = Row::Type::blob;
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
            if (p != nullptr) cell.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
            break;
          }
          default:
            break;
        }
      }
      rows.emplace_back(names, std::move(cells));
    }
    return rows;
  }

  // Binds without copies: the parameters outlive the step, and the statement is reset and
  // its bindings cleared before they go.
  void bind(sqlite3_stmt* stmt, const Params& params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
      throw tavmir::Error(fmt::format("error returned from database: {} values were bound to a statement of {} parameters",
                                      params.size(), expected));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              return sqlite3_bind_null(stmt, at);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              return sqlite3_bind_int64(stmt, at, v);
            } else if constexpr (std::is_same_v<V, double>) {
              return sqlite3_bind_double(stmt, at, v);
            } else {
              // A null pointer would bind NULL: an empty text is still a text.
              const char* bytes = v.data() != nullptr ? v.data() : "";
              return sqlite3_bind_text64(stmt, at, bytes, v.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
          },
          params[i].value());
      if (rc != SQLITE_OK) fail_db(db_, rc);
    }
  }

 private:
  struct StatementReset {
    sqlite3_stmt* s;
    ~StatementReset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  };

  using Lru = std::list<std::pair<std::string, sqlite3_stmt*>>;

  sqlite3_stmt* prepare(const std::string& sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) fail_db(db_, rc);
    if (stmt == nullptr) throw tavmir::Error("error returned from database: the statement text holds no statement");
    if (tail != nullptr && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt);
      throw tavmir::Error("error returned from database: a statement text holds more than one statement");
    }
    if (lru_.size() >= kStatementCache) {
      auto& [old_sql, old_stmt] = lru_.back();
      sqlite3_finalize(old_stmt);
      index_.erase(old_sql);
      lru_.pop_back();
    }
    lru_.emplace_front(sql, stmt);
    index_.emplace(sql, lru_.begin());
    return stmt;
  }

  sqlite3* db_ = nullptr;
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> index_;
};

// ---------------------------------------------------------------------------------------
// A pooled connection: a worker thread that owns its Db and runs jobs in order.

using Job = std::function<void(Db&)>;

struct Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stop = false;
};

struct Conn {
  explicit Conn(std::filesystem::path db_path) : path(std::move(db_path)), created(Clock::now()), last_used(created) {
    queue = std::make_shared<Queue>();
    thread = std::thread([q = queue] {
      tavmir::thread::set_current_name("tavmir-sqlite");
      Db db;
      for (;;) {
        Job job;
        // A transaction issues its statements one after another: the next one usually
        // follows within microseconds, so look for it briefly before going to sleep.
        const auto until = Clock::now() + std::chrono::microseconds(50);
        while (Clock::now() < until) {
          {
            std::lock_guard lock(q->mutex);
            if (q->stop || !q->jobs.empty()) break;
          }
          std::this_thread::yield();
        }
        {
          std::unique_lock lock(q->mutex);
          q->cv.wait(lock, [&] { return q->stop || !q->jobs.empty(); });
          if (q->jobs.empty()) break;  // stopped, every queued job done
          job = std::move(q->jobs.front());
          q->jobs.pop_front();
        }
        job(db);
      }
    });
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ~Conn() {
    {
      std::lock_guard lock(queue->mutex);
      queue->stop = true;
    }
    queue->cv.notify_one();
    // The last owner may be a job of this very worker (a rollback that gave the connection
    // back to a pool that no longer wants it): the thread ends on its own then.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void post(Job job) {
    {
      std::lock_guard lock(queue->mutex);
      queue->jobs.push_back(std::move(job));
    }
    queue->cv.notify_one();
  }

  std::filesystem::path path;
  Clock::time_point created;
  Clock::time_point last_used;  // guarded by the pool's mutex while idle
  bool broken = false;          // set on its worker; read once the connection is given back
  std::shared_ptr<Queue> queue;
  std::thread thread;
};

// Runs `f` on the connection's worker and awaits its result.
template <class R>
tavmir_async::Task<R> run_on(const std::shared_ptr<Conn>& conn, std::function<R(Db&)> f) {
  using Outcome = std::variant<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;
  auto [tx, rx] = tavmir_async::oneshot::channel<Outcome>();
  conn->post([f = std::move(f), tx = std::make_shared<tavmir_async::oneshot::Sender<Outcome>>(std::move(tx))](Db& db) {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        f(db);
        tx->send(Outcome(std::in_place_index<0>));
      } else {
        tx->send(Outcome(std::in_place_index<0>, f(db)));
      }
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Sent only once the handler is left: the worker's own hold on the exception is gone
    // before the waiter sees it, so the waiter's thread is the one that frees it.
    tx->send(Outcome(std::in_place_index<1>, std::move(failure)));
  });
  std::optional<Outcome> out;
  std::exception_ptr left;
  try {
    out.emplace(co_await rx.recv());
  } catch (...) {
    left = std::current_exception();
  }
  if (left) {
    // The wait was cancelled, but the statement may run on: its parameters borrow bytes of
    // the callers up this task's stack, which go only once it has ended. Its outcome is
    // dropped and the cancellation goes on from here.
    const bool throws = co_await tavmir_async::asio::this_coro::throw_if_cancelled();
    co_await tavmir_async::asio::this_coro::throw_if_cancelled(false);
    try {
      co_await tavmir_async::detail::await_op_to_end(rx.recv_op());
    } catch (...) {
      // The worker's failure, or a worker gone without an answer: over either way.
    }
    co_await tavmir_async::asio::this_coro::throw_if_cancelled(throws);
    std::rethrow_exception(left);
  }
  if (out->index() == 1) std::rethrow_exception(std::get<1>(*out));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*out));
}

// ---------------------------------------------------------------------------------------
// The pool.

struct Slot {
  std::shared_ptr<Conn> conn;  // handed over by a release
  bool permit = false;         // or leave to open a new connection
  bool done = false;           // the waiter has left (served, timed out or aborted)
  std::optional<tavmir_async::oneshot::Sender<bool>> wake;
};

struct Pool : std::enable_shared_from_this<Pool> {
  Pool(std::filesystem::path p, bool refuse) : path(std::move(p)), refuse_foreign(refuse) {}

  std::filesystem::path path;
  bool refuse_foreign = false;
  std::mutex mutex;
  std::vector<std::shared_ptr<Conn>> idle;
  std::size_t open = 0;
  std::deque<std::shared_ptr<Slot>> waiters;

  // Under the lock: the connection (or, when null, the room for a new one) goes to the
  // longest waiter still waiting. False when nobody waits.
  bool hand_to_waiter_locked(std::shared_ptr<Conn>& conn) {
    while (!waiters.empty()) {
      auto slot = std::move(waiters.front());
      waiters.pop_front();
      if (slot->done) continue;
      slot->done = true;
      if (conn) {
        slot->conn = std::move(conn);
      } else {
        slot->permit = true;
      }
      if (slot->wake) slot->wake->send(true);
      return true;
    }
    return false;
  }

  // A connection comes back (from any thread, also its own worker's).
  void release(std::shared_ptr<Conn> conn) {
    std::shared_ptr<Conn> doomed;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      if (conn->broken || now - conn->created >= kMaxLifetime) {
        doomed = std::move(conn);
      } else {
        conn->last_used = now;
      }
      if (!hand_to_waiter_locked(conn)) {
        if (conn) {
          idle.push_back(std::move(conn));
        } else {
          --open;
        }
      }
    }
  }

  // The room of a connection that failed to open.
  void forfeit() {
    std::lock_guard lock(mutex);
    std::shared_ptr<Conn> none;
    if (!hand_to_waiter_locked(none)) --open;
  }

  tavmir_async::Task<std::shared_ptr<Conn>> connect() {
    auto conn = std::make_shared<Conn>(path);
    try {
      std::function<void(Db&)> job = [p = path, refuse = refuse_foreign](Db& db) { db.open(p, refuse); };
      co_await run_on<void>(conn, std::move(job));
    } catch (...) {
      conn.reset();
      forfeit();
      throw;
    }
    co_return conn;
  }

  tavmir_async::Task<std::shared_ptr<Conn>> acquire() {
    std::vector<std::shared_ptr<Conn>> expired;
    auto slot = std::make_shared<Slot>();
    std::optional<tavmir_async::oneshot::Receiver<bool>> woken;
    bool may_open = false;
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->last_used >= kIdleTimeout || now - (*it)->created >= kMaxLifetime) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
          --open;
        } else {
          ++it;
        }
      }
      if (!idle.empty()) {
        conn = std::move(idle.back());
        idle.pop_back();
      } else if (open < kMaxConnections) {
        ++open;
        may_open = true;
      } else {
        auto [tx, rx] = tavmir_async::oneshot::channel<bool>();
        slot->wake.emplace(std::move(tx));
        woken.emplace(std::move(rx));
        waiters.push_back(slot);
      }
    }
    expired.clear();
    if (conn) co_return conn;
    if (may_open) co_return co_await connect();

    // Leaving while still queued (time-out or abort) must not lose what a release hands
    // over meanwhile.
    struct Leave {
      Pool* pool;
      std::shared_ptr<Slot> slot;
      bool taken = false;
      ~Leave() {
        if (taken) return;
        std::shared_ptr<Conn> back;
        bool permit = false;
        {
          std::lock_guard lock(pool->mutex);
          slot->done = true;
          back = std::move(slot->conn);
          permit = slot->permit;
        }
        if (back) {
          pool->release(std::move(back));
        } else if (permit) {
          pool->forfeit();
        }
      }
    } leave{this, slot};
    co_await tavmir_async::select_biased(tavmir_async::branch<"woken">(woken->recv_op()),
                                         tavmir_async::branch<"timeout">(tavmir_async::sleep_op(kAcquireTimeout)));
    {
      std::lock_guard lock(mutex);
      slot->done = true;
      if (slot->conn) {
        leave.taken = true;
        conn = std::move(slot->conn);
      } else if (slot->permit) {
        leave.taken = true;
        may_open = true;
      }
    }
    if (conn) co_return conn;
    if (may_open) co_return co_await connect();
    throw tavmir::Error("pool timed out while waiting for an open connection");
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Connections and transactions

tavmir_async::Task<void> SqliteConnection::execute(std::string sql, Params params) {
  std::function<void(detail::Db&)> job = [sql = std::move(sql), params = std::move(params)](detail::Db& db) {
    db.run(sql, params, 0);
  };
  co_await detail::run_on<void>(conn_, std::move(job));
}

tavmir_async::Task<void> SqliteConnection::execute_batches(std::vector<Batch> batches) {
  std::function<void(detail::Db&)> job = [batches = std::move(batches)](detail::Db& db) {
    for (const auto& batch : batches) db.run_batch(batch.sql, batch.rows);
  };
  co_await detail::run_on<void>(conn_, std::move(job));
}

tavmir_async::Task<void> SqliteConnection::for_each_row(std::string sql, Params params,
                                                        std::function<void(const RowView&)> each) {
  std::function<void(detail::Db&)> job = [sql = std::move(sql), params = std::move(params),
                                          each = std::move(each)](detail::Db& db) { db.run_each(sql, params, each); };
  co_await detail::run_on<void>(conn_, std::move(job));
}

tavmir_async::Task<std::optional<Row>> SqliteConnection::fetch_optional(std::string sql, Params params) {
  std::function<std::vector<Row>(detail::Db&)> job = [sql = std::move(sql), params = std::move(params)](detail::Db& db) {
    return db.run(sql, params, 1);
  };
  auto rows = co_await detail::run_on<std::vector<Row>>(conn_, std::move(job));
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

tavmir_async::Task<Row> SqliteConnection::fetch_one(std::string sql, Params params) {
  auto row = co_await fetch_optional(std::move(sql), std::move(params));
  if (!row) throw tavmir::Error("no rows returned by a query that expected to return at least one row");
  co_return std::move(*row);
}

tavmir_async::Task<std::vector<Row>> SqliteConnection::fetch_all(std::string sql, Params params) {
  std::function<std::vector<Row>(detail::Db&)> job = [sql = std::move(sql), params = std::move(params)](detail::Db& db) {
    return db.run(sql, params, static_cast<std::size_t>(-1));
  };
  co_return co_await detail::run_on<std::vector<Row>>(conn_, std::move(job));
}

SqliteTransaction::SqliteTransaction(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::Conn> conn)
    : pool_(std::move(pool)), connection_(std::move(conn)) {}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_.conn_)) {}

SqliteTransaction& SqliteTransaction::operator=(SqliteTransaction&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_.conn_ = std::move(other.connection_.conn_);
  }
  return *this;
}

SqliteTransaction::~SqliteTransaction() { give_back(); }

// The rollback runs on the connection's worker, behind any statement still queued there,
// and only then does the connection return to the pool: nobody else ever sees it inside
// this transaction.
void SqliteTransaction::give_back() noexcept {
  auto conn = std::move(connection_.conn_);
  auto pool = std::move(pool_);
  if (!conn || !pool) return;
  detail::Conn* raw = conn.get();
  raw->post([conn = std::move(conn), pool = std::move(pool)](detail::Db& db) mutable {
    if (db.in_transaction()) {
      try {
        db.exec_plain("ROLLBACK");
      } catch (...) {
        conn->broken = true;
      }
      if (db.in_transaction()) conn->broken = true;
    }
    pool->release(std::move(conn));
  });
}

tavmir_async::Task<void> SqliteTransaction::rollback() {
  if (!connection_.conn_) co_return;
  std::function<void(detail::Db&)> job = [](detail::Db& db) {
    if (db.in_transaction()) db.exec_plain("ROLLBACK");
  };
  try {
    co_await detail::run_on<void>(connection_.conn_, std::move(job));
  } catch (...) {
    // The giving back tries again, and drops a connection that stays inside it.
  }
  give_back();
}

tavmir_async::Task<void> SqliteTransaction::commit() {
  if (!connection_.conn_) throw tavmir::Error("the transaction is already over");
  std::function<void(detail::Db&)> job = [](detail::Db& db) {
    try {
      db.exec_plain("COMMIT");
    } catch (...) {
      if (db.in_transaction()) {
        try {
          db.exec_plain("ROLLBACK");
        } catch (...) {
        }
      }
      throw;
    }
  };
  co_await detail::run_on<void>(connection_.conn_, std::move(job));
  give_back();
}

// ---------------------------------------------------------------------------------------
// The manager

tavmir_async::Task<SqliteTransaction> SqliteManager::begin() const {
  auto pool = pool_;
  auto conn = co_await pool->acquire();
  // Hand-out test: BEGIN itself. A connection that cannot begin is not kept.
  SqliteTransaction tx(pool, conn);
  try {
    std::function<void(detail::Db&)> job = [](detail::Db& db) { db.exec_plain("BEGIN"); };
    co_await detail::run_on<void>(conn, std::move(job));
  } catch (...) {
    conn->broken = true;
    throw;
  }
  co_return tx;
}

const std::filesystem::path& SqliteManager::path() const { return pool_->path; }

tavmir_async::Task<SqliteManager> SqliteManager::open(std::filesystem::path path, std::vector<std::string> migrations,
                                                      OpenOptions options) {
  bool created = false;
  if (options.create) {
    auto make = [path] { return create_exclusive(path); };
    auto job = tavmir_async::spawn_blocking(std::move(make));
    created = co_await job.join();
  }
  auto pool = std::make_shared<detail::Pool>(std::move(path), options.only_ours && !created);
  {
    // One connection at once: fails early on a bad path.
    auto first = co_await pool->acquire();
    if (options.only_ours && !created) {
      // Read before anything is written: a file of another program stays as it was.
      std::optional<std::exception_ptr> refused;
      try {
        std::function<void(detail::Db&)> job = [&migrations](detail::Db& db) { db.check_ours(migrations); };
        co_await detail::run_on<void>(first, std::move(job));
      } catch (...) {
        refused = std::current_exception();
      }
      pool->release(std::move(first));
      if (refused) std::rethrow_exception(*refused);
    } else {
      pool->release(std::move(first));
    }
  }
  SqliteManager manager(pool);
  auto tx = co_await manager.begin();
  std::exception_ptr failed;
  try {
    co_await run_migrations(tx, migrations);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Rolled back before the failure is told: a caller that opens the file again at once
    // would otherwise find it locked by the run (its write refused at once, not waited for).
    co_await tx.rollback();
    std::rethrow_exception(failed);
  }
  co_await tx.commit();
  co_return manager;
}

// ---------------------------------------------------------------------------------------
// Migrations

void check_applied(const std::vector<std::string>& migrations, const std::vector<AppliedMigration>& applied) {
  for (std::size_t k = 0; k < applied.size(); ++k) {
    const auto& row = applied[k];
    if (row.id < 0) throw tavmir::Error("out of range integral type conversion attempted");
    if (static_cast<std::uint64_t>(row.id) != k) throw tavmir::Error("Inconsistent sequence");
    if (k >= migrations.size()) {
      // A file of a later version: refused before anything runs, so it stays as it is.
      throw tavmir::Error(fmt::format("Inconsistent migration: the file holds {} migrations, this version knows {}",
                                      applied.size(), migrations.size()));
    }
    if (row.sql != migrations[k]) throw tavmir::Error("Inconsistent migration");
  }
}

tavmir_async::Task<void> run_migrations(SqliteTransaction& tx, const std::vector<std::string>& migrations) {
  auto tables = co_await tx.fetch_all(
      std::string("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '_tavmir_migrations'"));
  if (tables.empty()) co_await tx.execute(std::string(kCreateMigrationsTable));
  auto rows = co_await tx.fetch_all(std::string("SELECT id, sql FROM _tavmir_migrations ORDER BY id"));
  std::vector<AppliedMigration> applied;
  applied.reserve(rows.size());
  for (const auto& row : rows) {
    auto& m = applied.emplace_back();
    m.id = row.i64("id");
    m.sql = row.text("sql");
  }
  check_applied(migrations, applied);
  const std::int64_t last = applied.empty() ? -1 : applied.back().id;
  for (std::size_t k = 0; k < migrations.size(); ++k) {
    if (static_cast<std::int64_t>(k) <= last) continue;
    co_await tx.execute(migrations[k]);
    co_await tx.execute(std::string("INSERT INTO _tavmir_migrations (id, sql) VALUES (?1, ?2)"),
                        params(static_cast<std::int64_t>(k), migrations[k]));
  }
}

}  // namespace tavmir_sqlite_manager
