/*
 * Runs the events store against a real SQLite file in a new temporary directory for each test.
 * Tests write through the store and check the result through it or with raw SQL in Count and Exec.
 * The store is created at the first Store() call, which lets a test lay down an older schema
 * beforehand. Its clock reads now_, so a test moves time by assigning to that member.
 */
#include "internal/db/event/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/db/db.h"

namespace korvid::db {

using backends::EventBackend;
using tables::Event;
using tables::SMTPEvent;
namespace {

// 2026-03-15 12:00:00 UTC.
constexpr std::int64_t kNow = 1773576000;

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/event_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    database_ = InitSQLiteDB(dir_ + "/events.db").value();
  }
  void TearDown() override {
    // The store shares ownership of the database, so both references are dropped before
    // CloseSqliteDBs, and the directory goes last, after the files in it are finished with.
    store_.reset();
    database_.reset();
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }
  EventBackend& Store() {
    if (!store_) {
      // The lambda captures this and reads now_ at each call, so a later change of now_ reaches a
      // store that already exists.
      auto s = NewEventStore(database_, [this] { return now_; });
      EXPECT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
    }
    return *store_;
  }
  // Returns the first column of the first row. A failed step and an empty result both turn into
  // false through value_or and fail the expectation.
  std::int64_t Count(std::string_view sql) {
    auto conn = database_->Acquire();
    auto s = conn.Prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->Step().value_or(false));
    return s->ColumnInt64(0);
  }
  // ASSERT_TRUE returns from the function it stands in, which therefore has to be void. A failed
  // statement marks the test as failed, but the calling test runs on.
  void Exec(std::string_view sql) {
    auto conn = database_->Acquire();
    auto s = conn.Exec(sql);
    ASSERT_TRUE(s) << s.error().message();
  }

  std::string dir_;
  std::shared_ptr<Database> database_;
  std::unique_ptr<EventBackend> store_;
  std::int64_t now_ = kNow;
};

TEST_F(EventTest, LogEventStampsOnlyMissingTimes) {
  Store().LogEvent({.Event = "login_succeed", .Account = "admin", .IP = "127.0.0.1"});
  Store().LogEvent({.Event = "login_failed", .Account = "admin", .CreatedAt = 1000});
  SMTPEvent smtp{.IP = "10.0.0.1", .Reply = "accepted"};
  Store().LogSMTPEvent(smtp);
  EXPECT_EQ(smtp.Epoch, kNow);  // the caller's record is updated too

  EXPECT_EQ(Count("SELECT created_at FROM events WHERE event = 'login_succeed'"), kNow);
  EXPECT_EQ(Count("SELECT created_at FROM events WHERE event = 'login_failed'"), 1000);
  EXPECT_EQ(Count("SELECT epoch FROM smtp"), kNow);
}

TEST_F(EventTest, GetEventsFiltersByAccountAndEvent) {
  // Even numbers give logins at 100, 102 and 104, odd ones give searches at 101 and 103, so the
  // times alone tell which rows came back.
  for (int i = 0; i < 5; ++i) {
    Store().LogEvent({.Event = i % 2 ? "search_emails" : "login_succeed",
                      .Account = "alice",
                      .CreatedAt = 100 + i});
  }
  Store().LogEvent({.Event = "login_succeed", .Account = "bob", .CreatedAt = 200});

  auto denied = Store().GetEvents(false, "", "", 10, 0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "INVALID_ACCOUNT");

  struct Case {
    bool admin;
    std::string account;
    std::string event;
    std::int64_t limit, offset;
    std::int64_t total;
    std::vector<std::int64_t> times;  // created_at of the page, newest first
  };
  // Alice has five rows and bob one, so an unfiltered admin sees 6. In the second case offset 1
  // skips 104 and limit 2 takes 103 and 102, while the total stays 5.
  const Case cases[] = {
      {false, "alice", "", 10, 0, 5, {104, 103, 102, 101, 100}},
      {false, "alice", "", 2, 1, 5, {103, 102}},
      {false, "alice", "search_emails", 10, 0, 2, {103, 101}},
      {false, "carol", "", 10, 0, 0, {}},
      {true, "", "", 3, 0, 6, {200, 104, 103}},
      {true, "alice", "login_succeed", 10, 0, 4, {200, 104, 102, 100}},  // admin: every account
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + "/" + c.event);
    auto page = Store().GetEvents(c.admin, c.account, c.event, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, c.total);
    std::vector<std::int64_t> times;
    for (const Event& e : page->rows) times.push_back(e.CreatedAt);
    EXPECT_EQ(times, c.times);
  }
}

