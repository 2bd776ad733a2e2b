/*
 * Runs the archiving statistics store against a real SQLite file in a temporary directory. The
 * tests feed it messages with fixed figures and a fixed date, then read the results back through
 * the store's own queries or through raw SQL on the same database handle. Fixed input makes each
 * expected row computable by hand: figures are multiples of one message, and time keys come from
 * one moment on the sender's clock. Two tests write from several threads and read only after the
 * threads have joined. The last one plants rows directly and checks which survive a cleanup at a
 * given time.
 */
#include "internal/db/stats/archiving_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/stats/stats.h"

namespace korvid::db {

using backends::ArchivingStatsBackend;
using backends::NewMessageStatistics;
using backends::StatsTime;
using tables::ArchivingStats;
using tables::GlobalArchivingStats;
using tables::StatsDomain;
namespace {

// 2024-05-17 13:45:00 UTC; written in the Date header as 15:45 +0200.
constexpr std::int64_t kMay17 = 1715953500;
// The second member is the offset in seconds. It moves the hour from 13 to 15, so a key built from
// UTC would differ from the expected one.
constexpr StatsTime kDate{kMay17, 2 * 3600};
// Year, month, day and hour key of kDate, from coarse to fine. The per-account tables get no
// all-time key 0, which is why four keys and not five are expected.
const std::vector<std::int64_t> kKeys = {2024, 202405, 20240517, 2024051715};

// A 1000-byte message with two attachments (one already stored): 500 decoded attachment bytes
// of which 200 were newly written, and a 200-byte message blob.
constexpr NewMessageStatistics kFigures{.MsgSize = 1000,
                                        .MsgArchivedSize = 400,
                                        .MsgSavedSize = 600,
                                        .NumAttachments = 2,
                                        .NumDuplicatedAtts = 1,
                                        .AttSize = 500,
                                        .AttArchivedSize = 200,
                                        .AttSavedSize = 300};

// Gives each test its own database file and store, plus raw SQL access to check or plant rows that
// the store's interface does not show.
class ArchivingStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/archiving_stats_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    database_ = InitSQLiteDB(dir_ + "/stats.db").value();
    // The handle is shared and not moved, because the helpers below run SQL on the same database.
    auto s = NewArchivingStatsStore(database_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store goes first, then the fixture's own handle, and the files are deleted only after
    // the databases are closed.
    store_.reset();
    database_.reset();
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }
  // Returns the first column of the first row. A failed step and an empty result both fail the
  // test, so use it with queries that must yield a row, such as COUNT.
  std::int64_t Int(std::string_view sql) {
    auto conn = database_->Acquire();
    auto s = conn.Prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->Step().value_or(false)) << sql;
    return s->ColumnInt64(0);
  }
  void Exec(std::string_view sql) {
    auto conn = database_->Acquire();
    // A failed ASSERT returns from this helper only; the calling test records the failure and
    // carries on.
    ASSERT_TRUE(conn.Exec(sql));
  }
  // The all-time (yearly) figures of one account.
  ArchivingStats AllTime(const std::string& account) {
    // With no time keys in the query, the yearly rows are summed into a single row whose T is 0.
    auto rows = store_->QueryStats({.Account = account});
    EXPECT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), 1u) << account;
    // The default value lets the caller's comparison run, and fail, without calling front on an
    // empty vector.
    return rows->empty() ? ArchivingStats{} : rows->front();
  }

  std::string dir_;
  std::shared_ptr<Database> database_;
  std::unique_ptr<ArchivingStatsBackend> store_;
};

