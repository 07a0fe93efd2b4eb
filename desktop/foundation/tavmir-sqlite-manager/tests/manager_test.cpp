/*
 * Exercises the SQLite manager against real database files, a fresh temporary folder for each
 * test. Blocking helpers drive its coroutines to their end from plain test code, and failures are
 * compared by their exact text or a part of it. What reached the disk is checked from outside by a
 * separate sqlite3 process, which therefore has to be installed, so uncommitted rows cannot pass
 * for saved ones. Tests that depend on the order of tasks build a single-threaded runtime of their
 * own instead of using the shared helper.
 */
#include "tavmir_sqlite_manager/manager.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavmir_async/errors.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace manager_test {

using tavmir_sqlite_manager::Batch;
using tavmir_sqlite_manager::Param;
using tavmir_sqlite_manager::Params;
using tavmir_sqlite_manager::RowView;
using tavmir_sqlite_manager::params;
using tavmir_sqlite_manager::Row;
using tavmir_sqlite_manager::SqliteManager;
using tavmir_sqlite_manager::SqliteTransaction;
using tavmir_test_support::TempDir;
namespace fs = std::filesystem;

// Blocks until the task ends and passes on its result or exception. The static belongs to each
// instantiation, so every T has its own runtime that lives until the process exits: a manager
// opened by run<SqliteManager> is later used from the runtime of run<void>.
template <class T>
T run(tavmir_async::Task<T> task) {
  static auto runtime = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "test"});
  return runtime.block_on(std::move(task));
}

SqliteManager open(const fs::path& path, std::vector<std::string> migrations) {
  return run(SqliteManager::open(path, std::move(migrations)));
}

// Gives the error's text, or "opened" if nothing was thrown. Only tavmir::Error is caught; another
// exception type escapes and fails the test. The manager is a temporary, gone before the function
// returns.
std::string open_error(const fs::path& path, std::vector<std::string> migrations) {
  try {
    open(path, std::move(migrations));
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "opened";
}

// Reads with the sqlite3 command, as another program would.
std::string query(const fs::path& db, const std::string& sql) {
  // The timeout lets the command wait up to five seconds for a lock instead of failing at once.
  // Columns come back joined by "|", each row ends in a newline and NULL prints as nothing. A bad
  // exit code marks the test as failed but still returns the output.
  auto r = tavmir_test_support::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), sql});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Order matters: the last statement alters the table that the first one creates. A statement's
// index here is the id under which it is recorded, so these become 0, 1 and 2.
const std::vector<std::string> kList = {
    "CREATE TABLE a (id TEXT PRIMARY KEY, v INTEGER)",
    "CREATE TABLE b (id TEXT PRIMARY KEY)",
    "ALTER TABLE a ADD COLUMN w REAL",
};

// Manager and text are taken by value so that the coroutine frame owns them across its
// suspensions. The transaction is never committed, so this suits reads only.
tavmir_async::Task<std::vector<Row>> all(SqliteManager manager, std::string sql) {
  auto tx = co_await manager.begin();
  co_return co_await tx.fetch_all(std::move(sql));
}

TEST(Migrations, NewFileRunsEveryStatementAndRecordsIt) {
  TempDir dir;
  auto db = dir / "x.db";
  open(db, kList);
  EXPECT_EQ(query(db, "SELECT id, sql FROM _tavmir_migrations ORDER BY id"),
            "0|CREATE TABLE a (id TEXT PRIMARY KEY, v INTEGER)\n1|CREATE TABLE b (id TEXT PRIMARY KEY)\n"
            "2|ALTER TABLE a ADD COLUMN w REAL\n");
  EXPECT_EQ(query(db, "SELECT sql FROM sqlite_master WHERE name = '_tavmir_migrations'"),
            "CREATE TABLE _tavmir_migrations (id INTEGER PRIMARY KEY, sql TEXT NOT NULL)\n");
  // ADD COLUMN appends, so w in last place shows that statement 2 ran after statement 0.
  EXPECT_EQ(query(db, "SELECT name FROM pragma_table_info('a')"), "id\nv\nw\n");

  // The same list again runs nothing and writes nothing.
  const auto before = tavmir_test_support::read_file(db);
  open(db, kList);
  // Comparing bytes is stricter than comparing rows: a write transaction that changed no row could
  // still alter the counters in the file's header.
  EXPECT_EQ(tavmir_test_support::read_file(db), before);
}

