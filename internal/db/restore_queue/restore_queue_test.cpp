/*
 * Drives the restore queue store on a real SQLite file in a temporary directory, with a clock
 * fixed at 1234. The tests follow rows from queuing through batches to success, failure and retry,
 * and check that a password lasts as long as its requester has pending rows. Most checks go
 * through the store's own methods; the stored error text is read with direct SQL because a failed
 * row no longer shows up among the pending ones.
 */
#include "internal/db/restore_queue/restore_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/db/db.h"

namespace korvid::db {

using backends::RestoreQueueBackend;
namespace {

// Gives a HUID as text, so H(1) is 5000001 and H(500) is 5000500, the number that appears in an
// error text below.
std::string H(std::uint64_t n) { return std::to_string(5000000 + n); }

class RestoreQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/restore_queue_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    database_ = InitSQLiteDB(dir_ + "/restore.db").value();
    // The fixed clock makes created_at predictable.
    auto s = NewRestoreQueueStore(database_, [] { return std::int64_t{1234}; });
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // Releases the store before the database it uses, and closes the registry before the files are
  // deleted.
  void TearDown() override {
    store_.reset();
    database_.reset();
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }
  // Returns the pending HUIDs in queue order. It returns a value, so ASSERT cannot be used here; a
  // failed query is recorded by EXPECT and gives an empty list.
  std::vector<std::string> Pending(std::string_view requester, std::int64_t limit = 1000) {
    std::vector<std::string> out;
    auto rows = store_->QueryPendingMessages(requester, limit);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(r.HUIDStr);
    return out;
  }

  std::string dir_;
  std::shared_ptr<Database> database_;
  std::unique_ptr<RestoreQueueBackend> store_;
};

TEST_F(RestoreQueueTest, EnqueueSkipsRowsAlreadyQueued) {
  const std::vector<std::string> first = {H(1), H(2)};
  const std::vector<std::string> again = {H(2), H(3)};
  ASSERT_TRUE(store_->EnqueueMessages("alice@example.com", first));
  ASSERT_TRUE(store_->EnqueueMessages("alice@example.com", again));
  // The same HUIDs are new rows for another requester, because uniqueness covers requester and
  // HUID together.
  ASSERT_TRUE(store_->EnqueueMessages("bob@example.com", again));  // per requester
  ASSERT_TRUE(store_->EnqueueMessages("", first));                 // nothing happens
  ASSERT_TRUE(store_->EnqueueMessages("carol@example.com", {}));

  EXPECT_EQ(Pending("alice@example.com"), (std::vector<std::string>{H(1), H(2), H(3)}));
  EXPECT_EQ(Pending("bob@example.com"), again);
  EXPECT_EQ(store_->QueryPendingMessages("alice@example.com", 1).value().at(0).CreatedAt, 1234);

  // One bad HUID refuses the whole request.
  const std::vector<std::string> bad = {H(4), "12345", "x"};
  // H(4) is well formed and comes first, yet it is not queued either: the whole list is checked
  // before the first insert.
  EXPECT_EQ(store_->EnqueueMessages("dave@example.com", bad).error().message(), "INVALID_HUID");
  EXPECT_TRUE(Pending("dave@example.com").empty());
}

TEST_F(RestoreQueueTest, BatchesFailuresAndRequesters) {
  std::vector<std::string> huids;
  for (int i = 0; i < 120; ++i) huids.push_back(H(i));
  ASSERT_TRUE(store_->EnqueueMessages("alice@example.com", huids));
  const std::vector<std::string> one = {H(500)};
  ASSERT_TRUE(store_->EnqueueMessages("bob@example.com", one));
  ASSERT_TRUE(store_->EnqueueMessages("carol@example.com", one));

  // 120 pending rows are taken as 50, 50 and 20.
  std::vector<std::size_t> batches;
  // Querying does not take rows out of the queue, so the loop advances only through
  // DequeueMessages. The ASSERT on it also keeps a failing deletion from repeating the same batch
  // forever.
  for (;;) {
    auto rows = store_->QueryPendingMessages("alice@example.com", 50).value();
    if (rows.empty()) break;
    batches.push_back(rows.size());
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    ASSERT_TRUE(store_->DequeueMessages(ids));
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{50, 50, 20}));

  // A failed row keeps its error and is no longer pending; its requester drops out.
  auto bob = store_->QueryPendingMessages("bob@example.com", 10).value();
  ASSERT_TRUE(store_->SetParseError(bob[0].ID, ""));  // no error: nothing happens
  EXPECT_EQ(Pending("bob@example.com").size(), 1u);
  ASSERT_TRUE(store_->SetParseError(bob[0].ID, "invalid message: 5000500"));
  EXPECT_TRUE(Pending("bob@example.com").empty());
  {
    // The inner block hands the connection back before the store is used again.
    auto conn = database_->Acquire();
    auto stmt = conn.Prepare("SELECT error FROM restore WHERE requester = 'bob@example.com'");
    ASSERT_TRUE(stmt && stmt->Step().value_or(false));
    EXPECT_EQ(stmt->ColumnText(0), "invalid message: 5000500");
  }

