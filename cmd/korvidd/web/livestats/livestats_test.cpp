// The dashboard's stream data: the record, the period series and datasets, and the shared feed
// that reads the stores once for every open stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvidd/web/livestats/feed.h"
#include "cmd/korvidd/web/livestats/figures.h"
#include "cmd/korvidd/web/livestats/labels.h"
#include "internal/backends/stats.h"
#include "internal/db/stats/stats.h"

namespace korvid::web::livestats {
namespace {

using nlohmann::json;

// 2026-06-10 20:00:00 UTC: 2026-06-11 05:00 in Tokyo.
constexpr std::int64_t kNow = 1781121600;
// 2026-03-31 12:00:00 UTC.
constexpr std::int64_t kMarch31 = 1774958400;

// The placeholders are reached in two ways: with no global statistics at all, and with statistics
// that count 0 messages although MsgSize is 99.
TEST(DashboardRecord, AnEmptyArchiveStreamsZerosAndNoPercentages) {
  DashboardInputs unread, no_messages;
  no_messages.global = tables::GlobalArchivingStats{.MsgSize = 99};
  for (const DashboardInputs& in : {unread, no_messages}) {
    json r = DashboardRecord(in);
    EXPECT_EQ(r["msgs"], "0");
    EXPECT_EQ(r["msg_size"], "0");
    EXPECT_EQ(r["msg_archived_bytes"], "0");
    EXPECT_EQ(r["msg_saved_percentage"], "");
    EXPECT_EQ(r["att_saved_percentage"], "");
    EXPECT_EQ(r["fts_doc_size"], "0");
    EXPECT_EQ(r["smtp_queued"], "0");
  }
}

// Exactly the keys of the stream, whatever is read: nothing else can leak into it.
TEST(DashboardRecord, FiguresOfAnArchive) {
  DashboardInputs in;
  in.smtp_queued = 4;
  in.smtp_parse_errors = 1;
  // Messages shrink: 1000 - 625 = 375 saved, or 37.50%. Attachments grow: 2048 - 4096 = -2048,
  // which takes the path where nothing was saved.
  in.global = tables::GlobalArchivingStats{.Msgs = 3,
                                           .MsgSize = 1000,
                                           .MsgArchivedSize = 625,
                                           .MsgSavedSize = 375,
                                           .Attachments = 2,
                                           .AttSize = 2048,
                                           .AttArchivedSize = 4096,
                                           .AttSavedSize = -2048};
  // The index is present but empty: its document and file counts are copied, while the 5000 bytes
  // must not show up as a size.
  in.index = fts::Stats{.DocCount = 0, .CurOnDiskBytes = 5000, .CurOnDiskFiles = 7};
  json r = DashboardRecord(in);
  std::set<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.insert(k);
  // Comparing whole sets fails on a missing key as well as on an extra one.
  EXPECT_EQ(keys,
            (std::set<std::string>{"smtp_queued", "smtp_parse_errors", "msgs", "msg_size",
                                   "msg_archived_size", "msg_archived_bytes", "msg_saved_size",
                                   "msg_saved_bytes", "msg_saved_percentage", "attachments",
                                   "att_size", "att_archived_size", "att_archived_bytes",
                                   "att_saved_size", "att_saved_bytes", "att_saved_percentage",
                                   "fts_doc_count", "fts_on_disk_files", "fts_doc_size"}));
  EXPECT_EQ(r["smtp_queued"], "4");
  EXPECT_EQ(r["smtp_parse_errors"], "1");
  EXPECT_EQ(r["msgs"], "3");
  EXPECT_EQ(r["msg_size"], "1000 B");
  EXPECT_EQ(r["msg_archived_size"], "625 B");
  // Compared as a JSON number; a string "625" would not be equal.
  EXPECT_EQ(r["msg_archived_bytes"], 625);
  EXPECT_EQ(r["msg_saved_size"], "375 B");
  EXPECT_EQ(r["msg_saved_bytes"], 375);
  EXPECT_EQ(r["msg_saved_percentage"], "(37.50%)");
  EXPECT_EQ(r["att_size"], "2.0 KiB");
  EXPECT_EQ(r["att_archived_bytes"], 4096);
  // Nothing saved: the saved figures keep their "0" and the percentage is empty.
  EXPECT_EQ(r["att_saved_size"], "0");
  EXPECT_EQ(r["att_saved_bytes"], "0");
  EXPECT_EQ(r["att_saved_percentage"], "");
  // An index without documents shows no size.
  EXPECT_EQ(r["fts_doc_count"], "0");
  EXPECT_EQ(r["fts_on_disk_files"], "7");
  EXPECT_EQ(r["fts_doc_size"], "0");
  // A record of one key has just one possible text, so the framing can be compared byte for byte.
  EXPECT_EQ(DashboardEvent(json{{"msgs", "3"}}), "data:{\"msgs\":\"3\"}\n\n");
}

TEST(SavingsPercentage, TwoDecimalsInParenthesesOnlyWhenBothArePositive) {
  struct Case {
    std::int64_t saved;
    std::uint64_t raw;
    std::string want;
  };
  // 1/3 shows the rounding to two decimals, 1000/1000 the upper end of ordinary savings, and 5/0
  // that a zero size returns before the division.
  for (const Case& c :
       {Case{375, 1000, "(37.50%)"}, Case{1, 3, "(33.33%)"}, Case{1000, 1000, "(100.00%)"},
        Case{0, 1000, ""}, Case{-5, 1000, ""}, Case{5, 0, ""}}) {
    EXPECT_EQ(SavingsPercentage(c.saved, c.raw), c.want) << c.saved << "/" << c.raw;
  }
}

TEST(GenStatsDatasets, EachCounterLandsAtTheLabelOfItsKey) {
  // The middle key, 2026061019, has no counter below, so each dataset must hold a 0 in second
  // place.
  Periods p{{"18:00", "19:00", "20:00"}, {2026061018, 2026061019, 2026061020}};
  std::vector<tables::StatsCounter> counters = {
      {.T = 2026061020, .Archived = 5, .Duplicated = 1, .Rejected = 2, .DuplicatedAtts = 3},
      {.T = 2026061018, .Archived = 7},
      {.T = 2026061017, .Archived = 100},  // not asked for
  };
  // nlohmann reads a braced list as an object when every element is a pair that starts with a
  // string. The outer lists become objects that way, and the lists of three become arrays.
  json want = {{"labels", {"18:00", "19:00", "20:00"}},
               {"datasets",
                {{"rejected", {0, 0, 2}},
                 {"archived", {7, 0, 5}},
                 {"duplicated", {0, 0, 1}},
                 {"duplicatedAtt", {0, 0, 3}}}}};
  EXPECT_EQ(GenStatsDatasets(p, counters), want);
  EXPECT_EQ(CounterEvent("hourly", "{}"), "event:hourly\ndata: {}\n\n");
}

// Labels are the reader's local periods; keys the UTC periods the store files counters under.
TEST(GenStatsLabels, AZoneEastOfUTCLabelsLocallyAndKeysInUTC) {
  // Tokyo is nine hours ahead, so 20:00 UTC on 10 June is labelled 05:00. The first of the 24
  // periods lies 23 hours earlier: 21:00 UTC on 9 June, which is 06:00 on 10 June in Tokyo.
  auto hours = GenStatsLabels(kHourly, "Asia/Tokyo", kNow);
  ASSERT_TRUE(hours) << hours.error().message();
  ASSERT_EQ(hours->labels.size(), 24u);
  EXPECT_EQ(hours->labels.back(), "05:00");
  EXPECT_EQ(hours->keys.back(), 2026061020);
  EXPECT_EQ(hours->labels.front(), "06:00");
  EXPECT_EQ(hours->keys.front(), 2026060921);

  // One instant can fall on two dates: the last period is labelled 11 June and keyed 10 June.
  auto days = GenStatsLabels(kDaily, "Asia/Tokyo", kNow);
  ASSERT_TRUE(days) << days.error().message();
  ASSERT_EQ(days->labels.size(), 30u);
  EXPECT_EQ(days->labels.back(), "06-11");
  EXPECT_EQ(days->keys.back(), 20260610);

  auto utc = GenStatsLabels(kHourly, "", kNow);
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->labels.back(), "20:00");
  EXPECT_FALSE(GenStatsLabels(kHourly, "Mars/Olympus", kNow));
}

// From the 31st, the month before a shorter month is that month (its last day), so every
// month of the series appears once.
TEST(GenStatsLabels, MonthsStepBackByCalendarMonthsFromTheEndOfAMonth) {
  auto months = GenStatsLabels(kMonthly, "UTC", kMarch31);
  ASSERT_TRUE(months) << months.error().message();
  EXPECT_EQ(months->labels, (std::vector<std::string>{"2025-04", "2025-05", "2025-06", "2025-07",
                                                      "2025-08", "2025-09", "2025-10", "2025-11",
                                                      "2025-12", "2026-01", "2026-02", "2026-03"}));
  EXPECT_EQ(months->keys.front(), 202504);
  // One step back from 31 March. Carrying the surplus days of "31 February" over would land on 3
  // March and give 202603 twice.
  EXPECT_EQ(months->keys[10], 202602);
  EXPECT_EQ(months->keys.back(), 202603);
}

// A store that counts its reads and takes a while over each, as a busy disk would.
class CountingStats final : public backends::StatsBackend {
 public:
  // The wrapped store is borrowed, so it must outlive this object.
  explicit CountingStats(backends::StatsBackend& inner) : inner_(inner) {}
  void IncreaseStatsCounters(backends::StatsTime t,
                             const std::map<std::string, std::int64_t>& values) override {
    inner_.IncreaseStatsCounters(t, values);
  }
  Result<std::vector<tables::StatsCounter>> GetStatsCounters(
      std::span<const std::int64_t> keys) override {
    // Counted before the pause, so a read still under way is already included. Only reads are
    // counted; IncreaseStatsCounters passes straight through.
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return inner_.GetStatsCounters(keys);
  }
  // Atomic because the streams of a test may call in from several threads.
  std::atomic<int> reads{0};