TEST(Migrations, AGrownListRunsOnlyTheNewStatements) {
  TempDir dir;
  auto db = dir / "x.db";
  open(db, {kList[0]});
  query(db, "INSERT INTO a (id, v) VALUES ('k', 7)");
  open(db, kList);
  // The row survives because statement 0 was not run again; a second CREATE TABLE a would have
  // failed. The new column w is NULL, hence nothing after the last bar.
  EXPECT_EQ(query(db, "SELECT id, v, w FROM a"), "k|7|\n");
  EXPECT_EQ(query(db, "SELECT count(*) FROM _tavmir_migrations"), "3\n");
}

TEST(Migrations, AnEmptyListLeavesAnEmptyTable) {
  TempDir dir;
  open(dir / "x.db", {});
  EXPECT_EQ(query(dir / "x.db", "SELECT count(*) FROM _tavmir_migrations"), "0\n");
}

// Every refusal leaves the file byte for byte as it was.
TEST(Migrations, RecordedRowsThatDoNotMatchTheListAreRefused) {
  struct Case {
    const char* name;
    std::string tamper;  // run on a file migrated with kList
    std::vector<std::string> list;
    std::string error;
  };
  // The first two lists differ from the recorded text only in a space or in letter case, so the
  // comparison is of exact text and not of meaning. In "gap" the ids left are 0 and 2, so the
  // second row is not the expected 1. In "later version" the two known statements match and only
  // the third recorded row is too many.
  const std::vector<Case> cases = {
      {"white space", "", {kList[0], "CREATE TABLE b  (id TEXT PRIMARY KEY)", kList[2]}, "Inconsistent migration"},
      {"case", "", {kList[0], "create table b (id TEXT PRIMARY KEY)", kList[2]}, "Inconsistent migration"},
      {"gap", "DELETE FROM _tavmir_migrations WHERE id = 1", kList, "Inconsistent sequence"},
      {"negative id", "UPDATE _tavmir_migrations SET id = -1 WHERE id = 0", kList,
       "out of range integral type conversion attempted"},
      {"later version", "", {kList[0], kList[1]},
       "Inconsistent migration: the file holds 3 migrations, this version knows 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = dir / "x.db";
    open(db, kList);
    if (!c.tamper.empty()) query(db, c.tamper);
    // Taken after the tampering, so the comparison below covers the refused open alone.
    const auto before = tavmir_test_support::read_file(db);
    EXPECT_EQ(open_error(db, c.list), c.error);
    EXPECT_EQ(tavmir_test_support::read_file(db), before);
  }
}

TEST(Migrations, AFailingStatementRollsBackTheWholeRun) {
  TempDir dir;
  auto db = dir / "x.db";
  auto broken = kList;
  // The three statements before it succeed in the same run, so there is real work to undo. SQLite
  // rolls back CREATE and ALTER like any other change, provided they share one transaction.
  broken.push_back("CREATE TABLE a (x)");  // a exists already
  EXPECT_NE(open_error(db, broken).find("table a already exists"), std::string::npos);
  // Not even the migrations table of this run remains.
  EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master"), "0\n");
  // A later open starts again from the first statement.
  open(db, kList);
  EXPECT_EQ(query(db, "SELECT count(*) FROM _tavmir_migrations"), "3\n");
}

TEST(Manager, OnlyRegularFilesInExistingFoldersOpen) {
  TempDir dir;
  // The folder must exist beforehand: the open fails and, as the next check shows, does not create
  // it on the way.
  EXPECT_NE(open_error(dir / "missing" / "x.db", {}), "opened");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::create_directory(dir / "folder");
  EXPECT_EQ(open_error(dir / "folder", {}), "error returned from database: " + (dir / "folder").string() +
                                                " is not a regular file");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_NE(open_error(dir / "fifo", {}).find("is not a regular file"), std::string::npos);
  // This one is a regular file, so it gets past the file type check and is refused by SQLite
  // itself. It must not be empty, as SQLite takes an empty file for a new database.
  tavmir_test_support::write_file(dir / "text.db", "this is not a database, only some text of ours......");
  EXPECT_NE(open_error(dir / "text.db", {}).find("file is not a database"), std::string::npos);
}

TEST(Manager, ConnectionsCarryTheirSettings) {
  TempDir dir;
  auto manager = open(dir / "x.db", {});
  auto rows = run(all(manager, "SELECT * FROM pragma_busy_timeout, pragma_synchronous, pragma_foreign_keys, "
                               "pragma_journal_mode"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].i64("timeout"), 5000);
  EXPECT_EQ(rows[0].i64("synchronous"), 3);  // EXTRA
  EXPECT_EQ(rows[0].i64("foreign_keys"), 1);
  EXPECT_EQ(rows[0].text("journal_mode"), "delete");
}

// The default VFS with its deletions noted, while installed: the journal's deletion is a
// commit, and whether SQLite syncs the folder after it is its `sync_dir` argument. Never
// unregistered: the connections opened through it keep it.
class DeleteWatch {
 public:
  // The object is created once and deliberately never freed, since SQLite and the connections
  // opened through it keep pointers to vfs_. Registering it again just makes it the default once
  // more.
  static DeleteWatch& install() {
    static DeleteWatch* watch = new DeleteWatch();
    sqlite3_vfs_register(&watch->vfs_, 1);
    return *watch;
  }
  // Makes the real VFS the default for later opens; the watch stays registered under its own name.
  void uninstall() { sqlite3_vfs_register(real_, 1); }
  // Returns a copy made under the lock, because deletions may be noted from other threads.
  std::vector<std::pair<std::string, int>> deletes() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // real_ is declared before vfs_ and so is set first, which the copy of *real_ relies on. The
  // copy keeps every method of the default VFS except the one replaced below.
  DeleteWatch() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    // xDelete is a plain C function pointer, so the lambda can capture nothing and finds the
    // object through this static. It must be set before the VFS is registered.
    made_ = this;
    vfs_.zName = "tavmir-delete-watch";
    vfs_.xDelete = [](sqlite3_vfs*, const char* name, int sync_dir) {
      DeleteWatch* self = made_;
      {
        // Held only while the entry is added, not during the deletion on disk.
        std::lock_guard lock(self->mutex_);
        self->seen_.emplace_back(fs::path(name).filename().string(), sync_dir);
      }
      // The real VFS gets its own pointer, not the watch's, and its result code goes back to
      // SQLite unchanged.
      return self->real_->xDelete(self->real_, name, sync_dir);
    };
  }

  static inline DeleteWatch* made_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> seen_;
};

