/*
 * Runs the SQLite layer against a real database file: binding and reading values, error mapping,
 * rollback, statement caching, long IN lists, blob streaming and a closed database. Each fixture
 * test gets a new temporary directory with an empty table `t` and a `counter` row holding 0, then
 * takes its own lease with Acquire(). The mutex behind a lease is not recursive, so a thread must
 * give up its lease before it acquires again, closes the database or joins threads that need one.
 * Statements, transactions and blobs are declared after the lease, so they are destroyed before
 * it.
 */
#include "corekit/sqlutils/sqlutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace korvid::sqlutils {
namespace {

class SqlutilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array rather
    // than a pointer to a literal.
    char tmpl[] = "/tmp/sqlutils_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = Database::Open(dir_ + "/t.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // This lease ends when SetUp returns; if it were kept in a member, the first Acquire() in a
    // test body would block forever.
    auto conn = db_->Acquire();
    ASSERT_TRUE(
        conn.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER,"
                  " x REAL, b BLOB) STRICT;"
                  "CREATE TABLE counter (v INTEGER NOT NULL) STRICT;"
                  "INSERT INTO counter VALUES (0);"));
  }
  void TearDown() override {
    // The database object goes first, so its file is no longer in use when the directory is
    // deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(SqlutilsTest, BindsAndReadsEveryType) {
  auto conn = db_->Acquire();
  auto ins = conn.Prepare("INSERT INTO t (name, n, x, b) VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(ins);
  // The explicit length 3 keeps the zero byte and the "b" after it; built from the literal alone,
  // the string would end at "a".
  const std::string blob("a\0b", 3);
  ASSERT_TRUE(
      ins->BindAll(std::string("it's; DROP TABLE t"), std::int64_t{1} << 40, 2.5, Blob{blob}));
  ASSERT_TRUE(ins->Exec());
  EXPECT_EQ(conn.Changes(), 1);
  // Read before the second insert, which moves the last rowid on; that second row is later looked
  // up as id + 1.
  const auto id = conn.LastInsertRowId();

  // Empty text stays empty text, nullopt becomes NULL, bool is 0/1.
  ASSERT_TRUE(ins->Reset());
  // Reset() keeps bindings, so all four parameters are bound again. A default string_view has a
  // null data pointer, yet it must be stored as text; typeof(name) below tells empty text from
  // NULL.
  ASSERT_TRUE(ins->BindAll(std::string_view(), true, std::optional<double>(), Null{}));
  ASSERT_TRUE(ins->Exec());

  auto sel = conn.Prepare("SELECT name, n, x, b, typeof(name), typeof(x) FROM t WHERE id = :id");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->Bind(":id", id));
  auto row = sel->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->ColumnText(0), "it's; DROP TABLE t");
  EXPECT_EQ(sel->ColumnInt64(1), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(sel->ColumnDouble(2), 2.5);
  EXPECT_EQ(sel->ColumnBlob(3), blob);
  // `id` is the primary key, so one row matches and the second step succeeds with false, meaning
  // done rather than failed.
  row = sel->Step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  // SQLite refuses to bind to a statement that has been stepped and not reset, so Reset() has to
  // come before the new :id.
  ASSERT_TRUE(sel->Reset());
  ASSERT_TRUE(sel->Bind(":id", id + 1));
  row = sel->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->ColumnText(0), "");
  EXPECT_EQ(sel->ColumnText(4), "text");
  EXPECT_EQ(sel->ColumnInt64(1), 1);
  EXPECT_TRUE(sel->ColumnIsNull(2));

  EXPECT_FALSE(sel->Bind(":nope", std::int64_t{1}));
  EXPECT_FALSE(sel->Bind(7, std::int64_t{1}));
}

TEST_F(SqlutilsTest, UniquenessViolationsAreAlreadyExists) {
  auto conn = db_->Acquire();
  // Row (1, 'a') lets each insert below break one constraint only: (2, 'a') repeats the name, (1,
  // 'b') repeats the key.
  ASSERT_TRUE(conn.Exec("INSERT INTO t (id, name) VALUES (1, 'a')"));
  // 2067: unique index; 1555: primary key.
  auto dup_name = conn.Exec("INSERT INTO t (id, name) VALUES (2, 'a')");
  ASSERT_FALSE(dup_name);
  EXPECT_TRUE(IsAlreadyExists(dup_name.error())) << dup_name.error().message();
  auto dup_pk = conn.Exec("INSERT INTO t (id, name) VALUES (1, 'b')");
  ASSERT_FALSE(dup_pk);
  EXPECT_TRUE(IsAlreadyExists(dup_pk.error())) << dup_pk.error().message();
  // Other constraint failures keep their text and code.
  ASSERT_TRUE(conn.Exec("CREATE TABLE nn (v TEXT NOT NULL)"));
  // NOT NULL is extended code 1299. It shares the primary code 19 with 2067 and 1555 (each is 19
  // in the low byte), so only the extended code tells them apart.
  auto not_null = conn.Exec("INSERT INTO nn VALUES (NULL)");
  ASSERT_FALSE(not_null);
  EXPECT_FALSE(IsAlreadyExists(not_null.error()));
  EXPECT_NE(not_null.error().message().find("NOT NULL"), std::string::npos);
  auto syntax = conn.Prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find("syntax error"), std::string::npos);
}

