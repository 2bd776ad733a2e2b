/*
 * Checks the document queue on a real SQLite file in a temporary directory, from duplicates and
 * batch paging to failure records and errors on a closed database. The fixture creates the store
 * in SetUp and keeps its own reference to the database. The upgrade test stands outside the
 * fixture because it must write the old tables before a store is created.
 */
#include "internal/db/fts_queue/fts_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/db/db.h"

namespace korvid::db {

using backends::FTSDocQueueBackend;
namespace {

// The offset lifts small test numbers to values that Enqueue accepts, while the bare HUID(5) below
// is refused. H(1) is 4000001, the same HUID that the upgrade test inserts by hand.
HUID H(std::uint64_t n) { return HUID(4000000 + n); }

class FTSDocQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fts_queue_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    database_ = InitSQLiteDB(dir_ + "/fts_doc_queue.db").value();
    // The pointer is copied, not moved, so a test can still close the database underneath the
    // store.
    auto s = NewFTSDocQueueStore(database_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store holds a reference to the database too, so both are released before the databases
    // are closed and the directory is removed.
    store_.reset();
    database_.reset();
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::shared_ptr<Database> database_;
  std::unique_ptr<FTSDocQueueBackend> store_;
};

TEST_F(FTSDocQueueTest, SecondDocumentForAQueuedHUIDIsDropped) {
  ASSERT_TRUE(store_->Enqueue(H(1), R"({"subject":"first"})"));
  // The duplicate reports success as well; only the stored content shows that the first document
  // was kept.
  ASSERT_TRUE(store_->Enqueue(H(1), R"({"subject":"second"})"));
  auto docs = store_->QueryPendingFTSDocs(0).value();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].HUIDStr, H(1).String());
  EXPECT_EQ(docs[0].Doc, R"({"subject":"first"})");

  // Once indexed and removed, the HUID may be queued again (a re-index).
  const std::int64_t ids[] = {docs[0].ID};
  ASSERT_TRUE(store_->Dequeue(ids));
  ASSERT_TRUE(store_->Enqueue(H(1), R"({"subject":"again"})"));
  EXPECT_EQ(store_->QueryPendingFTSDocs(0).value().at(0).Doc, R"({"subject":"again"})");

  EXPECT_EQ(store_->Enqueue(HUID(5), "{}").error().message(), "INVALID_HUID");
}

TEST_F(FTSDocQueueTest, BatchesOfThreeHundredInQueueOrder) {
  EXPECT_EQ(store_->CountPending().value(), 0);
  // 301 is one more than the batch size, so the first read fills a batch and the second has a
  // single row left.
  for (std::uint64_t n = 1; n <= 301; ++n) ASSERT_TRUE(store_->Enqueue(H(n), "{}"));
  EXPECT_EQ(store_->CountPending().value(), 301);
  auto first = store_->QueryPendingFTSDocs(0).value();
  ASSERT_EQ(first.size(), 300u);
  EXPECT_EQ(first.front().HUIDStr, H(1).String());
  EXPECT_EQ(first.back().HUIDStr, H(300).String());
  // The last ID of one batch is the starting point of the next and is not returned again.
  auto second = store_->QueryPendingFTSDocs(first.back().ID).value();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].HUIDStr, H(301).String());

  // Removing the first batch leaves exactly the 301st.
  std::vector<std::int64_t> ids;
  for (const auto& d : first) ids.push_back(d.ID);
  ASSERT_TRUE(store_->Dequeue(ids));
  auto left = store_->QueryPendingFTSDocs(0).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, second[0].ID);
  EXPECT_EQ(store_->CountPending().value(), 1);
  // An empty list succeeds without opening a transaction.
  EXPECT_TRUE(store_->Dequeue({}));
}

TEST_F(FTSDocQueueTest, FailuresAreReported) {
  ASSERT_TRUE(database_->Close());
  EXPECT_FALSE(store_->Enqueue(H(1), "{}"));
  auto docs = store_->QueryPendingFTSDocs(0);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message(), kInternalServerError);
  // The list needs at least one id here, because an empty one returns success before the database
  // is used.
  const std::int64_t ids[] = {1};
  EXPECT_FALSE(store_->Dequeue(ids));
  EXPECT_FALSE(store_->MarkFailed(1, "boom"));
  EXPECT_FALSE(store_->QueryFailedFTSDocs(10));
  EXPECT_FALSE(store_->CountPending());
}