// The same per-message figures on every row of the message.
ArchivingStats Expect(std::uint64_t sent, std::uint64_t received) {
  ArchivingStats a;
  // The direction counts scale with the number of addresses: two recipients in b.example give
  // NumReceived 2 and ReceivedSize 2000.
  a.NumSent = sent;
  a.SentSize = sent * 1000;
  a.NumReceived = received;
  a.ReceivedSize = received * 1000;
  // From here on the figures belong to the message and not to its recipients, so they count once
  // per row. The b.example row has NumReceived 2 but NumArchived 1 and MsgSize 1000.
  a.NumArchived = 1;
  a.NumAttachments = 2;
  a.NumDuplicatedAtts = 1;
  a.MsgSize = 1000;
  a.MsgArchivedSize = 400;
  a.MsgSavedSize = 600;
  a.AttSize = 500;
  a.AttArchivedSize = 200;
  a.AttSavedSize = 300;
  return a;
}

TEST_F(ArchivingStatsTest, OneMessageFromDomainAToTwoInBAndOneInC) {
  store_->UpdatePerAccountArchivingStats(
      {.FromEmail = "alice@a.example",
       .FromDomain = "a.example",
       .Recipients = {"bob@b.example", "carol@b.example", "dave@c.example"},
       .Date = kDate},
      kFigures);

  // Six entries at the four keys of the sender's clock (15:45 +0200, not 13:45 UTC).
  EXPECT_EQ(Int("SELECT COUNT(*) FROM domains"), 12);
  // One sender and three recipients make four mailboxes, each with four keys, so 16 rows. The 12
  // domain rows above are three domains times four keys.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM mailboxes"), 16);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM domains WHERE t = 2024051715"), 3);
  // Hour 13 is the UTC hour; a row here would mean that the offset had been ignored.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM domains WHERE t = 2024051713"), 0);

  struct Case {
    std::string account;
    std::uint64_t sent, received;
  };
  const Case cases[] = {
      {"a.example", 1, 0},       {"b.example", 0, 2},     {"c.example", 0, 1},
      {"alice@a.example", 1, 0}, {"bob@b.example", 0, 1}, {"carol@b.example", 0, 1},
      {"dave@c.example", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    ArchivingStats want = Expect(c.sent, c.received);
    // T is still 0 in the expected value at this point, which matches the summed row. The loop
    // below sets it key by key.
    EXPECT_EQ(AllTime(c.account), want);
    auto per_key = store_->GetPerAccountArchivingStats(c.account, kKeys);
    ASSERT_TRUE(per_key);
    ASSERT_EQ(per_key->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      // Only T changes between the four rows: a single message leaves the same figures at each
      // granularity. The comparison by index also fixes the order of the rows.
      want.T = kKeys[i];
      EXPECT_EQ((*per_key)[i], want);
    }
  }
  auto mailboxes = store_->GetMailboxesStatsByEmails({"carol@b.example", "nobody@b.example"});
  ASSERT_TRUE(mailboxes);
  // An address without rows is left out of the answer instead of coming back with zeros.
  ASSERT_EQ(mailboxes->size(), 1u);
  EXPECT_EQ((*mailboxes)[0].Domain, "b.example");
  EXPECT_EQ((*mailboxes)[0].ReceivedSize, 1000u);
  // The column defaults to 0, so a positive value shows that it was filled in.
  EXPECT_GT((*mailboxes)[0].FirstArchived, 0);
}

TEST_F(ArchivingStatsTest, SelfSentOwnedAndRepeatedMessagesAddUp) {
  // Sent to oneself: one sent and one received for the mailbox and its domain.
  store_->UpdatePerAccountArchivingStats({.FromEmail = "alice@a.example",
                                          .FromDomain = "a.example",
                                          .Recipients = {"alice@a.example"},
                                          .Date = kDate},
                                         kFigures);
  // Both directions land in one row, yet Expect still wants NumArchived 1: it is a single message.
  EXPECT_EQ(AllTime("alice@a.example"), Expect(1, 1));
  EXPECT_EQ(AllTime("a.example"), Expect(1, 1));

  // EnvelopeTos (the owner of an imported message) win over the header recipients.
  store_->UpdatePerAccountArchivingStats({.FromEmail = "",
                                          .EnvelopeTos = {"owner@a.example"},
                                          .Recipients = {"someone@z.example"},
                                          .Date = kDate},
                                         kFigures);
  EXPECT_EQ(AllTime("owner@a.example"), Expect(0, 1));
  // The header recipient was passed over entirely, so its domain has no row at all and the result
  // is empty, not a row of zeros.
  EXPECT_TRUE(store_->QueryStats({.Account = "z.example"})->empty());

  // The a.example domain row now holds two messages; first_archived stays, last moves.
  Exec("UPDATE domains SET first_archived = 5, last_archived = 5");
  store_->UpdatePerAccountArchivingStats({.FromEmail = "alice@a.example",
                                          .FromDomain = "a.example",
                                          .Recipients = {"x@q.example"},
                                          .Date = kDate},
                                         kFigures);
  EXPECT_EQ(Int("SELECT num_archived FROM domains WHERE domain = 'a.example' AND t = 2024"), 3);
  EXPECT_EQ(Int("SELECT num_sent FROM domains WHERE domain = 'a.example' AND t = 2024"), 2);
  // The value 5 was planted by the UPDATE above. Finding it again proves that a later message
  // leaves the first time alone, while the next check needs the last time to have moved on.
  EXPECT_EQ(Int("SELECT first_archived FROM domains WHERE domain = 'a.example' AND t = 2024"), 5);
  EXPECT_GT(Int("SELECT last_archived FROM domains WHERE domain = 'a.example' AND t = 2024"), 5);
}

TEST_F(ArchivingStatsTest, ParallelUpdatesAddUp) {
  {
    // The vector lives in its own block because jthread joins on destruction: leaving the block
    // ends all writes before the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          store_->UpdatePerAccountArchivingStats({.FromEmail = "alice@a.example",
                                                  .FromDomain = "a.example",
                                                  .Recipients = {"bob@b.example"},
                                                  .Date = kDate},
                                                 kFigures);
          // ASSERT inside the lambda ends only this thread's work; the missing messages then show
          // up in the totals below as well.
          ASSERT_TRUE(store_->UpdateGlobalArchivingStats(kFigures));
        }
      });
    }
  }
  // 8 threads with 10 messages each make 80; a lost update would leave a smaller number.
  EXPECT_EQ(AllTime("b.example").NumReceived, 80u);
  EXPECT_EQ(store_->GetGlobalArchivingStats()->Msgs, 80u);
}