 private:
  backends::StatsBackend& inner_;
};

// Gives each test a statistics store in a directory of its own, named by process and test, and
// puts the counting wrapper in front of it. Tests write through `stats_` and let the feed read
// through `counting_`.
class LiveFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("livestats_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process number may have left, so that the store
    // starts without counters.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto stats = db::OpenStatsStore((dir_ / "stats.db").string());
    // The exception fails the test before its body runs. TearDown still follows, and resetting
    // pointers that were never filled does nothing.
    if (!stats) throw std::runtime_error(stats.error().message());
    stats_ = std::move(*stats);
    counting_ = std::make_unique<CountingStats>(*stats_);
  }
  void TearDown() override {
    // The wrapper refers to the store, so it goes first; the store goes before the directory that
    // holds its file.
    counting_.reset();
    stats_.reset();
    std::filesystem::remove_all(dir_);
  }

  Sources Fed() {
    // The clock is fixed at kNow, so labels and keys do not depend on when the test runs. The feed
    // borrows `counting_`, which lasts until TearDown, after the test's local feed is gone.
    return Sources{.stats = counting_.get(), .now = [] { return kNow; }};
  }

  std::filesystem::path dir_;
  std::unique_ptr<backends::StatsBackend> stats_;
  std::unique_ptr<CountingStats> counting_;
};