TEST_F(SqlutilsTest, TransactionRollsBackUnlessCommitted) {
  auto conn = db_->Acquire();
  {
    // Leaving this block without Commit() rolls back. It must also end before the next Begin,
    // because SQLite does not nest BEGIN.
    auto tx = Transaction::Begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.Exec("INSERT INTO t (name) VALUES ('gone')"));
  }
  {
    auto tx = Transaction::Begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.Exec("INSERT INTO t (name) VALUES ('kept')"));
    // A failing statement inside leaves the transaction usable and still revertible.
    EXPECT_FALSE(conn.Exec("INSERT INTO t (name) VALUES ('kept')"));
    // SQLite's default conflict handling undoes only the failed statement, so the first 'kept' is
    // still pending and is committed here.
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());
  }
  // The aggregate joins all names into one string, so a surviving 'gone' would show up in the
  // comparison.
  auto sel = conn.Prepare("SELECT group_concat(name) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->Step());
  EXPECT_EQ(sel->ColumnText(0), "kept");
}

TEST_F(SqlutilsTest, CachedStatementsComeBackClean) {
  auto conn = db_->Acquire();
  for (int i = 0; i < 3; ++i) {
    // `ins` is destroyed at the end of each round and returns to the cache, so the next round can
    // pick up the same compiled statement.
    auto ins = conn.PrepareCached("INSERT INTO t (name, n) VALUES (?, ?)");
    ASSERT_TRUE(ins);
    // The second parameter is left unbound from the second round on: it must be NULL again,
    // not the previous round's value.
    if (i == 0) {
      ASSERT_TRUE(ins->BindAll(std::to_string(i), 42));
    } else {
      ASSERT_TRUE(ins->BindAll(std::to_string(i)));
    }
    ASSERT_TRUE(ins->Exec());
  }
  // Two live copies of one cached SQL text at the same time.
  auto a = conn.PrepareCached("SELECT count(*) FROM t WHERE n IS NULL");
  // `a` is still in use, so `b` must work independently of it under the same SQL text. Both count
  // 2: round 0 stored 42, rounds 1 and 2 stored NULL.
  auto b = conn.PrepareCached("SELECT count(*) FROM t WHERE n IS NULL");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Step() && b->Step());
  EXPECT_EQ(a->ColumnInt64(0), 2);
  EXPECT_EQ(b->ColumnInt64(0), 2);
}