// Once a commit returns, it is on the disk with its folder: the journal's deletion is synced
// (a pulled drive finds no hot journal to roll it back), and no journal is left beside the file.
TEST(Transactions, ACommitIsSyncedWithItsFolder) {
  TempDir dir;
  // Must come before the open: a connection picks its VFS when it is opened, and one opened
  // earlier would go unseen.
  DeleteWatch& watch = DeleteWatch::install();
  {
    auto manager = open(dir / "x.db", kList);
    run([](SqliteManager m) -> tavmir_async::Task<void> {
      auto tx = co_await m.begin();
      co_await tx.execute(std::string("INSERT INTO b (id) VALUES (?)"), params(std::string("saved")));
      co_await tx.commit();
    }(manager));
    // Checked while the manager is still open, so it is the commit that removed the journal and
    // not the closing of the connections.
    EXPECT_FALSE(fs::exists(dir / "x.db-journal"));
  }
  watch.uninstall();
  const auto deletes = watch.deletes();
  std::size_t journals = 0;
  for (const auto& [name, sync_dir] : deletes) {
    if (name != "x.db-journal") continue;
    ++journals;
    // SQLite asks for the folder sync when synchronous is EXTRA; at FULL it would pass 0 here.
    EXPECT_EQ(sync_dir, 1) << name;
  }
  // Without this the loop would also pass if no journal deletion had been seen at all. It is a
  // lower bound, so further commits do no harm.
  EXPECT_GE(journals, 2u) << "the migrations' commit and the insert's";
  EXPECT_EQ(query(dir / "x.db", "SELECT id FROM b"), "saved\n");
}