// A hundred streams asking at once cost one read of each series, not a hundred.
TEST_F(LiveFeedTest, StreamsAskingTogetherShareOneRead) {
  // Filed at kNow, so the 2 belongs to the last hour of the series.
  stats_->IncreaseStatsCounters(backends::StatsTime{.unix_seconds = kNow}, {{"archived", 2}});
  // With an age of an hour, the first figures stay current for the whole test.
  LiveFeed feed(Fed(), std::chrono::hours(1));
  // Sized before the threads start: each one writes its own element, and the vector never
  // reallocates under them.
  std::vector<std::string> got(100);
  {
    // A jthread joins when destroyed, so leaving this block waits for all hundred answers before
    // `got` is read.
    std::vector<std::jthread> streams;
    for (auto& out : got) streams.emplace_back([&] { out = feed.CounterEvents("Asia/Tokyo"); });
  }
  EXPECT_EQ(counting_->reads, 3);  // hourly, monthly, daily
  for (const auto& text : got) EXPECT_EQ(text, got.front());
  // The events in their order, each with its figures.
  const std::string& text = got.front();
  const auto hourly = text.find("event:hourly\ndata: {");
  const auto monthly = text.find("event:monthly\ndata: {");
  const auto daily = text.find("event:daily\ndata: {");
  ASSERT_NE(hourly, std::string::npos) << text;
  EXPECT_LT(hourly, monthly);
  EXPECT_LT(monthly, daily);
  // The 23 hours without counters come first, then the current one. The key is in UTC, so the
  // Tokyo labels do not move the figure.
  EXPECT_NE(text.find("\"archived\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2]"),
            std::string::npos)
      << text;
  // Another zone is its own series.
  feed.CounterEvents("UTC");
  // Three reads for Tokyo plus three for UTC.
  EXPECT_EQ(counting_->reads, 6);
}

TEST_F(LiveFeedTest, FiguresOlderThanTheirAgeAreReadAgain) {
  // With an age of zero nothing is reused: two calls of three reads each make 6.
  LiveFeed feed(Fed(), std::chrono::milliseconds(0));
  feed.CounterEvents("UTC");
  feed.CounterEvents("UTC");
  EXPECT_EQ(counting_->reads, 6);
}

TEST_F(LiveFeedTest, AnUnknownZoneSendsErrorEvents) {
  // An unknown zone gives no period keys to ask for: each series still sends its event, and the
  // store is not read.
  LiveFeed feed(Fed());
  EXPECT_EQ(feed.CounterEvents("Mars/Olympus"),
            "event:hourly\ndata: INTERNAL_SERVER_ERROR\n\n"
            "event:monthly\ndata: INTERNAL_SERVER_ERROR\n\n"
            "event:daily\ndata: INTERNAL_SERVER_ERROR\n\n");
  EXPECT_EQ(counting_->reads, 0);
}

}  // namespace
}  // namespace korvid::web::livestats
