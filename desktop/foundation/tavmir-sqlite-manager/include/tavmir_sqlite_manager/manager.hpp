#pragma once

// One SQLite database file: its pool of connections, the replay of its migration list on
// open, and transactions handed out to callers.
//
// Every connection runs its SQLite calls on a worker thread of its own; callers are tasks
// that await the result, so no thread of the asynchronous runtime ever waits on the file.
// Connection settings: foreign_keys ON, the rollback journal with synchronous EXTRA (a
// commit's journal deletion is synced to the folder: once it returns, the commit survives a
// pulled drive or a power cut), a busy timeout of 5 s and a cache of 100 prepared
// statements. At most 10 connections are open at once; a caller waits for a free one in
// arrival order, up to 30 s.
//
// A transaction is one pooled connection inside BEGIN ... COMMIT. Dropped without a commit
// it is rolled back on its connection's worker before the connection serves anyone else.
// Every failure is a tavmir::Error holding SQLite's message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavmir_async/task.hpp"
#include "tavmir_base/drive_fault.hpp"

struct sqlite3_stmt;

namespace tavmir_sqlite_manager {

namespace detail {
struct Pool;
struct Conn;
}  // namespace detail

// A bound parameter: NULL, an INTEGER, a REAL or a TEXT. Values are always bound, never
// spliced into statement texts.
class Param {
 public:
  // A borrowed text (std::string_view) is bound without a copy: its bytes must outlive the
  // statement's run. A wait for a statement that is cancelled lasts until the run has ended,
  // so bytes of the waiting task's own frames are enough.
  using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::string_view>;

  Param(std::nullptr_t) {}
  Param(bool b) : value_(std::int64_t{b ? 1 : 0}) {}
  Param(int v) : value_(std::int64_t{v}) {}
  Param(std::int64_t v) : value_(v) {}
  Param(double v) : value_(v) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  Param(const char* v) : value_(std::string(v)) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  static Param borrow(std::string_view v) {
    Param p(nullptr);
    p.value_ = v;
    return p;
  }

  const Value& value() const noexcept { return value_; }

 private:
  Value value_;
};

using Params = std::vector<Param>;

// The parameters of one statement, in placeholder order. Inside a coroutine use this rather
// than a braced list: g++ 12 cannot keep an initializer list's array across a co_await.
template <class... A>
Params params(A&&... values) {
  Params out;
  out.reserve(sizeof...(A));
  (out.emplace_back(std::forward<A>(values)), ...);
  return out;
}

// One row of a result, its columns read by name. Each read checks the storage class:
// a value of another class (a TEXT where a REAL is read, a REAL in an integer column) is
// an error naming the column, and so is text that is not UTF-8.
class Row {
 public:
  enum class Type : std::uint8_t { null, integer, real, text, blob };
  struct Cell {
    Type type = Type::null;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string bytes;  // text or blob
  };

  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {}

  // TEXT; NULL reads as the empty text.
  std::string text(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;
  // REAL; NULL reads as 0.0.
  double f64(std::string_view column) const;
  std::optional<double> optional_f64(std::string_view column) const;
  // INTEGER, its low 32 bits as a signed value; NULL reads as 0.
  std::int32_t i32(std::string_view column) const;
  std::optional<std::int32_t> optional_i32(std::string_view column) const;
  // INTEGER, whole.
  std::int64_t i64(std::string_view column) const;
  // INTEGER, true when its low 32 bits are not zero; NULL reads as false.
  bool boolean(std::string_view column) const;

  const Cell& cell(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};

// The row a statement stands on, its columns read by position with the checks and messages
// of Row. Texts are views into SQLite's own buffer: valid until the callback returns.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

  std::string_view text(int column) const;
  std::optional<std::string_view> optional_text(int column) const;
  double f64(int column) const;
  std::optional<double> optional_f64(int column) const;
  std::int32_t i32(int column) const;
  std::optional<std::int32_t> optional_i32(int column) const;
  std::int64_t i64(int column) const;
  bool boolean(int column) const;

 private:
  Row::Type type(int column) const;
  sqlite3_stmt* stmt_;
};

// One statement with the parameters of each of its runs, in order.
struct Batch {
  std::string sql;
  std::vector<Params> rows;
};

// The statements of one pooled connection. Reached through a transaction.
class SqliteConnection {
 public:
  tavmir_async::Task<void> execute(std::string sql, Params params = {});
  // Every batch in order, each statement once per parameter list, on one trip to the
  // connection's worker; the first failure ends it.
  tavmir_async::Task<void> execute_batches(std::vector<Batch> batches);
  // Calls `each` for every row on the connection's worker, without copying the row; an
  // exception from `each` ends the query and is the task's failure.
  tavmir_async::Task<void> for_each_row(std::string sql, Params params, std::function<void(const RowView&)> each);
  // The first row, or none.
  tavmir_async::Task<std::optional<Row>> fetch_optional(std::string sql, Params params = {});
  // The first row; no row is an error.
  tavmir_async::Task<Row> fetch_one(std::string sql, Params params = {});
  // Every row, in the order the query yields them.
  tavmir_async::Task<std::vector<Row>> fetch_all(std::string sql, Params params = {});