// One call records a message everywhere: per-account rows, the all-time row and the counters at
// its Date; concurrent callers of both stores on the file share commits and lose nothing.
TEST_F(ArchivingStatsTest, AddArchivedMessageRecordsEverythingFromConcurrentCallers) {
  // A second store on the same handle, so both kinds of writes compete for one file.
  auto counters = NewStatsStore(database_).value();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          ASSERT_TRUE(store_->AddArchivedMessage({.FromEmail = "alice@a.example",
                                                  .FromDomain = "a.example",
                                                  .Recipients = {"bob@b.example"},
                                                  .Date = kDate},
                                                 kFigures));
          counters->IncreaseNumQueued(kDate);
        }
      });
    }
  }
  EXPECT_EQ(AllTime("b.example").NumReceived, 60u);
  EXPECT_EQ(AllTime("alice@a.example").NumSent, 60u);
  EXPECT_EQ(store_->GetGlobalArchivingStats()->Msgs, 60u);
  // 15:45 on the sender's clock.
  auto rows = counters->GetStatsCounters(std::vector<std::int64_t>{0, 2024051715}).value();
  // Key 0 is the all-time row of the counters. All messages share one date, so it must equal the
  // row of that hour.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.Archived, 60u) << row.T;
    EXPECT_EQ(row.Queued, 60u) << row.T;
    // 60 messages of 1000 bytes each. By the same rule, 60 times 400 gives 24000 archived bytes,
    // and 60 times 2 gives 120 attachments.
    EXPECT_EQ(row.Size, 60000u) << row.T;
    EXPECT_EQ(row.SizeArchived, 24000u) << row.T;
    EXPECT_EQ(row.Attachments, 120u) << row.T;
    EXPECT_EQ(row.DuplicatedAtts, 60u) << row.T;
  }
}

