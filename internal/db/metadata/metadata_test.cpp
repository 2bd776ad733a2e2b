/*
 * Runs the metadata store against real SQLite files in a fresh temporary directory, so schema
 * upgrades, row lookups, retention queries and races between inserts go through actual SQL. The
 * fixture opens the two databases in SetUp, but the store itself is created by the first call of
 * M(), which also brings the schemas up to date. A test of an older layout must therefore write
 * its tables before it touches M(). Tests that break the databases or start threads call M() first
 * for the opposite reason.
 */
#include "internal/db/metadata/metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/db/db.h"

namespace korvid::db {

using backends::MetadataBackend;
using tables::Message;
namespace {

// Ids are built from a small n so that a test can predict their text: H(1) prints as 2000001 and
// A(1) as 3000001.
HUID H(std::uint64_t n) { return HUID(2000000 + n); }
AUID A(std::uint64_t n) { return AUID(3000000 + n); }

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/metadata_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    attachments_ = InitSQLiteDB(dir_ + "/attachments.db").value();
    messages_ = InitSQLiteDB(dir_ + "/messages.db").value();
  }
  // The store goes first because it works on the two databases, then the handles, then the
  // registry that InitSQLiteDB opened them through. The directory is removed last, when the
  // fixture no longer holds anything open in it.
  void TearDown() override {
    store_.reset();
    attachments_.reset();
    messages_.reset();
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }
  // Creates the store on first use and returns the same one afterwards. The delay lets a test
  // prepare an old schema in the files; the creation has no lock, so it must have happened before
  // threads share the fixture.
  MetadataBackend& M() {
    if (!store_) {
      auto s = NewMetadataStore(attachments_, messages_);
      EXPECT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
    }
    return *store_;
  }
  // Runs raw SQL past the store, which is how the upgrade tests lay down tables that the current
  // code would no longer create.
  static void Exec(Database& d, std::string_view sql) {
    auto conn = d.Acquire();
    auto s = conn.Exec(sql);
    ASSERT_TRUE(s) << s.error().message();
  }

  std::string dir_;
  std::shared_ptr<Database> attachments_, messages_;
  std::unique_ptr<MetadataBackend> store_;
};

// Size and ArchivedSize differ so that a mix-up of the two columns shows. LastSeen equals the
// date, so the date argument also decides when the message expires.
Message Msg(std::uint64_t n, std::string path, std::int64_t date) {
  return Message{.HUIDStr = H(n).String(),
                 .Path = std::move(path),
                 .Date = date,
                 .Size = 100,
                 .ArchivedSize = 60,
                 .LastSeen = date};
}

// NewMessage answers whether the row already existed, so false means it was inserted now. The
// second insert with another path succeeds, answers true and changes nothing.
TEST_F(MetadataTest, MessageRowsAreRecordedOnce) {
  EXPECT_FALSE(M().HasMessage(H(1)).value());
  EXPECT_FALSE(M().NewMessage(Msg(1, "2024/05/17/2000001.gz.enc", 1715900000)).value());
  EXPECT_TRUE(M().NewMessage(Msg(1, "elsewhere", 1)).value());  // existed
  EXPECT_TRUE(M().HasMessage(H(1)).value());
  EXPECT_EQ(M().GetMessagePath(H(1)).value(), "2024/05/17/2000001.gz.enc");  // first row kept

  auto unknown = M().GetMessagePath(H(9));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "invalid message: 2000009");

  EXPECT_TRUE(M().FilterExistHUIDS({}).value().empty());
  const std::vector<std::string> asked = {H(1).String(), H(2).String()};
  EXPECT_EQ(M().FilterExistHUIDS(asked).value(), std::vector<std::string>{H(1).String()});
}

