// Start-up of every store of this group on a fresh database directory, checked from outside
// with the sqlite3 command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/db/db.h"
#include "internal/db/event/event.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/restore_queue/restore_queue.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/stats.h"

namespace korvid::db {
namespace {

// Output of the sqlite3 command for `sql` on `file`.
std::string Sqlite3(const std::string& file, const std::string& sql) {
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
constexpr StoreFile kFiles[] = {
    {"stats.db", 3},       {"fts_doc_queue.db", 1}, {"smtp_queue.db", 5}, {"restore.db", 1},
    {"attachments.db", 2}, {"messages.db", 2},      {"events.db", 4},
};

Status InitAll(const std::string& dir) {
  for (Status s : {InitStatsDB(dir + "/stats.db"), InitFTSDocQueueDB(dir + "/fts_doc_queue.db"),
                   InitSMTPQueue(dir + "/smtp_queue.db"), InitRestoreQueue(dir + "/restore.db"),
                   InitMetadataDB(dir + "/attachments.db", dir + "/messages.db"),
                   InitEventDB(dir + "/events.db")}) {
    if (!s) return s;
  }
  return Ok();
}

TEST(StoresInitTest, FreshDirectoryYieldsEveryFileAtItsVersion) {
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 command";
  char tmpl[] = "/tmp/stores_init_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  // A directory that does not exist: every store names itself in its error.
  const std::string missing = dir + "/missing";
  EXPECT_TRUE(
      InitStatsDB(missing + "/s.db")
          .error()
          .message()
          .starts_with(
              "failed in initializing sqlite database: failed in opening SQLite database: "));
  EXPECT_TRUE(InitFTSDocQueueDB(missing + "/f.db")
                  .error()
                  .message()
                  .starts_with("failed in initializing fts doc queue db: "));
  EXPECT_TRUE(InitSMTPQueue(missing + "/q.db")
                  .error()
                  .message()
                  .starts_with("failed in initializing smtp queue database: "));
  EXPECT_TRUE(InitRestoreQueue(missing + "/r.db")
                  .error()
                  .message()
                  .starts_with("failed in initializing restore queue database: "));
  EXPECT_TRUE(InitMetadataDB(missing + "/a.db", missing + "/m.db")
                  .error()
                  .message()
                  .starts_with("failed in initializing attachments database: "));
  EXPECT_TRUE(InitEventDB(missing + "/e.db")
                  .error()
                  .message()
                  .starts_with("failed in initializing event database: "));
  EXPECT_EQ(EventDB(), nullptr);

  ASSERT_TRUE(InitAll(dir));
  EventBackend* events = EventDB();
  ASSERT_NE(events, nullptr);
  ASSERT_NE(StatsDB(), nullptr);
  ASSERT_NE(FTSDocQueueDB(), nullptr);
  ASSERT_NE(SMTPQueue(), nullptr);
  ASSERT_NE(RestoreQueue(), nullptr);
  ASSERT_NE(MetadataDB(), nullptr);
  ASSERT_TRUE(InitAll(dir));  // a second call keeps the same objects
  EXPECT_EQ(EventDB(), events);

  std::map<std::string, std::string> before;
  for (const StoreFile& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string path = dir + "/" + f.name;
    EXPECT_EQ(Sqlite3(path, "SELECT k || '=' || v FROM system"),
              "sql_schema_version=" + std::to_string(f.version) + "\n");
    EXPECT_EQ(Sqlite3(path, "PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(Sqlite3(path, "PRAGMA auto_vacuum"), "1\n");  // FULL
    before[f.name] = Sqlite3(path, ".schema");
  }

  // A second start on the same files changes nothing.
  EXPECT_TRUE(CloseSqliteDBs().empty());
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
    EXPECT_EQ(Sqlite3(path, "SELECT COUNT(*) FROM system"), "1\n");
    EXPECT_EQ(Sqlite3(path, ".schema"), before[f.name]);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid::db
