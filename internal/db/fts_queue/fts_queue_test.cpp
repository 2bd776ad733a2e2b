#include "internal/db/fts_queue/fts_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/db/db.h"

namespace korvid::db {

using backends::FTSDocQueueBackend;
namespace {

HUID H(std::uint64_t n) { return HUID(4000000 + n); }

class FTSDocQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fts_queue_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    database_ = InitSQLiteDB(dir_ + "/fts_doc_queue.db").value();
    auto s = NewFTSDocQueueStore(database_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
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
  for (std::uint64_t n = 1; n <= 301; ++n) ASSERT_TRUE(store_->Enqueue(H(n), "{}"));
  auto first = store_->QueryPendingFTSDocs(0).value();
  ASSERT_EQ(first.size(), 300u);
  EXPECT_EQ(first.front().HUIDStr, H(1).String());
  EXPECT_EQ(first.back().HUIDStr, H(300).String());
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
  EXPECT_TRUE(store_->Dequeue({}));
}

TEST_F(FTSDocQueueTest, FailuresAreReported) {
  ASSERT_TRUE(database_->Close());
  EXPECT_FALSE(store_->Enqueue(H(1), "{}"));
  auto docs = store_->QueryPendingFTSDocs(0);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message(), kInternalServerError);
  const std::int64_t ids[] = {1};
  EXPECT_FALSE(store_->Dequeue(ids));
}

}  // namespace
}  // namespace korvid::db