// The compressed flag is derived from the path: it is true when the path ends in the seven
// characters .gz.enc. The cases test the boundary, since a path of just that suffix counts while
// the six characters gz.enc do not.
TEST_F(MetadataTest, AttachmentPathTellsCompression) {
  struct Case {
    std::uint64_t n;
    std::string path;
    bool compressed;
  };
  const Case cases[] = {
      {1, "attachments/30/3000001.gz.enc", true},
      {2, "attachments/30/3000002.nocomp.enc", false},
      {3, ".gz.enc", true},  // exactly the suffix
      {4, "gz.enc", false},  // too short
      {5, "x.gz", false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(M().NewAttachment({.AUIDStr = A(c.n).String(), .Path = c.path}).value());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto loc = M().GetAttachmentPath(A(c.n));
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->path, c.path);
    EXPECT_EQ(loc->compressed, c.compressed);
  }
  auto unknown = M().GetAttachmentPath(A(99));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "invalid attachment: 3000099");
  EXPECT_TRUE(M().HasAttachment(A(1)).value());
  EXPECT_FALSE(M().HasAttachment(A(99)).value());
}

// After the updates below, messages 1 to 4 were last seen at 1000, 200, 300 and 400, and
// attachments at 120, 200, 300 and 400. The cutoff is inclusive: 300 selects messages 2 and 3, and
// 200 selects attachments 1 and 2.
TEST_F(MetadataTest, ExpiryAndDeletion) {
  for (std::uint64_t n = 1; n <= 4; ++n) {
    ASSERT_FALSE(M().NewMessage(Msg(n, "p", 100 * n)).value());
    ASSERT_FALSE(
        M().NewAttachment({.AUIDStr = A(n).String(), .LastSeen = int64_t(100 * n)}).value());
  }
  ASSERT_TRUE(M().UpdateMessageLastSeen(H(1), 1000));
  // An older message bringing the attachment again does not make it look older to retention.
  ASSERT_TRUE(M().UpdateAttachmentLastSeen(A(4), 50));
  // 90 is below the stored 200 and is ignored, while 120 in the next call is above the stored 100
  // and replaces it.
  ASSERT_TRUE(M().UpdateAttachmentLastSeen(A(2), 90));
  ASSERT_TRUE(M().UpdateAttachmentLastSeen(A(1), 120));

  EXPECT_TRUE(M().GetExpiredMessages(0, 100).value().empty());  // t = 0: nothing
  auto expired = M().GetExpiredMessages(300, 100).value();
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].HUIDStr, H(2).String());
  EXPECT_EQ(expired[1].HUIDStr, H(3).String());
  EXPECT_EQ(expired[0].Size, 100);
  EXPECT_EQ(expired[0].ArchivedSize, 60);
  EXPECT_EQ(M().GetExpiredMessages(300, 1).value().size(), 1u);

  auto atts = M().GetExpiredAttachments(200, 100).value();
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].AUIDStr, A(1).String());
  EXPECT_EQ(atts[1].AUIDStr, A(2).String());

  // Deletion takes the row ids found by the expiry query, not HUIDs or AUIDs.
  const std::int64_t ids[] = {expired[0].ID, expired[1].ID};
  ASSERT_TRUE(M().DeleteMessages(ids));
  EXPECT_FALSE(M().HasMessage(H(2)).value());
  EXPECT_TRUE(M().HasMessage(H(1)).value());
  const std::int64_t att_ids[] = {atts[0].ID, atts[1].ID};
  ASSERT_TRUE(M().DeleteAttachments(att_ids));
  EXPECT_FALSE(M().HasAttachment(A(1)).value());
  EXPECT_TRUE(M().HasAttachment(A(3)).value());
}

// Indexer workers race to store the same attachment: exactly one learns it is new.
TEST_F(MetadataTest, ConcurrentInsertsOfOneAttachmentHaveOneWinner) {
  // Creates the store before the threads start, because the lazy creation in M() is not
  // synchronized.
  M();
  std::atomic<int> fresh = 0, existed = 0;
  {
    // Each jthread joins in its destructor, so the end of this block waits for all 20 inserts and
    // the counters are final when they are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 20; ++t) {
      threads.emplace_back([&] {
        auto r = M().NewAttachment({.AUIDStr = A(5).String(), .Path = "p"});
        ASSERT_TRUE(r);
        (*r ? existed : fresh)++;
      });
    }
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(existed, 19);
}