TEST(Transactions, ADroppedTransactionRollsBackBeforeTheConnectionIsReused) {
  TempDir dir;
  auto manager = open(dir / "x.db", kList);
  run([](SqliteManager m) -> tavmir_async::Task<void> {
    {
      auto tx = co_await m.begin();
      co_await tx.execute(std::string("INSERT INTO b (id) VALUES (?)"), params(std::string("dropped")));
    }
    {
      auto tx = co_await m.begin();
      co_await tx.execute(std::string("INSERT INTO b (id) VALUES (?)"), params(std::string("kept")));
      co_await tx.commit();
    }
    // Ten at once: every one of them is a fresh transaction.
    std::vector<SqliteTransaction> held;
    // Ten is as many as the manager hands out at once, as the next test shows, so the connection
    // that held the dropped insert is among them. Beginning must take no write lock, or the second
    // of the ten would be blocked by the first.
    for (int i = 0; i < 10; ++i) held.push_back(co_await m.begin());
    for (auto& tx : held) {
      // Had the rollback been missed, the list would hold "dropped" as well as "kept".
      auto row = co_await tx.fetch_one(std::string("SELECT group_concat(id) AS ids FROM b"));
      EXPECT_EQ(row.text("ids"), "kept");
    }
  }(manager));
  EXPECT_EQ(query(dir / "x.db", "SELECT id FROM b"), "kept\n");
}

TEST(Transactions, AnEleventhCallerWaitsForAFreeConnectionInOrder) {
  TempDir dir;
  auto manager = open(dir / "x.db", kList);
  // One thread for the tasks: a spawned waiter has queued up before the test goes on.
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on([](SqliteManager m) -> tavmir_async::Task<void> {
    std::vector<SqliteTransaction> held;
    for (int i = 0; i < 10; ++i) held.push_back(co_await m.begin());
    std::vector<int> served;
    // The lambda captures nothing, so the spawned coroutine does not depend on the lambda object.
    // served is a reference into the outer frame, which is why both tasks are joined before that
    // frame ends.
    auto waiter = [](SqliteManager m, std::vector<int>& served, int n) -> tavmir_async::Task<void> {
      auto tx = co_await m.begin();
      served.push_back(n);
      co_await tx.execute(std::string("INSERT INTO b (id) VALUES (?)"), params(std::to_string(n)));
      // This commit can go through while other transactions are held, because those have run no
      // statement and so hold no lock on the file.
      co_await tx.commit();
    };
    auto first = tavmir_async::spawn(waiter(m, served, 1));
    // Gives the first task time to reach begin and queue up before the second is spawned;
    // otherwise their order would be left to chance.
    co_await tavmir_async::sleep(std::chrono::milliseconds(20));
    auto second = tavmir_async::spawn(waiter(m, served, 2));
    co_await tavmir_async::sleep(std::chrono::milliseconds(20));
    EXPECT_TRUE(served.empty());
    // One connection comes free: it goes to the caller that waited longest.
    held.pop_back();
    co_await first.join();
    // Only the front is checked: when the first task ends, its connection is free again and the
    // second may already have been served.
    EXPECT_EQ(served.front(), 1);
    held.clear();
    co_await second.join();
    EXPECT_EQ(served, (std::vector<int>{1, 2}));
  }(manager));
  EXPECT_EQ(query(dir / "x.db", "SELECT count(*) FROM b"), "2\n");
}