  ASSERT_TRUE(store_->EnqueueMessages("dave@example.com", one));
  // Alice's rows are all dequeued and Bob's only row has failed, which leaves Carol and Dave. The
  // list is sorted because the query promises no order.
  auto all = store_->GetRequesters({}, 10).value();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"carol@example.com", "dave@example.com"}));
  const std::vector<std::string> busy = {"carol@example.com"};
  EXPECT_EQ(store_->GetRequesters(busy, 10).value(), std::vector<std::string>{"dave@example.com"});
  EXPECT_EQ(store_->GetRequesters({}, 1).value().size(), 1u);
}

TEST_F(RestoreQueueTest, PasswordsAreKeptPerRequester) {
  // The explicit length of 11 keeps the zero byte and the one after it; without it the string
  // would end after nine characters. Such bytes show that the password is stored as binary data
  // and not as text.
  const std::string secret("Salted__\x01\x00\xff", 11);
  EXPECT_EQ(store_->GetRequesterPassword("alice@example.com").value(), std::nullopt);
  ASSERT_TRUE(store_->SaveRequesterPassword("alice@example.com", "old"));
  ASSERT_TRUE(store_->SaveRequesterPassword("alice@example.com", secret));  // replaces
  ASSERT_TRUE(store_->SaveRequesterPassword("bob@example.com", "bobs"));
  EXPECT_EQ(store_->GetRequesterPassword("alice@example.com").value(), secret);
  ASSERT_TRUE(store_->DeleteRequesterPassword("alice@example.com"));
  EXPECT_EQ(store_->GetRequesterPassword("alice@example.com").value(), std::nullopt);
  EXPECT_EQ(store_->GetRequesterPassword("bob@example.com").value(), "bobs");
}

// Follows one requester through success, failure, retry and a refused login, checking at each step
// whether the password is still there.
TEST_F(RestoreQueueTest, PasswordLivesExactlyAsLongAsPendingRows) {
  const std::string alice = "alice@example.com";
  const std::vector<std::string> two = {H(1), H(2)};
  ASSERT_TRUE(store_->RequestRestore(alice, "sealed", two));
  auto rows = store_->QueryPendingMessages(alice, 10).value();
  ASSERT_EQ(rows.size(), 2u);

  // The first row appended: the password stays for the second.
  ASSERT_TRUE(store_->MarkAppendStarted(rows[0].ID));
  // The mark is visible in Error while the row is still returned as pending.
  EXPECT_EQ(store_->QueryPendingMessages(alice, 1).value().at(0).Error, backends::kAppendStarted);
  EXPECT_EQ(store_->FinishMessage(rows[0].ID, alice, "").value(), false);
  EXPECT_EQ(store_->GetRequesterPassword(alice).value(), "sealed");
  // The last one fails: it stays with its error, and the password goes with it.
  EXPECT_EQ(store_->FinishMessage(rows[1].ID, alice, "no such message").value(), true);
  // The failed row remains in the table, but it is not pending and so does not hold the password.
  EXPECT_EQ(store_->GetRequesterPassword(alice).value(), std::nullopt);
  EXPECT_TRUE(Pending(alice).empty());

  // Asking again retries the failed message, and keeps one row per message.
  const std::vector<std::string> again = {H(2), H(3)};
  ASSERT_TRUE(store_->RequestRestore(alice, "new", again));
  // H(2) comes before H(3) because the retry reuses its old row and id instead of inserting a new
  // one.
  EXPECT_EQ(Pending(alice), again);
  EXPECT_EQ(store_->QueryPendingMessages(alice, 1).value().at(0).Error, "");
  // A password in use is not idle; a refused login fails every pending row and drops it.
  ASSERT_TRUE(store_->DeleteIdlePassword(alice));
  EXPECT_EQ(store_->GetRequesterPassword(alice).value(), "new");
  ASSERT_TRUE(store_->FailRequester(alice, "INVALID_CREDENTIALS"));
  EXPECT_TRUE(Pending(alice).empty());
  EXPECT_EQ(store_->GetRequesterPassword(alice).value(), std::nullopt);

  // A password left without rows (an older daemon's) is idle.
  ASSERT_TRUE(store_->SaveRequesterPassword("bob@example.com", "x"));
  ASSERT_TRUE(store_->DeleteIdlePassword("bob@example.com"));
  EXPECT_EQ(store_->GetRequesterPassword("bob@example.com").value(), std::nullopt);
  // A bad HUID writes neither rows nor password.
  const std::vector<std::string> bad = {"x"};
  // Were the password written before the HUIDs are checked, the next line would find it.
  EXPECT_FALSE(store_->RequestRestore("carol@example.com", "y", bad));
  EXPECT_EQ(store_->GetRequesterPassword("carol@example.com").value(), std::nullopt);
}

// With the database closed under the store, each read must return an error. An empty list or a
// missing password would look like an idle queue and hide the failure.
TEST_F(RestoreQueueTest, ReadFailuresAreInternalErrors) {
  ASSERT_TRUE(database_->Close());
  auto rows = store_->QueryPendingMessages("alice@example.com", 50);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), kInternalServerError);
  EXPECT_FALSE(store_->GetRequesters({}, 4));
  EXPECT_FALSE(store_->GetRequesterPassword("alice@example.com"));
}

}  // namespace
}  // namespace korvid::db