// A failed existence check must not read as "not archived".
TEST_F(MetadataTest, FailedExistenceCheckIsAnError) {
  // The store must exist before the databases are closed, since its creation has to read and write
  // the schema.
  M();
  ASSERT_TRUE(messages_->Close());
  ASSERT_TRUE(attachments_->Close());
  auto has = M().HasMessage(H(1));
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().message(), kInternalServerError);
  EXPECT_FALSE(M().HasAttachment(A(1)));
  EXPECT_FALSE(M().NewMessage(Msg(1, "p", 1)));
  // A failed read gives the same text here as an unknown id, so this message alone does not prove
  // that the row is missing.
  EXPECT_EQ(M().GetMessagePath(H(1)).error().message(), "invalid message: 2000001");
}

// Version 1 tables have no size columns, and the attachments table has no digest either. Creating
// the store must add what is missing and keep the rows, ending at version 2 for messages and 3 for
// attachments.
TEST_F(MetadataTest, UpgradesVersionOneLayouts) {
  constexpr std::string_view kSystem =
      "CREATE TABLE system (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL DEFAULT '',"
      " v TEXT NOT NULL DEFAULT '') STRICT;"
      "CREATE UNIQUE INDEX idx_system_k ON system (k);"
      "INSERT INTO system (k, v) VALUES ('sql_schema_version', '1');";
  // One template serves both files: {0} is the table, {1} its key column and {2} the id of the
  // single old row, 2000001 or 3000001.
  for (auto [db, table, key] : {std::tuple{messages_, "messages", "huid"},
                                std::tuple{attachments_, "attachments", "auid"}}) {
    Exec(*db, kSystem);
    Exec(*db,
         fmt::format("CREATE TABLE {0} (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                     " {1} TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '',"
                     " date INTEGER NOT NULL DEFAULT 0, last_seen INTEGER NOT NULL DEFAULT 0)"
                     " STRICT;"
                     "CREATE UNIQUE INDEX idx_{0}_{1} ON {0} ({1});"
                     "INSERT INTO {0} ({1}, path, date, last_seen) VALUES ('{2}', 'old', 5, 5);",
                     table, key, std::string(table) == "messages" ? H(1).String() : A(1).String()));
  }
  M();
  EXPECT_EQ(ReadSQLSchemaVersion(*messages_).value(), 2);
  EXPECT_EQ(ReadSQLSchemaVersion(*attachments_).value(), 3);
  EXPECT_EQ(M().GetMessagePath(H(1)).value(), "old");
  // The old row was last seen at 5, so the inclusive cutoff 5 finds it. Its size reads as 0
  // because version 1 never recorded one.
  auto expired = M().GetExpiredAttachments(5, 10).value();
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].Size, 0);
  EXPECT_TRUE(M().NewMessage(Msg(1, "p", 1)).value());
}