TEST(Transactions, AWriterWaitsOutAnotherProcessHoldingTheFile) {
  TempDir dir;
  auto db = dir / "x.db";
  auto manager = open(db, kList);
  // The other process: an exclusive lock for about half a second (its timeout waits out the
  // probe below, which takes the lock for a moment).
  tavmir_test_support::write_file(dir / "script.sql",
                                  ".timeout 5000\nBEGIN EXCLUSIVE;\nINSERT INTO b (id) VALUES ('other');\n.shell sleep 0.5\nCOMMIT;\n");
  // The shell is there for the input redirection. The script's sleep runs inside the open
  // transaction, which is what keeps the lock held.
  tavmir_test_support::Child holder({"sh", "-c", "sqlite3 '" + db.string() + "' < '" + (dir / "script.sql").string() + "'"});
  // Wait until the lock is taken.
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &probe), SQLITE_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool locked = false;
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    // The probe sets no busy timeout, so a held lock is reported at once as SQLITE_BUSY. If the
    // lock is free, the ROLLBACK gives it back straight away; if BEGIN fails, the ROLLBACK is not
    // run.
    int rc = sqlite3_exec(probe, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr);
    locked = rc == SQLITE_BUSY;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Closed before the assertion, which would leave the test and skip the close.
  sqlite3_close(probe);
  ASSERT_TRUE(locked);
  run([](SqliteManager m) -> tavmir_async::Task<void> {
    auto tx = co_await m.begin();
    // Starts while the other process holds the lock and succeeds because the manager's timeout of
    // 5000 ms outlasts the half second.
    co_await tx.execute(std::string("INSERT INTO b (id) VALUES (?)"), params(std::string("ours")));
    co_await tx.commit();
  }(manager));
  EXPECT_EQ(holder.wait().exit_code, 0);
  // The order comes from the ids ("ot" sorts before "ou"), not from who committed first.
  EXPECT_EQ(query(db, "SELECT id FROM b ORDER BY id"), "other\nours\n");
}

TEST(Rows, ColumnsAreReadByStorageClass) {
  TempDir dir;
  auto db = dir / "x.db";
  open(db, {});
  // 4294967297 is 2^32 + 1 and 4294967296 is 2^32, which puts their low 32 bits at 1 and 0.
  // CAST(x'ff' AS TEXT) makes a value of class TEXT whose only byte is not valid UTF-8.
  auto rows = run(all(open(db, {}),
                      "SELECT 'x' AS t, NULL AS n, 1.5 AS r, 4294967297 AS big, -1 AS neg, 0 AS zero, "
                      "4294967296 AS high, CAST(x'ff' AS TEXT) AS bad, x'00' AS blob"));
  ASSERT_EQ(rows.size(), 1u);
  const Row& row = rows[0];
  EXPECT_EQ(row.text("t"), "x");
  // The plain readers turn NULL into an empty or zero value; only the optional ones can tell it
  // from a real "" or 0.
  EXPECT_EQ(row.text("n"), "");
  EXPECT_EQ(row.optional_text("n"), std::nullopt);
  EXPECT_EQ(row.f64("n"), 0.0);
  EXPECT_EQ(row.optional_f64("n"), std::nullopt);
  EXPECT_EQ(row.i32("n"), 0);
  EXPECT_FALSE(row.boolean("n"));
  EXPECT_EQ(row.f64("r"), 1.5);
  EXPECT_EQ(row.i32("big"), 1);  // low 32 bits
  EXPECT_EQ(row.i32("neg"), -1);
  EXPECT_FALSE(row.boolean("zero"));
  EXPECT_FALSE(row.boolean("high"));  // low 32 bits are zero
  EXPECT_TRUE(row.boolean("big"));
  // Returns "read" when nothing is thrown, which matches none of the expected texts. The row was
  // fetched without trouble although it holds unreadable text, so decoding errors appear only when
  // a column is read.
  auto error_of = [&](auto read) {
    try {
      read();
    } catch (const tavmir::Error& e) {
      return std::string(e.text());
    }
    return std::string("read");
  };
  EXPECT_EQ(error_of([&] { (void)row.f64("t"); }),
            "error occurred while decoding column \"t\": mismatched types; f64 is not compatible with SQL type TEXT");
  EXPECT_EQ(error_of([&] { (void)row.i32("r"); }),
            "error occurred while decoding column \"r\": mismatched types; i32 is not compatible with SQL type REAL");
  EXPECT_EQ(error_of([&] { (void)row.text("r"); }),
            "error occurred while decoding column \"r\": mismatched types; text is not compatible with SQL type REAL");
  EXPECT_EQ(error_of([&] { (void)row.text("blob"); }),
            "error occurred while decoding column \"blob\": mismatched types; text is not compatible with SQL type BLOB");
  EXPECT_EQ(error_of([&] { (void)row.text("bad"); }), "error occurred while decoding column \"bad\": invalid utf-8 sequence");
  EXPECT_EQ(error_of([&] { (void)row.text("nope"); }), "no column found for name: nope");
}

