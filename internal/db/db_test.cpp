/*
 * Runs the SQLite framework against real files in a temporary directory, because write-ahead
 * logging, file sizes and reopening cannot be checked on an in-memory database. The schema tests
 * start from a new file, a version 1 file or a bare system table, pass it through SetUpSchema with
 * working, failing or incomplete scripts, then read back the recorded version and the rows. The
 * others cover the size of the log, the registry and the error texts.
 */
#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace korvid::db {
namespace {

// Describes `items` as it stands at version 3. On a file made by MakeV1 the table already exists,
// so this leaves it alone and columns b and c can come only from the scripts. The system table is
// likewise already there when this runs, created by the framework or by the test.
constexpr std::string_view kBase =
    "CREATE TABLE IF NOT EXISTS system (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " k TEXT NOT NULL DEFAULT '', v TEXT NOT NULL DEFAULT '') STRICT;"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_system_k ON system(k);"
    "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, a TEXT NOT NULL DEFAULT '',"
    " b INTEGER NOT NULL DEFAULT 0, c TEXT NOT NULL DEFAULT '') STRICT;";

// Version 1 had only `a`; 2 adds `b`; 3 adds `c`.
constexpr SqlScript kGood[] = {
    {"2.sql", "ALTER TABLE items ADD COLUMN b INTEGER NOT NULL DEFAULT 0;"},
    {"3.sql", "ALTER TABLE items ADD COLUMN c TEXT NOT NULL DEFAULT '';"},
};
// Script 3 changes something and then fails: its change must not survive.
constexpr SqlScript kBad3[] = {
    {"2.sql", "ALTER TABLE items ADD COLUMN b INTEGER NOT NULL DEFAULT 0;"},
    {"3.sql", "UPDATE items SET b = 99; ALTER TABLE no_such_table ADD COLUMN c TEXT;"},
};

// Gives each test its own directory, so file names may repeat between tests. The registry is
// process-wide and outlives the fixture, so TearDown has to empty it.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array,
    // and dir_ is set only after the call.
    char tmpl[] = "/tmp/db_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Close first: the registry still holds open connections to files in the directory that is
    // removed next.
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }
  // Goes through the registry, so a second call with the same name returns the same object. A
  // failure is recorded without ending the test, and the caller gets nullptr.
  std::shared_ptr<Database> Open(const std::string& name) {
    auto d = InitSQLiteDB(dir_ + "/" + name);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : nullptr;
  }
  // A file at version 1 of the toy layout, with one row.
  std::shared_ptr<Database> MakeV1(const std::string& name) {
    auto d = Open(name);
    auto conn = d->Acquire();
    // The presence of this table is what makes UpgradeSQLSchema treat the file as an old one;
    // without it the file would be stamped with the target version and no script would run.
    EXPECT_TRUE(conn.Exec(kSystemTableSQL));
    EXPECT_TRUE(
        conn.Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, a TEXT NOT NULL) STRICT;"
                  "INSERT INTO items (a) VALUES ('x');"
                  "INSERT INTO system (k, v) VALUES ('sql_schema_version', '1');"));
    return d;
  }
  // Returns the first column of the first row, so the query must yield a row, as count(*) does
  // even on an empty table. It acquires the connection itself; the tests call it while holding
  // none.
  std::int64_t Count(Database& d, std::string_view sql) {
    auto conn = d.Acquire();
    auto s = conn.Prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->Step());
    return s->ColumnInt64(0);
  }
  std::string dir_;
};

TEST_F(DbTest, FreshFileIsBornAtTargetVersionWithPragmas) {
  auto d = Open("fresh.db");
  // Scripts are not run for a new file: a broken script proves it.
  StoreSchema schema{.name = "toy", .target_version = 3, .updates = kBad3, .base = kBase};
  ASSERT_TRUE(SetUpSchema(schema, *d));
  EXPECT_EQ(ReadSQLSchemaVersion(*d).value(), 3);
  // The upgrade step has already written the version row, so the insert at the end of SetUpSchema
  // must not add a second one.
  EXPECT_EQ(Count(*d, "SELECT count(*) FROM system"), 1);
  auto conn = d->Acquire();
  EXPECT_EQ(conn.PragmaText("journal_mode").value(), "wal");
  EXPECT_EQ(conn.PragmaInt("auto_vacuum").value(), 1);  // FULL
  EXPECT_EQ(conn.PragmaInt("synchronous").value(), 2);  // FULL
  EXPECT_EQ(conn.PragmaInt("busy_timeout").value(), 10000);
  EXPECT_EQ(conn.PragmaInt("cache_size").value(), -8192);  // KiB
  EXPECT_EQ(conn.PragmaInt("journal_size_limit").value(), 16 << 20);
}

// A large transaction does not leave the write-ahead log at its size.
TEST_F(DbTest, WriteAheadLogShrinksAfterALargeTransaction) {
  auto d = Open("large.db");
  auto conn = d->Acquire();
  ASSERT_TRUE(conn.Exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, b BLOB)"));
  // One 64 MiB row in a single transaction pushes the log well past the 16 MiB limit.
  ASSERT_TRUE(conn.Exec("INSERT INTO blobs (b) VALUES (zeroblob(64 * 1024 * 1024))"));
  ASSERT_TRUE(conn.Exec("DELETE FROM blobs"));
  // A passive checkpoint does not wait for readers. With no other connection open it can copy the
  // whole log into the database, which lets the next write start the log from its beginning; the
  // size limit is applied then, not by the checkpoint itself.
  ASSERT_TRUE(conn.Exec("PRAGMA wal_checkpoint(PASSIVE)"));
  ASSERT_TRUE(conn.Exec("INSERT INTO blobs (b) VALUES (x'00')"));  // restarts the log
  EXPECT_LE(std::filesystem::file_size(dir_ + "/large.db-wal"), 16u << 20);
}