TEST_F(MetadataTest, AttachmentRowsCarryTheirDigest) {
  const std::string digest(64, 'a');
  ASSERT_FALSE(M().NewAttachment({.AUIDStr = A(1).String(),
                                  .Path = "p1",
                                  .Date = 7,
                                  .Size = 10,
                                  .ArchivedSize = 8,
                                  .LastSeen = 7,
                                  .SHA256 = digest})
                   .value());
  ASSERT_FALSE(M().NewAttachment({.AUIDStr = A(2).String(), .Path = "p2"}).value());

  auto row = M().GetAttachment(A(1)).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->AUIDStr, A(1).String());
  EXPECT_EQ(row->Path, "p1");
  EXPECT_EQ(row->Size, 10);
  EXPECT_EQ(row->SHA256, digest);
  // An unknown AUID is a successful result holding no row, unlike GetAttachmentPath, which returns
  // an error for it.
  EXPECT_FALSE(M().GetAttachment(A(99)).value());

  // A digest is recorded only where there is none: a row's recorded digest is never replaced.
  EXPECT_FALSE(M().SetAttachmentSHA256(A(1), std::string(64, 'b')).value());
  EXPECT_EQ(M().GetAttachment(A(1)).value()->SHA256, digest);
  EXPECT_TRUE(M().SetAttachmentSHA256(A(2), std::string(64, 'c')).value());
  EXPECT_EQ(M().GetAttachment(A(2)).value()->SHA256, std::string(64, 'c'));
  // With no row to update the answer is false, the same as for a row that already has a digest.
  EXPECT_FALSE(M().SetAttachmentSHA256(A(99), digest).value());

  // An insert that loses to an existing row leaves that row's digest alone.
  EXPECT_TRUE(
      M().NewAttachment({.AUIDStr = A(1).String(), .Path = "x", .SHA256 = "other"}).value());
  EXPECT_EQ(M().GetAttachment(A(1)).value()->SHA256, digest);
  ASSERT_FALSE(M().NewAttachment({.AUIDStr = A(3).String(), .Path = "p3"}).value());
  ASSERT_FALSE(M().NewAttachment({.AUIDStr = A(4).String(), .Path = "p4"}).value());
  // Attachments 1 and 2 have digests by now, so just 3 and 4 are left.
  auto undigested = M().GetAttachmentsWithoutSHA256(0, 10).value();
  ASSERT_EQ(undigested.size(), 2u);
  EXPECT_EQ(undigested[0].AUIDStr, A(3).String());
  EXPECT_EQ(undigested[1].AUIDStr, A(4).String());
  // The first argument is a row id to continue after, itself excluded: passing the id of
  // attachment 3 leaves only attachment 4. A caller can thus walk the table in batches without
  // meeting a row twice.
  undigested = M().GetAttachmentsWithoutSHA256(undigested[0].ID, 10).value();
  ASSERT_EQ(undigested.size(), 1u);
  EXPECT_EQ(undigested[0].Path, "p4");
  EXPECT_EQ(M().GetAttachmentsWithoutSHA256(0, 1).value().size(), 1u);
  auto expired = M().GetExpiredAttachments(7, 10).value();
  ASSERT_EQ(expired.size(), 4u);
  EXPECT_EQ(expired[0].SHA256, digest);
}

TEST_F(MetadataTest, UpgradeFromVersionTwoKeepsAttachmentRowsWithAnEmptyDigest) {
  // The attachments file exactly as version 2 wrote it.
  Exec(*attachments_, kSystemTableSQL);
  // The numbers 5, 40, 30 and 6 all differ, so a column copied to the wrong place during the
  // upgrade would be noticed.
  Exec(*attachments_,
       "INSERT INTO system (k, v) VALUES ('sql_schema_version', '2');"
       "CREATE TABLE attachments (id INTEGER PRIMARY KEY AUTOINCREMENT,"
       " auid TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '',"
       " date INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0,"
       " archived_size INTEGER NOT NULL DEFAULT 0, last_seen INTEGER NOT NULL DEFAULT 0) STRICT;"
       "CREATE UNIQUE INDEX idx_attachments_auid ON attachments (auid);"
       "INSERT INTO attachments (auid, path, date, size, archived_size, last_seen)"
       " VALUES ('3000001', 'old', 5, 40, 30, 6);");
  M();
  EXPECT_EQ(ReadSQLSchemaVersion(*attachments_).value(), 3);
  auto row = M().GetAttachment(A(1)).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Path, "old");
  EXPECT_EQ(row->Date, 5);
  EXPECT_EQ(row->Size, 40);
  EXPECT_EQ(row->ArchivedSize, 30);
  EXPECT_EQ(row->LastSeen, 6);
  EXPECT_EQ(row->SHA256, "");
  // The empty digest left by the upgrade counts as none, so it can still be filled in.
  EXPECT_TRUE(M().SetAttachmentSHA256(A(1), std::string(64, 'd')).value());
  ASSERT_FALSE(M().NewAttachment({.AUIDStr = A(2).String(), .Path = "new", .SHA256 = "e"}).value());
  EXPECT_EQ(M().GetAttachment(A(2)).value()->SHA256, "e");
}

}  // namespace
}  // namespace korvid::db