TEST(Statements, FailuresComeBackAsErrors) {
  TempDir dir;
  auto manager = open(dir / "x.db", kList);
  // The transaction is never committed, so even a statement that runs is undone when the coroutine
  // ends.
  auto error_of = [&](std::string sql, Params params) {
    try {
      run([](SqliteManager m, std::string sql, Params params) -> tavmir_async::Task<void> {
        auto tx = co_await m.begin();
        co_await tx.execute(std::move(sql), std::move(params));
      }(manager, std::move(sql), std::move(params)));
    } catch (const tavmir::Error& e) {
      return std::string(e.text());
    }
    return std::string("ran");
  };
  EXPECT_EQ(error_of("SELECT * FROM nowhere", {}), "error returned from database: (code: 1) no such table: nowhere");
  // SQLite alone would treat the unbound parameter as NULL; the count is compared so that a
  // forgotten value becomes an error.
  EXPECT_EQ(error_of("INSERT INTO b (id) VALUES (?)", {}),
            "error returned from database: 0 values were bound to a statement of 1 parameters");
  // SQLite compiles just the first statement of a text and leaves the rest to the caller, so a
  // second one would otherwise be dropped silently.
  EXPECT_EQ(error_of("INSERT INTO b (id) VALUES ('a'); DROP TABLE a", {}),
            "error returned from database: a statement text holds more than one statement");
  EXPECT_EQ(error_of("INSERT INTO b (id) VALUES (?)", Params{std::string("z")}), "ran");
  // The one fetch that needs a row.
  try {
    run([](SqliteManager m) -> tavmir_async::Task<void> {
      auto tx = co_await m.begin();
      // Table b is empty here even though the insert of "z" ran, because that insert was rolled
      // back.
      co_await tx.fetch_one(std::string("SELECT id FROM b"));
    }(manager));
    FAIL();
  } catch (const tavmir::Error& e) {
    EXPECT_STREQ(e.what(), "no rows returned by a query that expected to return at least one row");
  }
}

