/*
 * Runs the statistics store on a real SQLite file in a temporary directory made for each test, and
 * checks the time keys without a database. Store calls go through S(), which creates the store on
 * first use, while Exec and Int run SQL on the same database directly. Creating the store brings
 * the schema up to date, so a test whose own SQL needs the current tables calls S() first, and the
 * upgrade test lays down its old tables before that call.
 */
#include "internal/db/stats/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/db/db.h"

namespace korvid::db {

using backends::StatsBackend;
using backends::StatsTime;
using tables::StatsCounter;
namespace {

// 2024-05-17 13:45:00 UTC.
constexpr std::int64_t kMay17 = 1715953500;

TEST(TimeKeysTest, CalendarFieldsOfTheMomentsOwnClock) {
  struct Case {
    const char* name;
    StatsTime t;
    TimeKeys want;
  };
  const Case cases[] = {
      {"utc", {kMay17, 0}, {0, 2024, 202405, 20240517, 2024051713}},
      // 23:30 at +0800 is 15:30 UTC: counted in the sender's hour and day.
      {"east", {kMay17 + 6300, 8 * 3600}, {0, 2024, 202405, 20240517, 2024051723}},
      // 01:00 UTC on 1 January at -0500 is still the old year.
      {"west", {1704070800, -5 * 3600}, {0, 2023, 202312, 20231231, 2023123120}},
      {"epoch", {0, 0}, {0, 1970, 197001, 19700101, 1970010100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeTimeKeys(c.t).List(), c.want.List());
  }

  // The zero time counts at the current UTC time.
  const TimeKeys before = MakeTimeKeys(StatsTime::NowUTC());
  // The epoch case above passes {0, 0} and expects 1970, so a default StatsTime has to stay
  // distinguishable from an explicit 1970 moment.
  const TimeKeys zero = MakeTimeKeys(StatsTime{});
  const TimeKeys after = MakeTimeKeys(StatsTime::NowUTC());
  // The clock may pass a full hour between the calls: with 13 in `before` and 14 in `after`,
  // either is right for `zero`.
  EXPECT_TRUE(zero.hour == before.hour || zero.hour == after.hour) << zero.hour;
  EXPECT_GT(zero.year, 2000);
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stats_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    database_ = InitSQLiteDB(dir_ + "/stats.db").value();
  }
  void TearDown() override {
    // The store goes before this reference to its database, and the directory is removed last,
    // once the databases are closed.
    store_.reset();
    database_.reset();
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }
  StatsBackend& S() {
    // Creation waits until here so that a test can prepare the file first.
    if (!store_) {
      auto s = NewStatsStore(database_);
      EXPECT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
    }
    return *store_;
  }
  void Exec(std::string_view sql) {
    auto conn = database_->Acquire();
    auto s = conn.Exec(sql);
    // A failed ASSERT returns from Exec only; the calling test is marked failed but runs on.
    ASSERT_TRUE(s) << s.error().message();
  }
  std::int64_t Int(std::string_view sql) {
    auto conn = database_->Acquire();
    auto s = conn.Prepare(sql);
    EXPECT_TRUE(s);
    // An error and a result without rows both end up as false here, so a query has to yield a row;
    // COUNT(*) does so even when nothing matches.
    EXPECT_TRUE(s->Step().value_or(false)) << sql;
    return s->ColumnInt64(0);
  }
  // The rows of `keys` as (t, queued) pairs, sorted by t.
  std::vector<std::pair<std::int64_t, std::uint64_t>> Queued(std::vector<std::int64_t> keys) {
    auto rows = S().GetStatsCounters(keys);
    EXPECT_TRUE(rows);
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    for (const auto& r : rows.value_or(std::vector<StatsCounter>{})) out.push_back({r.T, r.Queued});
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::shared_ptr<Database> database_;
  std::unique_ptr<StatsBackend> store_;
};

TEST_F(StatsTest, EventsFillAllFiveBuckets) {
  S().IncreaseNumQueued({kMay17, 0});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM counters"), 5);
  S().IncreaseNumQueued({kMay17 + 60, 0});  // same hour: no new row
  EXPECT_EQ(Int("SELECT COUNT(*) FROM counters"), 5);
  S().IncreaseNumQueued({kMay17 + 3600, 0});  // next hour: one new row
  EXPECT_EQ(Int("SELECT COUNT(*) FROM counters"), 6);
  S().IncreaseNumRejected({kMay17, 0});

  // Seven keys are asked for and six come back: 20240516 has no row and is left out instead of
  // being returned with zeros. The hours split the three events as 2 + 1, and the wider buckets
  // hold all 3.
  EXPECT_EQ(Queued({0, 2024, 202405, 20240517, 2024051713, 2024051714, 20240516}),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{
                {0, 3}, {2024, 3}, {202405, 3}, {20240517, 3}, {2024051713, 2}, {2024051714, 1}}));
  auto day = S().GetStatsCounters(std::vector<std::int64_t>{20240517}).value();
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].Rejected, 1u);
  EXPECT_EQ(day[0].Archived, 0u);
  EXPECT_TRUE(S().GetStatsCounters(std::vector<std::int64_t>{20240516}).value().empty());
}