TEST_F(DbTest, OldFileRunsScriptsInOrderAndTwiceChangesNothing) {
  auto d = MakeV1("old.db");
  StoreSchema schema{.name = "toy", .target_version = 3, .updates = kGood, .base = kBase};
  ASSERT_TRUE(SetUpSchema(schema, *d));
  EXPECT_EQ(ReadSQLSchemaVersion(*d).value(), 3);
  // The row from version 1 survives, and both new columns carry the defaults given in their ALTER
  // TABLE statements.
  EXPECT_EQ(Count(*d, "SELECT count(*) FROM items WHERE a = 'x' AND b = 0 AND c = ''"), 1);
  // Second start: no script runs (running script 2 again would fail on the duplicate column).
  ASSERT_TRUE(SetUpSchema(schema, *d));
  EXPECT_EQ(ReadSQLSchemaVersion(*d).value(), 3);
  EXPECT_EQ(Count(*d, "SELECT count(*) FROM system"), 1);
}

TEST_F(DbTest, FailingScriptLeavesLastGoodVersionAndNoPartialChange) {
  auto d = MakeV1("bad.db");
  StoreSchema schema{.name = "toy", .target_version = 3, .updates = kBad3, .base = kBase};
  auto st = SetUpSchema(schema, *d);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("to version 3"), std::string::npos) << st.error().message();
  // Script 2 was committed with its own version bump before script 3 began, so only script 3 is
  // undone.
  EXPECT_EQ(ReadSQLSchemaVersion(*d).value(), 2);
  // The query can name b only because script 2 stayed applied. The update to 99 had matched the
  // single row before the second statement failed, so a count of 0 shows the rollback.
  EXPECT_EQ(Count(*d, "SELECT count(*) FROM items WHERE b = 99"), 0);
  // With the script fixed, the next start goes on from version 2.
  StoreSchema fixed{.name = "toy", .target_version = 3, .updates = kGood, .base = kBase};
  // Script 2 would fail on the duplicate column if it ran again, so success also shows that the
  // upgrade resumed at script 3.
  ASSERT_TRUE(SetUpSchema(fixed, *d));
  EXPECT_EQ(ReadSQLSchemaVersion(*d).value(), 3);
}

TEST_F(DbTest, MissingScriptStopsTheUpgrade) {
  auto d = MakeV1("missing.db");
  // A span of length 1 offers 2.sql alone while the target stays 3.
  StoreSchema schema{.name = "toy",
                     .target_version = 3,
                     .updates = std::span<const SqlScript>(kGood, 1),
                     .base = kBase};
  auto st = SetUpSchema(schema, *d);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("3.sql"), std::string::npos);
  // Scripts are looked up one at a time as the loop reaches them, so version 2 is already
  // committed when 3.sql is found to be absent.
  EXPECT_EQ(ReadSQLSchemaVersion(*d).value(), 2);
}

TEST_F(DbTest, SystemTableWithoutVersionRowGetsTargetWithoutScripts) {
  auto d = Open("norow.db");
  ASSERT_TRUE(d->Acquire().Exec(kSystemTableSQL));
  StoreSchema schema{.name = "toy", .target_version = 3, .updates = kBad3, .base = kBase};
  // UpgradeSQLSchema returns early when there is no version row, the base schema creates items,
  // and the final insert records version 3. Running kBad3 would have failed here.
  ASSERT_TRUE(SetUpSchema(schema, *d));
  EXPECT_EQ(ReadSQLSchemaVersion(*d).value(), 3);
}

TEST_F(DbTest, RegistryReturnsSameDatabaseUntilClosed) {
  auto a = Open("same.db");
  auto b = Open("same.db");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(CloseSqliteDBs().empty());
  // Closing acts on the shared object, so a pointer kept from before still exists but its
  // statements now fail.
  EXPECT_FALSE(a->Acquire().Exec("SELECT 1"));
  auto c = Open("same.db");
  // The old object is still held by a and b, so its address cannot be reused and the comparison is
  // meaningful.
  EXPECT_NE(a.get(), c.get());
  EXPECT_TRUE(c->Acquire().Exec("SELECT 1"));
}

TEST_F(DbTest, OpenFailureNamesThePath) {
  // SQLite creates a missing file but not missing parent directories, so this open fails.
  auto d = InitSQLiteDB(dir_ + "/no/such/dir.db");
  ASSERT_FALSE(d);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test that leaves SQLite's own wording open.
  EXPECT_EQ(d.error().message().rfind("failed in opening SQLite database: " + dir_, 0), 0u)
      << d.error().message();
}

TEST_F(DbTest, SQLInternalErrorHidesTheCause) {
  auto r = SQLInternalError("Failed in x: {}, {}", "a", Error("sqlite: boom"));
  // The formatted text goes to the log; the returned error is built from the constant alone.
  EXPECT_TRUE(r.error().Is(kInternalServerError));
}

}  // namespace
}  // namespace korvid::db