// Batches bind borrowed texts without copies (an empty one is still a text, not NULL), run
// in order on one trip, and a failing row takes the transaction's rows with it; rows read
// where the statement stands give the same values and errors as Row.
TEST(Statements, BatchesAndRowViews) {
  TempDir dir;
  auto manager = open(dir / "x.db", kList);
  const std::string long_text(5000, 'q');
  run([](SqliteManager m, const std::string& text) -> tavmir_async::Task<void> {
    auto tx = co_await m.begin();
    std::vector<Batch> batches;
    Batch inserts{"INSERT INTO a (id, v, w) VALUES (?, ?, ?)", {}};
    inserts.rows.push_back(params(Param::borrow(text), 1, 0.5));
    // An empty string_view has a null data pointer, which SQLite would bind as NULL if it were
    // passed on as it is.
    inserts.rows.push_back(params(Param::borrow(std::string_view()), nullptr, nullptr));
    inserts.rows.push_back(params(std::string("c"), std::int64_t{4294967297}, 2.5));
    batches.push_back(std::move(inserts));
    // Shows the order of the batches: had the update run first it would have found no row "c", and
    // v would have stayed 4294967297 instead of 7.
    batches.push_back(Batch{"UPDATE a SET v = ? WHERE id = ?", {params(7, Param::borrow("c"))}});
    co_await tx.execute_batches(std::move(batches));
    co_await tx.commit();
  }(manager, long_text));
  // The ids sort as "", "c", "qqq...", hence the lengths 0, 1 and 5000. quote() spells out NULL,
  // which the command would otherwise print as nothing.
  EXPECT_EQ(query(dir / "x.db", "SELECT length(id), quote(v), quote(w) FROM a ORDER BY id"),
            "0|NULL|NULL\n1|7|2.5\n5000|1|0.5\n");

  // A failure part-way leaves nothing of the batch once the transaction is dropped.
  auto failed = [&] {
    try {
      run([](SqliteManager m) -> tavmir_async::Task<void> {
        auto tx = co_await m.begin();
        std::vector<Batch> batches;
        // The second row repeats the primary key of the first, so the failure comes after one row
        // has been inserted. The exception also skips the commit below.
        batches.push_back(Batch{"INSERT INTO b (id) VALUES (?)", {params("new"), params("new")}});
        co_await tx.execute_batches(std::move(batches));
        co_await tx.commit();
      }(manager));
    } catch (const tavmir::Error& e) {
      return std::string(e.text());
    }
    return std::string("ran");
  };
  EXPECT_EQ(failed(), "error returned from database: (code: 1555) UNIQUE constraint failed: b.id");
  EXPECT_EQ(query(dir / "x.db", "SELECT count(*) FROM b"), "0\n");

  struct Read {
    std::vector<std::string> lines;
    std::string error;
  };
  // Collects one line per row, together with the error that ended the reading, if there was one.
  // out is passed by reference, which holds because run blocks until the coroutine has ended.
  auto read = [&](std::string sql, std::function<std::string(const RowView&)> line) {
    Read out;
    try {
      run([](SqliteManager m, std::string sql, std::function<std::string(const RowView&)> line,
             Read& out) -> tavmir_async::Task<void> {
        auto tx = co_await m.begin();
        // The view is turned into a string of its own inside the callback, since it shows the row
        // the statement stands on and is of no use after the next step.
        std::function<void(const RowView&)> each = [&out, line](const RowView& row) { out.lines.push_back(line(row)); };
        co_await tx.connection().for_each_row(std::move(sql), Params{}, std::move(each));
      }(manager, std::move(sql), std::move(line), out));
    } catch (const tavmir::Error& e) {
      out.error = std::string(e.text());
    }
    return out;
  };
  auto values = read("SELECT id, v, w FROM a ORDER BY id", [](const RowView& row) {
    return std::to_string(row.text(0).size()) + " " + std::to_string(row.i32(1)) + " " +
           (row.optional_f64(2) ? std::to_string(*row.optional_f64(2)) : "none") + " " +
           (row.optional_text(0) ? "text" : "null");
  });
  EXPECT_EQ(values.error, "");
  // In the first line the empty id has size 0 yet counts as "text", while the NULL v reads as 0
  // and the NULL w as "none".
  EXPECT_EQ(values.lines, (std::vector<std::string>{"0 0 none text", "1 7 2.500000 text", "5000 1 0.500000 text"}));
  // The first two cases fail in decoding. In the third the callback throws by itself, and its
  // error must come out unchanged and end the reading.
  const std::vector<std::pair<std::function<std::string(const RowView&)>, std::string>> errors = {
      {[](const RowView& row) { return std::to_string(row.f64(0)); },
       "error occurred while decoding column \"id\": mismatched types; f64 is not compatible with SQL type TEXT"},
      {[](const RowView& row) { return std::string(row.text(2)); },
       "error occurred while decoding column \"w\": mismatched types; text is not compatible with SQL type REAL"},
      {[](const RowView&) -> std::string { throw tavmir::Error("stop at the first row"); },
       "stop at the first row"},
  };
  for (const auto& [line, error] : errors) {
    // The filter leaves out the row whose w is NULL: reading that as text gives "" without an
    // error, so a line would be added before the mismatch was met.
    const auto out = read("SELECT id, v, w FROM a WHERE w IS NOT NULL ORDER BY id", line);
    EXPECT_EQ(out.error, error);
    EXPECT_TRUE(out.lines.empty());
  }
  EXPECT_EQ(read("SELECT CAST(x'ff' AS TEXT) AS bad", [](const RowView& row) { return std::string(row.text(0)); }).error,
            "error occurred while decoding column \"bad\": invalid utf-8 sequence");
}