TEST_F(ArchivingStatsTest, GlobalTotals) {
  // Before the first update the totals read as zeros and not as an error.
  EXPECT_EQ(store_->GetGlobalArchivingStats().value(), GlobalArchivingStats{});
  ASSERT_TRUE(store_->UpdateGlobalArchivingStats(kFigures));
  NewMessageStatistics bigger_than_raw = kFigures;
  bigger_than_raw.MsgSavedSize = -50;  // a small message may grow when sealed
  bigger_than_raw.AttSavedSize = -7;
  ASSERT_TRUE(store_->UpdateGlobalArchivingStats(bigger_than_raw));
  // The saved sizes are signed sums: 600 - 50 = 550 and 300 - 7 = 293. The other fields are simply
  // doubled.
  EXPECT_EQ(store_->GetGlobalArchivingStats().value(), (GlobalArchivingStats{.T = 0,
                                                                             .Msgs = 2,
                                                                             .MsgSize = 2000,
                                                                             .MsgArchivedSize = 800,
                                                                             .MsgSavedSize = 550,
                                                                             .Attachments = 4,
                                                                             .AttSize = 1000,
                                                                             .AttArchivedSize = 400,
                                                                             .AttSavedSize = 293}));
  // Both updates went into the same row instead of adding one each.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM archiving"), 1);
}

TEST_F(ArchivingStatsTest, Queries) {
  // The recipients arrive out of alphabetical order, so the paging checks below can tell sorting
  // by email from insertion order.
  for (std::string_view who : {"carol@b.example", "bob@b.example", "erin@b.example"}) {
    store_->UpdatePerAccountArchivingStats({.FromEmail = "alice@a.example",
                                            .FromDomain = "a.example",
                                            .Recipients = {std::string(who)},
                                            .Date = kDate},
                                           kFigures);
  }
  // Next year's message adds a second yearly row.
  store_->UpdatePerAccountArchivingStats({.FromEmail = "alice@a.example",
                                          .FromDomain = "a.example",
                                          .Recipients = {"bob@b.example"},
                                          .Date = {kMay17 + 365 * 86400, 0}},
                                         kFigures);

  // A malformed account and an empty one are refused with different messages, which callers may
  // compare as text.
  EXPECT_EQ(store_->GetPerAccountArchivingStats("not an account", std::nullopt).error().message(),
            "INVALID_ACCOUNT");
  EXPECT_EQ(store_->QueryStats({.Account = ""}).error().message(), "DOMAIN_OR_MAILBOX_IS_REQUIRED");

  // Without keys: one row per year; QueryStats sums them into one all-time row.
  auto yearly = store_->GetPerAccountArchivingStats("b.example", std::nullopt).value();
  ASSERT_EQ(yearly.size(), 2u);
  EXPECT_EQ(yearly[0].T, 2024);
  EXPECT_EQ(yearly[0].NumReceived, 3u);
  EXPECT_EQ(yearly[1].T, 2025);
  EXPECT_EQ(AllTime("b.example").NumReceived, 4u);
  EXPECT_EQ(AllTime("b.example").T, 0);

  // A key asked twice (year 2024 and again in the months) is asked once; a key without rows
  // is absent.
  auto rows = store_->QueryStats(
      {.Account = "b.example", .Year = {2024}, .Month = {2024, 202405}, .Day = {20240101}});
  ASSERT_TRUE(rows);
  // Of the three distinct keys asked, only 2024 and 202405 have rows; nothing was archived on 1
  // January.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].T, 2024);
  EXPECT_EQ((*rows)[0].NumReceived, 3u);
  EXPECT_EQ((*rows)[1].T, 202405);

  auto domains = store_->GetDomainStatses({"b.example", "none.example"}, std::nullopt).value();
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains["b.example"].NumReceived, 4u);
  EXPECT_EQ(domains["b.example"].MsgSize, 4000);
  // Unlike the mailbox lookup, a domain without rows still gets an entry, holding its name and
  // zeros.
  EXPECT_EQ(domains["none.example"], (StatsDomain{{}, "none.example"}));
  // With an explicit key only that year counts: one message in 2025 instead of the four over both
  // years.
  EXPECT_EQ(store_->GetDomainStatses({"b.example"}, std::vector<std::int64_t>{2025})
                .value()["b.example"]
                .NumReceived,
            1u);
  EXPECT_TRUE(store_->GetDomainStatses({}, std::nullopt).value().empty());

  // Paging: page 0 counts as page 1.
  auto first = store_->GetMailboxesStatsByDomain("b.example", 0, 2).value();
  // Total counts the mailboxes of the whole domain, not those on the page.
  EXPECT_EQ(first.Total, 3);
  ASSERT_EQ(first.Mailboxes.size(), 2u);
  EXPECT_EQ(first.Mailboxes[0].Email, "bob@b.example");
  // Bob has a row in each year, and they are merged into one entry: two messages of 1000 bytes.
  EXPECT_EQ(first.Mailboxes[0].ReceivedSize, 2000u);
  EXPECT_EQ(first.Mailboxes[1].Email, "carol@b.example");
  auto second = store_->GetMailboxesStatsByDomain("b.example", 2, 2).value();
  // Three mailboxes at two per page leave one for the second page.
  ASSERT_EQ(second.Mailboxes.size(), 1u);
  EXPECT_EQ(second.Mailboxes[0].Email, "erin@b.example");

  auto emails = store_->GetPagedEmailsUnderDomain("b.example", 2, 2).value();
  EXPECT_EQ(emails.Total, 3);
  EXPECT_EQ(emails.Emails, std::vector<std::string>{"erin@b.example"});
  EXPECT_TRUE(store_->GetMailboxesStatsByEmails({}).value().empty());
}