TEST_F(StatsTest, IndexerCountersAddUpAndUnknownNamesAreSkipped) {
  // The last name is no counter; it must be dropped without spoiling the valid names of the same
  // call.
  const std::map<std::string, std::int64_t> archived = {{"archived", 1},         {"size", 20480},
                                                        {"size_archived", 9000}, {"attachments", 3},
                                                        {"duplicated_atts", 1},  {"id = 0; --", 5}};
  S().IncreaseStatsCounters({kMay17, 0}, archived);
  S().IncreaseStatsCounters({kMay17, 0}, archived);
  auto rows = S().GetStatsCounters(std::vector<std::int64_t>{0}).value();
  ASSERT_EQ(rows.size(), 1u);
  // Two calls double each figure, as in 2 * 20480 = 40960 for size. The whole row is compared, so
  // counters not named here must still be 0.
  EXPECT_EQ(rows[0], (StatsCounter{.T = 0,
                                   .Archived = 2,
                                   .Attachments = 6,
                                   .DuplicatedAtts = 2,
                                   .Size = 40960,
                                   .SizeArchived = 18000}));
}

TEST_F(StatsTest, FailureForOneKeySparesTheOthers) {
  S();
  // A trigger needs its table, hence the S() above. Only the day key is refused, so 4 of the five
  // rows remain, and the hour row of the same event still counts it.
  Exec(
      "CREATE TRIGGER refuse_day BEFORE INSERT ON counters WHEN NEW.t = 20240517 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  S().IncreaseNumError({kMay17, 0});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM counters"), 4);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM counters WHERE t = 20240517"), 0);
  EXPECT_EQ(Int("SELECT errors FROM counters WHERE t = 2024051713"), 1);
}

TEST_F(StatsTest, ConcurrentIncreasesAddUp) {
  // Creates the store before the threads start, because the check in S() is not synchronised.
  S();
  {
    // jthread joins in its destructor, so the end of this block waits for all 20 * 25 = 500
    // increments before the totals are read. Lost updates would show as a lower figure.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 20; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) S().IncreaseNumDuplicated({kMay17, 0});
      });
    }
  }
  EXPECT_EQ(Int("SELECT duplicated FROM counters WHERE t = 0"), 500);
  EXPECT_EQ(Int("SELECT duplicated FROM counters WHERE t = 2024051713"), 500);
}