TEST_F(EventTest, SMTPEventsListAndRejectionCounts) {
  // The retry row shares the reason no_auth with a rejected one, so a rejection count that ignored
  // reply would come out as 2 instead of 1.
  const SMTPEvent rows[] = {
      {.IP = "a", .Reply = "rejected", .Reason = "not_archiving_address", .Epoch = 10},
      {.IP = "b", .Reply = "rejected", .Reason = "not_archiving_address", .Epoch = 20},
      {.IP = "c", .Reply = "rejected", .Reason = "no_auth", .Epoch = 30},
      {.IP = "d", .Reply = "accepted", .Epoch = 40},
      {.IP = "e", .Reply = "retry", .Reason = "no_auth", .Epoch = 50},
  };
  // Each row is copied because LogSMTPEvent takes a non-const reference and the array is const.
  for (SMTPEvent e : rows) Store().LogSMTPEvent(e);

  auto none = Store().GetLatestSMTPEvents("discarded", "", 10, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->rows.empty());

  // Three rows match, and limit 2 keeps the newest two, with epochs 30 and 20.
  auto rejected = Store().GetLatestSMTPEvents("rejected", "", 2, 0);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->total, 3);
  ASSERT_EQ(rejected->rows.size(), 2u);
  EXPECT_EQ(rejected->rows[0].IP, "c");
  EXPECT_EQ(rejected->rows[1].IP, "b");

  // The empty reply sets no filter, so the rejected row at 30 and the retry at 50 both match.
  auto by_reason = Store().GetLatestSMTPEvents("", "no_auth", 10, 0);
  ASSERT_TRUE(by_reason);
  EXPECT_EQ(by_reason->total, 2);

  auto all = Store().CountSMTPRejections(0, 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Reason, "not_archiving_address");
  EXPECT_EQ(all[0].Total, 2);
  EXPECT_EQ(all[1].Reason, "no_auth");
  EXPECT_EQ(all[1].Total, 1);

  // Both bounds are inclusive.
  auto window = Store().CountSMTPRejections(20, 30);
  ASSERT_EQ(window.size(), 2u);
  // Only the rows at 20 and 30 fall inside, one for each reason. Equal totals have no fixed order,
  // so the test checks the sum instead of the positions.
  EXPECT_EQ(window[0].Total + window[1].Total, 2);
  // The last rejection is at 30, and the later rows at 40 and 50 have other replies.
  EXPECT_EQ(Store().CountSMTPRejections(31, 0).size(), 0u);
}

TEST_F(EventTest, CleanupRemovesRowsExactlyTwentyFourMonthsOld) {
  struct Case {
    std::int64_t now;
    std::int64_t cutoff;  // the same moment 24 months earlier
  };
  const Case cases[] = {
      {kNow, 1710504000},        // 2024-03-15 12:00:00
      {1835431200, 1772359200},  // 2028-02-29 10:00 -> 2026-03-01 10:00 (no 29 February)
  };
  for (const Case& c : cases) {
    // Creates the tables before the raw deletes, which would fail without them in the first round.
    // In the second round the deletes clear the row that survived the first.
    Store();
    Exec("DELETE FROM events; DELETE FROM smtp;");
    now_ = c.now;
    // One second before the cutoff, the cutoff itself and one second after: the first two must go
    // and the third must stay, which fixes the comparison at "less than or equal".
    for (std::int64_t t : {c.cutoff - 1, c.cutoff, c.cutoff + 1}) {
      Store().LogEvent({.Event = "x", .CreatedAt = t});
      SMTPEvent e{.Epoch = t};
      Store().LogSMTPEvent(e);
    }
    Store().CleanupDB();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 1);
    EXPECT_EQ(Count("SELECT created_at FROM events"), c.cutoff + 1);
    EXPECT_EQ(Count("SELECT epoch FROM smtp"), c.cutoff + 1);
  }
}

TEST_F(EventTest, UpgradesVersionOneLayout) {
  // Has to run before the first Store() call, because that call performs the upgrade. The
  // sql_schema_version row marks the file as version 1.
  Exec(R"sql(
    CREATE TABLE system (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL DEFAULT '',
                         v TEXT NOT NULL DEFAULT '') STRICT;
    CREATE UNIQUE INDEX idx_system_k ON system (k);
    INSERT INTO system (k, v) VALUES ('sql_schema_version', '1');
    CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event TEXT NOT NULL,
                         account TEXT NOT NULL, content TEXT NOT NULL,
                         search_keyword TEXT NOT NULL DEFAULT '',
                         search_filter TEXT NOT NULL DEFAULT '', ip TEXT NOT NULL,
                         created_at INTEGER NOT NULL DEFAULT 0) STRICT;
    INSERT INTO events (event, account, content, search_keyword, ip, created_at)
      VALUES ('search_emails', 'alice', 'c', 'kw', '1.2.3.4', 77);
  )sql");
  Store();
  EXPECT_EQ(ReadSQLSchemaVersion(*database_).value(), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pragma_table_info('events') WHERE name IN "
                  "('search_keyword', 'search_filter')"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pragma_table_info('smtp') WHERE name = 'subject'"), 0);
  auto page = Store().GetEvents(false, "alice", "", 10, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].CreatedAt, 77);
  // The old keyword 'kw' is not carried over: the update adds the new column with its empty
  // default and drops the old ones.
  EXPECT_EQ(page->rows[0].SearchParams, "");
  SMTPEvent e{.Reply = "accepted"};
  Store().LogSMTPEvent(e);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM smtp"), 1);
}

TEST_F(EventTest, FailuresAreLoggedNotThrown) {
  Store();
  // The store was created while the database was open, so the calls below fail in their own
  // statements and not during setup.
  ASSERT_TRUE(database_->Close());
  Store().LogEvent({.Event = "x"});
  SMTPEvent e;
  Store().LogSMTPEvent(e);
  Store().CleanupDB();
  EXPECT_TRUE(Store().CountSMTPRejections(0, 0).empty());
  auto page = Store().GetEvents(true, "", "", 10, 0);
  ASSERT_FALSE(page);
  // The caller gets the general message, not the SQL error text.
  EXPECT_EQ(page.error().message(), kInternalServerError);
}

}  // namespace
}  // namespace korvid::db