// A statement's parameters may borrow its caller's bytes: a wait for it that is cancelled
// while it runs lasts until the statement has ended, and only then do the caller's bytes go.
TEST(Statements, ACancelledWaitLastsUntilItsStatementHasEnded) {
  TempDir dir;
  auto db = dir / "x.db";
  auto manager = open(db, kList);
  // The statement waits for this lock (the manager's busy timeout) until the test lets go.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  // Takes the write lock but still lets others begin and read, so the transaction below can start
  // and only its INSERT has to wait.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // One thread for the tasks: the aborted task has taken its cancel before the test goes on.
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on([](SqliteManager m, sqlite3* holder) -> tavmir_async::Task<void> {
    auto tx = co_await m.begin();
    auto [started_tx, started] = tavmir_async::oneshot::channel<bool>();
    // tx is a reference to the outer coroutine's transaction, which lets it outlive the aborted
    // task and be used again at the end.
    auto insert = [](SqliteTransaction& tx, tavmir_async::oneshot::Sender<bool> started) -> tavmir_async::Task<void> {
      const std::string bytes(4096, 'b');  // on the heap, freed as the task unwinds
      // Sent before the insert, but with one thread the receiver cannot go on until this task
      // suspends, by which time it is inside execute.
      started.send(true);
      co_await tx.execute(std::string("INSERT INTO b (id) VALUES (?)"), params(Param::borrow(bytes)));
    };
    auto task = tavmir_async::spawn(insert(tx, std::move(started_tx)));
    co_await started.recv();
    task.abort();
    auto ex = co_await tavmir_async::asio::this_coro::executor;
    // Each post gives the other tasks a turn. A wait that ended on its cancel would finish within
    // these hundred turns, while the lock keeps the statement itself from ending.
    for (int i = 0; i < 100 && !task.is_finished(); ++i) {
      co_await tavmir_async::asio::post(ex, tavmir_async::asio::use_awaitable);
    }
    EXPECT_FALSE(task.is_finished()) << "the wait ended while its statement still ran";
    // Must come before the join, which would otherwise sit out the busy timeout and find the
    // insert failed.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    bool cancelled = false;
    try {
      co_await task.join();
    } catch (const tavmir_async::JoinError& e) {
      // The task still reports a cancel although its statement succeeded: the abort was put off,
      // not lost.
      cancelled = e.is_cancelled();
    }
    EXPECT_TRUE(cancelled);
    // The statement ran to its end with the caller's bytes.
    auto row = co_await tx.fetch_one(std::string("SELECT id FROM b"));
    EXPECT_EQ(row.text("id"), std::string(4096, 'b'));
  }(manager, holder));
  sqlite3_close(holder);
}

}  // namespace manager_test