TEST_F(StatsTest, UpgradesVersionOneLayout) {
  // Must run before S(), which performs the upgrade. The two archiving rows are there to show
  // which one survives.
  Exec(R"sql(
    CREATE TABLE system (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL DEFAULT '',
                         v TEXT NOT NULL DEFAULT '') STRICT;
    CREATE UNIQUE INDEX idx_system_k ON system (k);
    INSERT INTO system (k, v) VALUES ('sql_schema_version', '1');
    CREATE TABLE counters (id INTEGER PRIMARY KEY AUTOINCREMENT, t INTEGER NOT NULL DEFAULT 0,
      queued INTEGER NOT NULL DEFAULT 0, retries INTEGER NOT NULL DEFAULT 0,
      errors INTEGER NOT NULL DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0,
      duplicated INTEGER NOT NULL DEFAULT 0, rejected INTEGER NOT NULL DEFAULT 0,
      attachments INTEGER NOT NULL DEFAULT 0, duplicated_atts INTEGER NOT NULL DEFAULT 0,
      size INTEGER NOT NULL DEFAULT 0, size_archived INTEGER NOT NULL DEFAULT 0) STRICT;
    INSERT INTO counters (t, queued) VALUES (0, 7), (2023, 7);
    CREATE TABLE archiving (id INTEGER PRIMARY KEY AUTOINCREMENT,
      msgs INTEGER NOT NULL DEFAULT 0, msg_size INTEGER NOT NULL DEFAULT 0,
      msg_archived_size INTEGER NOT NULL DEFAULT 0, msg_saved_size INTEGER NOT NULL DEFAULT 0,
      attachments INTEGER NOT NULL DEFAULT 0, att_size INTEGER NOT NULL DEFAULT 0,
      att_archived_size INTEGER NOT NULL DEFAULT 0, att_saved_size INTEGER NOT NULL DEFAULT 0)
      STRICT;
    INSERT INTO archiving (msgs, msg_size) VALUES (40, 4000), (1, 1);
    CREATE TABLE domains (id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT NOT NULL,
      received INTEGER NOT NULL DEFAULT 0, sent INTEGER NOT NULL DEFAULT 0,
      received_size INTEGER NOT NULL DEFAULT 0, sent_size INTEGER NOT NULL DEFAULT 0,
      first_archived INTEGER NOT NULL DEFAULT 0, last_archived INTEGER NOT NULL DEFAULT 0) STRICT;
    INSERT INTO domains (domain, received, sent, received_size) VALUES ('example.com', 3, 2, 300);
    CREATE TABLE mailboxes (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL,
      domain TEXT NOT NULL, received INTEGER NOT NULL DEFAULT 0, sent INTEGER NOT NULL DEFAULT 0,
      received_size INTEGER NOT NULL DEFAULT 0, sent_size INTEGER NOT NULL DEFAULT 0,
      first_archived INTEGER NOT NULL DEFAULT 0, last_archived INTEGER NOT NULL DEFAULT 0) STRICT;
    INSERT INTO mailboxes (email, domain, sent) VALUES ('a@example.com', 'example.com', 2);
  )sql");
  S();
  EXPECT_EQ(ReadSQLSchemaVersion(*database_).value(), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pragma_table_info('counters') WHERE name = 'id'"), 0);
  EXPECT_EQ(Queued({0, 2023}),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{0, 7}, {2023, 7}}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM archiving"), 1);
  EXPECT_EQ(Int("SELECT msgs FROM archiving WHERE t = 0"), 40);  // the first old row
  // The old domain and mailbox rows carry no time key; the upgrade files the domain totals under
  // the current year.
  const std::int64_t year = MakeTimeKeys(StatsTime::NowUTC()).year;
  EXPECT_EQ(Int("SELECT t FROM domains WHERE domain = 'example.com'"), year);
  EXPECT_EQ(Int("SELECT num_received FROM domains"), 3);
  EXPECT_EQ(Int("SELECT received_size FROM domains"), 300);
  EXPECT_EQ(Int("SELECT num_sent FROM mailboxes WHERE email = 'a@example.com'"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                "'idx_mailboxes_domain_email_year'"),
            1);
  // New events must find the migrated row by its key: 7 + 1 = 8, not a second row for t = 0.
  S().IncreaseNumQueued({kMay17, 0});
  EXPECT_EQ(Int("SELECT queued FROM counters WHERE t = 0"), 8);
}

}  // namespace
}  // namespace korvid::db
