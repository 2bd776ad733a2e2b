// Start-up of every store of this group on a fresh database directory, checked from outside
// with the sqlite3 command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/db/db.h"
#include "internal/db/event/event.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/restore_queue/restore_queue.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/stats.h"
#include "tests/support/require.h"

namespace korvid::db {
namespace {

// Output of the sqlite3 command for `sql` on `file`.
std::string Sqlite3(const std::string& file, const std::string& sql) {
  // The path sits in single quotes and the SQL in double quotes, so `file` must hold no single
  // quote and `sql` nothing the shell expands inside double quotes, such as a dollar sign. Error
  // output is merged in, so a failed query shows up as unexpected text in a comparison.
  const std::string cmd = "sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

struct StoreFile {
  const char* name;
  int version;
};
// Seven files come from six stores, since the metadata store owns both attachments.db and
// messages.db. Raising a store's schema version means raising it here too: smtp_queue.db is listed
// with 6, the target_version in smtp_queue.cpp.
constexpr StoreFile kFiles[] = {
    {"stats.db", 3},       {"fts_doc_queue.db", 2}, {"smtp_queue.db", 6}, {"restore.db", 1},
    {"attachments.db", 3}, {"messages.db", 2},      {"events.db", 4},
};

// The error of an Open* result, empty when it succeeded.
template <typename R>
std::string ErrorOf(const R& opened) {
  // Returns a string of its own because the results passed in by the callers are temporaries.
  return opened ? std::string() : opened.error().message();
}

// Opens every store of the group in `dir`; the first failure is returned.
Status OpenAll(const std::string& dir) {
  // The braced list is evaluated in full before the loop body runs, so the later stores are opened
  // even if an earlier one failed. The error reported is the first in list order.
  for (const std::string& e :
       {ErrorOf(OpenStatsStore(dir + "/stats.db")),
        ErrorOf(OpenFTSDocQueueStore(dir + "/fts_doc_queue.db")),
        ErrorOf(OpenSMTPQueueStore(dir + "/smtp_queue.db")),
        ErrorOf(OpenRestoreQueueStore(dir + "/restore.db")),
        ErrorOf(OpenMetadataStore(dir + "/attachments.db", dir + "/messages.db")),
        ErrorOf(OpenEventStore(dir + "/events.db"))}) {
    if (!e.empty()) return Fail(e);
  }
  return Ok();
}

TEST(StoresInitTest, FreshDirectoryYieldsEveryFileAtItsVersion) {
  KORVID_REQUIRE(std::system("sqlite3 -version > /dev/null 2>&1") == 0, "the sqlite3 command",
                 "scripts/install-deps installs it (scripts/deps/stores.apt)");
  char tmpl[] = "/tmp/stores_init_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  // A directory that does not exist: every store names itself in its error.
  const std::string missing = dir + "/missing";
  // SQLite creates a missing file but not a missing directory, so the open fails. The stats store
  // is expected to pass on the general database error, while the five below put their own prefix
  // first.
  EXPECT_TRUE(ErrorOf(OpenStatsStore(missing + "/s.db"))
                  .starts_with("failed in initializing sqlite database: failed in opening SQLite "
                               "database: "));
  EXPECT_TRUE(ErrorOf(OpenFTSDocQueueStore(missing + "/f.db"))
                  .starts_with("failed in initializing fts doc queue db: "));
  EXPECT_TRUE(ErrorOf(OpenSMTPQueueStore(missing + "/q.db"))
                  .starts_with("failed in initializing smtp queue database: "));
  EXPECT_TRUE(ErrorOf(OpenRestoreQueueStore(missing + "/r.db"))
                  .starts_with("failed in initializing restore queue database: "));
  EXPECT_TRUE(ErrorOf(OpenMetadataStore(missing + "/a.db", missing + "/m.db"))
                  .starts_with("failed in initializing attachments database: "));
  EXPECT_TRUE(ErrorOf(OpenEventStore(missing + "/e.db"))
                  .starts_with("failed in initializing event database: "));

  ASSERT_TRUE(OpenAll(dir));
  ASSERT_TRUE(OpenAll(dir));  // opening again finds the files as they are

  std::map<std::string, std::string> before;
  for (const StoreFile& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string path = dir + "/" + f.name;
    // The query lists every row of `system`, so the comparison also proves that the version is the
    // sole entry. For stats.db the expected text is "sql_schema_version=3" and a newline.
    EXPECT_EQ(Sqlite3(path, "SELECT k || '=' || v FROM system"),
              "sql_schema_version=" + std::to_string(f.version) + "\n");
    EXPECT_EQ(Sqlite3(path, "PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(Sqlite3(path, "PRAGMA auto_vacuum"), "1\n");  // FULL
    // Kept per file name to be compared with the schema text after the second start.
    before[f.name] = Sqlite3(path, ".schema");
  }

  // A second start on the same files changes nothing.
  EXPECT_TRUE(CloseSqliteDBs().empty());
  // This round opens the database and builds the store in two separate steps, instead of through
  // the Open* functions used above.
  auto reopen = [&](const char* name) { return InitSQLiteDB(dir + "/" + name).value(); };
  ASSERT_TRUE(NewStatsStore(reopen("stats.db")));
  ASSERT_TRUE(NewFTSDocQueueStore(reopen("fts_doc_queue.db")));
  ASSERT_TRUE(NewSMTPQueueStore(reopen("smtp_queue.db")));
  ASSERT_TRUE(NewRestoreQueueStore(reopen("restore.db")));
  ASSERT_TRUE(NewMetadataStore(reopen("attachments.db"), reopen("messages.db")));
  ASSERT_TRUE(NewEventStore(reopen("events.db")));
  EXPECT_TRUE(CloseSqliteDBs().empty());
  for (const StoreFile& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string path = dir + "/" + f.name;
    // A count of 2 would mean that the second start had inserted another row rather than finding
    // the first.
    EXPECT_EQ(Sqlite3(path, "SELECT COUNT(*) FROM system"), "1\n");
    EXPECT_EQ(Sqlite3(path, ".schema"), before[f.name]);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid::db