TEST_F(SqlutilsTest, ShortcutsReportRowsCountsAndErrors) {
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn.Do("INSERT INTO t (name, n) VALUES (?, ?)", "a", 1));
  ASSERT_TRUE(conn.Do("INSERT INTO t (name, n) VALUES (?, ?)", "b", 2));
  auto dup = conn.Do("INSERT INTO t (name) VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsAlreadyExists(dup.error()));

  EXPECT_EQ(conn.QueryInt("SELECT n FROM t WHERE name = ?", "b"), 2);
  EXPECT_EQ(conn.QueryInt("SELECT n FROM t WHERE name = ?", "none"), 0);  // no row
  // An unknown column fails when the statement is compiled, so it is an error and not the 0 that
  // stands for no row.
  EXPECT_FALSE(conn.QueryInt("SELECT nope FROM t"));

  std::vector<std::string> names;
  // The lambda returns bool, which selects the stopping branch of ForEachRow; stopping early still
  // counts as success.
  ASSERT_TRUE(conn.Query("SELECT name FROM t ORDER BY name", [&](const Statement& s) {
    names.push_back(s.ColumnText(0));
    return false;  // stops after the first row
  }));
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

// Lists longer than one piece: every value is bound once and the rows of all pieces arrive.
TEST_F(SqlutilsTest, InListsAreCutIntoPieces) {
  EXPECT_EQ(Placeholders(0), "");
  EXPECT_EQ(Placeholders(3), "?, ?, ?");
  auto conn = db_->Acquire();
  std::vector<std::string> names;
  std::vector<std::int64_t> ids;
  // 2 * 500 + 1 gives 1001 rows, n0 to n1000. With "missing" added, 1002 names are asked for in
  // pieces of 500, 500 and 2.
  for (std::size_t i = 0; i < 2 * kMaxInList + 1; ++i) {
    names.push_back("n" + std::to_string(i));
    ASSERT_TRUE(
        conn.Do("INSERT INTO t (name, n) VALUES (?, ?)", names.back(), static_cast<int>(i)));
    ids.push_back(conn.LastInsertRowId());
  }
  std::vector<std::string> asked = names;
  asked.push_back("missing");
  std::int64_t found = 0;
  ASSERT_TRUE(conn.QueryInList("SELECT n FROM t WHERE name IN (",
                               std::span<const std::string>(asked),
                               [&](const Statement&) { ++found; }));
  EXPECT_EQ(found, static_cast<std::int64_t>(names.size()));

  // All but the first row go, across the three pieces.
  ASSERT_TRUE(
      conn.RunInList("DELETE FROM t WHERE id IN (", std::span<const std::int64_t>(ids).subspan(1)));
  // Skipping the first id leaves 1000, deleted as two statements of 500, so only the row of n0
  // remains.
  EXPECT_EQ(conn.QueryInt("SELECT count(*) FROM t"), 1);
  EXPECT_FALSE(
      conn.RunInList("DELETE FROM nope WHERE id IN (", std::span<const std::int64_t>(ids)));
}

// Each round reads the counter and writes it back plus one. If two threads could interleave
// between the read and the commit, an update would be lost and the total would fall short of 8 *
// 50 = 400.
TEST_F(SqlutilsTest, LeasesSerialiseTransactionsAcrossThreads) {
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto conn = db_->Acquire();
        // Declared after `conn`, so on every way out of the round, `continue` included, an
        // uncommitted transaction is rolled back while the lease is still held.
        auto tx = Transaction::Begin(conn);
        auto sel = conn.PrepareCached("SELECT v FROM counter");
        if (!tx || !sel || !sel->Step()) {
          ++failures;
          continue;
        }
        std::int64_t v = sel->ColumnInt64(0);
        auto upd = conn.PrepareCached("UPDATE counter SET v = ?");
        if (!upd || !upd->BindAll(v + 1) || !upd->Exec() || !tx->Commit()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Taken only after the joins: a lease held by this thread while it waited would block the
  // workers forever.
  auto conn = db_->Acquire();
  auto sel = conn.Prepare("SELECT v FROM counter");
  ASSERT_TRUE(sel && sel->Step());
  EXPECT_EQ(sel->ColumnInt64(0), kThreads * kRounds);
}

// A zeroblob filled piece by piece reads back whole; ranges outside the blob, a missing row
// and a row changed under an open handle are errors, not silent truncation.
TEST_F(SqlutilsTest, BlobStreamWritesAndReadsInPlace) {
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn.Do("INSERT INTO t (name, b) VALUES ('big', zeroblob(?))", 10));
  const auto id = conn.LastInsertRowId();
  {
    auto w = BlobStream::Open(conn, "t", "b", id, BlobStream::kWrite);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->size(), 10u);
    ASSERT_TRUE(w->Write(0, "0123"));
    ASSERT_TRUE(w->Write(4, "456789"));
    // Offset 8 plus 3 bytes ends at 11, past the fixed size of 10.
    EXPECT_FALSE(w->Write(8, "xyz"));  // would grow the blob
  }
  auto r = BlobStream::Open(conn, "t", "b", id, BlobStream::kRead);
  ASSERT_TRUE(r);
  std::string out(6, '\0');
  // Six bytes from offset 2 end at 8 and fit; the same read from offset 5 would end at 11 and is
  // refused.
  ASSERT_TRUE(r->Read(2, out));
  EXPECT_EQ(out, "234567");
  EXPECT_FALSE(r->Read(5, out));
  EXPECT_FALSE(r->Write(0, "no"));  // opened for reading

  ASSERT_TRUE(conn.Do("UPDATE t SET b = X'00' WHERE id = ?", id));
  // One byte at offset 0 fits both the old value and the new one-byte value, so the failure comes
  // from the expired handle and not from the range.
  auto expired = r->Read(0, std::span<char>(out.data(), 1));
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().message().find("code 4"), std::string::npos)
      << expired.error().message();

  EXPECT_FALSE(BlobStream::Open(conn, "t", "b", id + 100, BlobStream::kRead));
}

TEST_F(SqlutilsTest, ClosedDatabaseFailsCleanly) {
  // No lease may be held here, since Close() waits for the holder. The second call must also
  // succeed.
  ASSERT_TRUE(db_->Close());
  ASSERT_TRUE(db_->Close());
  auto conn = db_->Acquire();
  auto st = conn.Exec("SELECT 1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sqlite: database is closed");
  EXPECT_FALSE(conn.Prepare("SELECT 1"));
}

// SQLITE_OPEN_CREATE creates a missing file but not its missing parent directories.
TEST(SqlutilsOpen, MissingDirectoryIsAnError) {
  auto db = Database::Open("/nonexistent-dir/x/y.db");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("unable to open"), std::string::npos) << db.error().message();
}

}  // namespace
}  // namespace korvid::sqlutils