// A failed document leaves the queue, keeps its content, and does not block a later document
// for the same HUID; when that one fails too, its record replaces the first.
TEST_F(FTSDocQueueTest, FailedDocumentsLeaveTheQueueAndAreKept) {
  ASSERT_TRUE(store_->Enqueue(H(1), R"({"v":1})"));
  ASSERT_TRUE(store_->Enqueue(H(2), R"({"v":2})"));
  auto docs = store_->QueryPendingFTSDocs(0).value();
  ASSERT_TRUE(store_->MarkFailed(docs[0].ID, "term too long"));
  auto left = store_->QueryPendingFTSDocs(0).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].HUIDStr, H(2).String());
  auto failed = store_->QueryFailedFTSDocs(10).value();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].HUIDStr, H(1).String());
  EXPECT_EQ(failed[0].Doc, R"({"v":1})");
  EXPECT_EQ(failed[0].Error, "term too long");
  // The time comes from SQLite's own clock, not from the test, so only a lower bound can be
  // checked.
  EXPECT_GT(failed[0].FailedAt, 1700000000);

  ASSERT_TRUE(store_->Enqueue(H(1), R"({"v":3})"));
  docs = store_->QueryPendingFTSDocs(0).value();
  ASSERT_EQ(docs.size(), 2u);
  // H(1) was queued again after H(2) and so has the higher id, which puts it second in the list.
  ASSERT_TRUE(store_->MarkFailed(docs[1].ID, "again"));
  failed = store_->QueryFailedFTSDocs(10).value();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Doc, R"({"v":3})");
  EXPECT_EQ(failed[0].Error, "again");
  // An id that is no longer queued records nothing.
  ASSERT_TRUE(store_->MarkFailed(docs[1].ID, "gone"));
  // The second MarkFailed with the same id found no queued row, so the count stays at 1.
  EXPECT_EQ(store_->QueryFailedFTSDocs(10).value().size(), 1u);
}

// A version 1 file keeps its queued documents and gains the failed list.
TEST(FTSDocQueueUpgradeTest, UpgradesVersionOne) {
  char tmpl[] = "/tmp/fts_queue_upgrade.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // This scope writes the old file and drops its connection and database reference at the end,
    // before the next scope opens the same path.
    auto database = InitSQLiteDB(dir + "/fts_doc_queue.db").value();
    auto conn = database->Acquire();
    // There is no failed_fts_docs table here, since update 2 creates it. The document is cast to a
    // BLOB because the STRICT column refuses text.
    ASSERT_TRUE(conn.Exec(R"sql(
      CREATE TABLE system (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL DEFAULT '',
                           v TEXT NOT NULL DEFAULT '') STRICT;
      CREATE UNIQUE INDEX idx_system_k ON system (k);
      INSERT INTO system (k, v) VALUES ('sql_schema_version', '1');
      CREATE TABLE fts_docs (id INTEGER PRIMARY KEY AUTOINCREMENT, huid TEXT NOT NULL DEFAULT '',
                             doc BLOB NOT NULL) STRICT;
      CREATE UNIQUE INDEX idx_fts_docs_huid ON fts_docs (huid);
      INSERT INTO fts_docs (huid, doc) VALUES ('4000001', CAST('{"v":1}' AS BLOB));
    )sql"));
  }
  {
    auto database = InitSQLiteDB(dir + "/fts_doc_queue.db").value();
    auto store = NewFTSDocQueueStore(database);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(ReadSQLSchemaVersion(*database).value(), 2);
    auto docs = (*store)->QueryPendingFTSDocs(0).value();
    ASSERT_EQ(docs.size(), 1u);
    // Succeeds only if the upgrade created the failed table; the content read back next shows that
    // the queued document survived the upgrade.
    ASSERT_TRUE((*store)->MarkFailed(docs[0].ID, "boom"));
    EXPECT_EQ((*store)->QueryFailedFTSDocs(10).value().at(0).Doc, R"({"v":1})");
  }
  // Runs after both scopes have ended, so the test holds no store or database reference by then.
  CloseSqliteDBs();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid::db