 private:
  friend class SqliteTransaction;
  explicit SqliteConnection(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::Conn> conn_;
};

class SqliteTransaction {
 public:
  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&& other) noexcept;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  // Rolls back when not committed; the connection returns to the pool afterwards.
  ~SqliteTransaction();

  SqliteConnection& connection() { return connection_; }

  tavmir_async::Task<void> execute(std::string sql, Params params = {}) {
    return connection_.execute(std::move(sql), std::move(params));
  }
  tavmir_async::Task<void> execute_batches(std::vector<Batch> batches) {
    return connection_.execute_batches(std::move(batches));
  }
  tavmir_async::Task<std::optional<Row>> fetch_optional(std::string sql, Params params = {}) {
    return connection_.fetch_optional(std::move(sql), std::move(params));
  }
  tavmir_async::Task<Row> fetch_one(std::string sql, Params params = {}) {
    return connection_.fetch_one(std::move(sql), std::move(params));
  }
  tavmir_async::Task<std::vector<Row>> fetch_all(std::string sql, Params params = {}) {
    return connection_.fetch_all(std::move(sql), std::move(params));
  }

  // COMMIT. On failure the transaction is rolled back and the error returned. Either way
  // the transaction is over and its connection goes back to the pool.
  tavmir_async::Task<void> commit();
  // ROLLBACK, awaited (a dropped transaction rolls back behind the caller's back): once it
  // returns the file is free of this transaction. It is over either way.
  tavmir_async::Task<void> rollback();

 private:
  friend class SqliteManager;
  SqliteTransaction(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::Conn> conn);
  void give_back() noexcept;

  std::shared_ptr<detail::Pool> pool_;
  SqliteConnection connection_;
};

// One row of _tavmir_migrations.
struct AppliedMigration {
  std::int64_t id = 0;
  std::string sql;
};

// A failure that SQLite reported, carried inside the tavmir::Error that every operation
// throws (Error::find finds it): its result code, extended where SQLite gives one, and the
// text "error returned from database: (code: <code>) <SQLite's message>". Its error number
// tells a drive's fault as any of the system's does (tavmir_base/drive_fault.hpp).
class DatabaseError : public std::runtime_error, public tavmir::HasErrorNumber {
 public:
  // `system_error`: the error number of the system's call that failed under it, as SQLite
  // kept it (sqlite3_system_errno), 0 when unknown.
  DatabaseError(int code, const std::string& text, int system_error = 0)
      : std::runtime_error(text), code_(code), system_error_(system_error) {}
  int code() const noexcept { return code_; }
  // For a file that could not be opened, read, written or synced, or had no room: the
  // system's error number where SQLite kept one (EROFS for a journal a read-only drive
  // refused), else ENOSPC for no room; 0 for every other failure.
  int error_number() const noexcept override;
  // The same statements with the same values fail so again however often they run: a
  // constraint of the schema (a unique key, say), a value of the wrong type, too big or out
  // of range. A full disk, a busy or locked file, a failed read or write, or a trigger's
  // refusal may pass.
  bool lasting() const noexcept;
  // No room for the file to grow or for its journal: a full drive.
  bool no_room() const noexcept;
  // The file or its journal could not be opened, read or written, or read back wrong: what a
  // pulled or unmounted drive gives (among other causes).
  bool file_failed() const noexcept;

 private:
  int code_;
  int system_error_;
};

// A file that holds no database of the caller's (see OpenOptions::only_ours); what() says why.
class ForeignDatabase : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OpenOptions {
  // A missing file is made (exclusively: a file put there meanwhile is not taken for a new
  // one) and migrated from the first statement. Without it a missing file fails.
  bool create = true;
  // A file that this open did not make must be one of ours already: an SQLite database with
  // the migrations table whose tables and columns are those that its recorded migrations
  // make. Anything else (no database at all, another program's, an empty file) fails with
  // ForeignDatabase, found in a read-only transaction before anything is written.
  bool only_ours = false;
};

class SqliteManager {
 public:
  // Opens the database at `path` (its folder must exist) and replays `migrations` on it in
  // one transaction. A recorded statement that differs from its list entry fails with
  // "Inconsistent migration", a gap in the recorded ids with "Inconsistent sequence", more
  // recorded statements than the list holds (a file of a later version) with "Inconsistent
  // migration: the file holds N migrations, this version knows M"; the file is then left as
  // it was.
  static tavmir_async::Task<SqliteManager> open(std::filesystem::path path, std::vector<std::string> migrations,
                                                OpenOptions options = {});

  // A pooled connection inside BEGIN (deferred).
  tavmir_async::Task<SqliteTransaction> begin() const;

  const std::filesystem::path& path() const;

 private:
  explicit SqliteManager(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

// The migration replay on an open transaction (SqliteManager::open runs it).
tavmir_async::Task<void> run_migrations(SqliteTransaction& tx, const std::vector<std::string>& migrations);
// The check of the recorded rows against the list, before anything runs.
void check_applied(const std::vector<std::string>& migrations, const std::vector<AppliedMigration>& applied);

}  // namespace tavmir_sqlite_manager