TEST_F(ArchivingStatsTest, CleanupKeepsTwoYears) {
  for (std::string_view table : {"archiving", "counters"}) {
    Exec(
        fmt::format("INSERT INTO {} (t) VALUES (0), (2024), (202405), (20240517), (20240518), "
                    "(2024051723), (2024051800)",
                    table));
  }
  // These two tables get no row for key 0, so the all-time check at the end concerns the counters.
  for (std::int64_t t : {2024LL, 202405LL, 20240517LL, 20240518LL, 2024051723LL, 2024051800LL}) {
    Exec(fmt::format("INSERT INTO domains (domain, t) VALUES ('a.example', {})", t));
    Exec(
        fmt::format("INSERT INTO mailboxes (email, domain, t) VALUES ('x@a.example', "
                    "'a.example', {})",
                    t));
  }
  // 2026-05-17 10:00 UTC.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 5 / 17} + std::chrono::hours{10};
  // Two years before this moment is 17 May 2024. That day goes as a whole, up to its hour 23,
  // although the clock shows only 10:00; 18 May and its hour 0 stay.
  ASSERT_TRUE(store_->CleanupDB(now));
  for (std::string_view table : {"archiving", "counters", "domains", "mailboxes"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Int(fmt::format("SELECT COUNT(*) FROM {} WHERE t IN (20240517, 2024051723)", table)),
              0);
    // The year and month rows of 2024 survive even though a day inside them was removed, so
    // long-term totals are kept.
    EXPECT_EQ(Int(fmt::format("SELECT COUNT(*) FROM {} WHERE t IN (2024, 202405, 20240518, "
                              "2024051800)",
                              table)),
              4);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM counters WHERE t = 0"), 1);
}

}  // namespace
}  // namespace korvid::db
