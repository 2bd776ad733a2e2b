/*
 * Checks zone offsets, date formatting, wall-clock parsing and calendar stepping against expected
 * instants that Epoch builds from UTC calendar fields. The formatting tests run on a fixture that
 * swaps the process-wide default logger for a capturing one and puts the old one back, so they can
 * also check which inputs cause a warning. Two zone tests change the TZ environment variable,
 * which the whole process shares, and restore it at their end. Zone data comes from the installed
 * zoneinfo files, so the expected offsets depend on the rules found there.
 */
#include "corekit/timeutils/timeutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "corekit/files.h"
#include "corekit/logger/logger.h"
#include "corekit/timeutils/civil.h"
#include "corekit/timeutils/tzfile.h"

namespace korvid::timeutils {
namespace {

// Reads the fields as UTC, so a local time in a zone is written here with its offset already taken
// off. Nothing is range-checked: Epoch(1970, 1, 1, 0, 1) is 60, and years before 1970 give
// negative values.
constexpr std::int64_t Epoch(std::int64_t y, int mo, int d, int h, int mi, int s = 0) {
  return internal::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Keeps the warnings logged during a test.
class CaptureLogger : public logger::Logger {
 public:
  // The message is copied because the view need not outlive the call. Other levels are dropped, so
  // the tests can compare the number of warnings exactly.
  void Log(logger::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    if (level == logger::Level::kWarn) warnings_.emplace_back(message);
  }
  Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
  // Saying yes for each level keeps a caller that asks first from skipping a warning the test is
  // waiting for.
  bool Enabled(logger::Level) const override { return true; }
  // Returns a copy made under the lock, so a test can walk the list while logging goes on.
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

 private:
  std::mutex mu_;  // guards warnings_
  std::vector<std::string> warnings_;
};

// The test framework builds a new fixture object for each test, so capture_ starts with no
// warnings and one test's messages cannot be counted in another.
class TimeUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old logger must be fetched before SetDefault replaces it, or TearDown would have nothing
    // to put back.
    previous_ = logger::Default();
    logger::SetDefault(capture_);
  }
  void TearDown() override { logger::SetDefault(previous_); }

  std::shared_ptr<CaptureLogger> capture_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<logger::Logger> previous_;
};

TEST(TimeZones, FixedList) {
  const auto zones = TimeZones();
  EXPECT_EQ(zones.front(), "Africa/Abidjan");
  EXPECT_EQ(zones.back(), "Zulu");
  EXPECT_EQ(zones.size(), 597u);
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
  // Looks at neighbours only, which proves the whole list free of duplicates because the line
  // above has shown it to be sorted.
  EXPECT_EQ(std::adjacent_find(zones.begin(), zones.end()), zones.end());
  for (std::string_view name : {"GB", "PRC", "US/Pacific", "UTC", "Europe/Berlin", "Etc/GMT+5"}) {
    EXPECT_TRUE(IsKnownTimeZone(name)) << name;
  }
  // Near misses: names are case-sensitive, a trailing slash is not trimmed, and path-like names or
  // other entries of a zoneinfo directory do not count as zones.
  for (std::string_view name : {"", "europe/berlin", "Factory", "posixrules", "localtime",
                                "../../etc/passwd", "Europe/Berlin/", "right/UTC"}) {
    EXPECT_FALSE(IsKnownTimeZone(name)) << name;
  }
}

// Every listed zone loads, and its offsets agree with the C library reading the same data.
// Instants far beyond the last stored transition exercise the zone's yearly rule.
TEST(Zone, AgreesWithCLibraryForEveryListedZone) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer serves only to tell an unset variable from a set one.
  const std::string saved_tz = saved != nullptr ? saved : "";
  std::vector<std::int64_t> instants = {Epoch(1890, 6, 1, 12, 0), Epoch(1944, 1, 1, 0, 0), 0,
                                        Epoch(2000, 2, 29, 23, 59)};
  for (std::int64_t y : {2024, 2026, 2037, 2038, 2050, 2100}) {
    for (int m = 1; m <= 12; ++m) instants.push_back(Epoch(y, m, 15, 3, 30));
    // Near the usual change dates.
    for (int d : {24, 25, 26, 27, 28, 29, 30, 31}) {
      // European clocks change on the last Sunday of the month at 01:00 UTC, a day from 25 to 31.
      // In March 01:30 falls half an hour after the change, in October 00:59 falls one minute
      // before it.
      instants.push_back(Epoch(y, 3, d, 1, 30));
      instants.push_back(Epoch(y, 10, d, 0, 59));
    }
  }
  int checked = 0;
  for (std::string_view name : TimeZones()) {
    auto zone = Zone::Load(name);
    ASSERT_TRUE(zone.has_value()) << name << ": " << zone.error().message();
    // The C library takes its zone from TZ, and localtime_r is not required to notice a new value
    // by itself, hence the tzset call. Zone::Load gets the name directly and does not look at TZ.
    setenv("TZ", std::string(name).c_str(), 1);
    tzset();
    for (std::int64_t t : instants) {
      const std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ASSERT_NE(localtime_r(&tt, &tm), nullptr);
      // tm_gmtoff counts seconds east of UTC, the same sign that OffsetAt uses, so the two compare
      // directly.
      ASSERT_EQ((*zone)->OffsetAt(t), tm.tm_gmtoff) << name << " at " << t;
      ++checked;
    }
  }
  // Unset and empty are different settings: Zone::Local reads /etc/localtime for the first and
  // takes UTC for the second, so an unset variable has to be removed again.
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Guards against a loop that silently checks too little. There are 4 + 6 * (12 + 16) = 172
  // instants, and with 597 zones that makes 102684 comparisons.
  EXPECT_GT(checked, 100000);
}

TEST(Zone, LocalToUTC) {
  auto berlin = Zone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  auto sydney = Zone::Load("Australia/Sydney");
  ASSERT_TRUE(sydney.has_value());
  struct Case {
    std::string what;
    // Borrowed from the shared pointers above, which must stay alive as long as the cases are
    // used.
    const Zone* zone;
    std::int64_t local, want;
  };
  // For the skipped 02:30 on 29 March, offset +1 gives 01:30 UTC, where +2 already holds, and +2
  // gives 00:30 UTC, where +1 still holds. Neither fits, so the offset before the change wins. For
  // the repeated 02:30 on 25 October, +2 gives 00:30 UTC, before the change at 01:00, and is
  // accepted first.
  const std::vector<Case> cases = {
      {"winter", berlin->get(), Epoch(2026, 2, 3, 14, 5), Epoch(2026, 2, 3, 13, 5)},
      {"summer", berlin->get(), Epoch(2026, 7, 1, 12, 0), Epoch(2026, 7, 1, 10, 0)},
      {"skipped hour", berlin->get(), Epoch(2026, 3, 29, 2, 30), Epoch(2026, 3, 29, 1, 30)},
      {"repeated hour: earlier", berlin->get(), Epoch(2026, 10, 25, 2, 30),
       Epoch(2026, 10, 25, 0, 30)},
      {"far future", berlin->get(), Epoch(2200, 7, 1, 12, 0), Epoch(2200, 7, 1, 10, 0)},
      {"southern summer", sydney->get(), Epoch(2026, 1, 10, 12, 0), Epoch(2026, 1, 10, 1, 0)},
      {"southern winter", sydney->get(), Epoch(2026, 7, 10, 12, 0), Epoch(2026, 7, 10, 2, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.zone->LocalToUTC(c.local), c.want) << c.what;
  // LocalToUTC clamps its argument two days (172800 seconds) inside the integer range, so both
  // calls work on the same value instead of overflowing.
  EXPECT_EQ((*berlin)->LocalToUTC(std::numeric_limits<std::int64_t>::max()),
            (*berlin)->LocalToUTC(std::numeric_limits<std::int64_t>::max() - 172800));
}

// The local zone follows TZ in each of its forms, as the C library reads it.
TEST(Zone, LocalFollowsTZ) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  const std::int64_t summer = Epoch(2026, 7, 1, 12, 0);
  struct Case {
    const char* tz;  // nullptr: unset
    std::int32_t summer_offset;
  };
  // POSIX rules count offsets west of UTC as positive, so "<+0530>-5:30" means 19800 seconds east.
  // In the CET rule the summer offset is not written out and defaults to one hour more than the
  // standard one, 3600 + 3600.
  const std::vector<Case> cases = {
      {"Asia/Tokyo", 9 * 3600},
      {":Europe/Berlin", 2 * 3600},
      {"/usr/share/zoneinfo/America/New_York", -4 * 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2 * 3600},
      {"<+0530>-5:30", 5 * 3600 + 1800},
      {"", 0},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    auto zone = Zone::Local();
    ASSERT_TRUE(zone.has_value()) << c.tz << ": " << zone.error().message();
    EXPECT_EQ((*zone)->OffsetAt(summer), c.summer_offset) << c.tz;
  }
  // The first two are neither listed names nor absolute paths, so they are tried as POSIX rules
  // and fail on the abbreviation: "No" has two letters where three are needed, and ".." has none.
  // The third is an absolute path whose file cannot be read.
  for (const char* bad : {"No/Such_Zone", "../../etc/passwd", "/nonexistent/zone"}) {
    setenv("TZ", bad, 1);
    EXPECT_FALSE(Zone::Local().has_value()) << bad;
  }
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

// Damaged zone files are refused without reading out of bounds.
TEST(Zone, RejectsDamagedFiles) {
  auto data = ReadFile("/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(Zone::Parse(*data).has_value());
  // Every cut before the closing rule line loses data the zone needs.
  const std::size_t footer = data->rfind('\n', data->size() - 2);
  ASSERT_NE(footer, std::string::npos);
  for (std::size_t len = 0; len < footer; len += 3) {
    EXPECT_FALSE(Zone::Parse(std::string_view(*data).substr(0, len)).has_value()) << len;
  }
  std::string bad = *data;
  // The magic, the version byte and 15 reserved bytes take 20 bytes, then come the counts of four
  // bytes each. The fourth is the number of transitions, and its high byte alone now claims more
  // than two billion of them.
  bad[20 + 3 * 4] = '\x7f';  // v1 transition count far beyond the file
  EXPECT_FALSE(Zone::Parse(bad).has_value());
  std::string bad_rule = *data;
  // The last "CET" in the file is the start of the rule line, since "CEST" does not match. The
  // name then ends after one letter, and a broken rule must fail the whole file.
  bad_rule.replace(bad_rule.rfind("CET"), 3, "C?T");
  EXPECT_FALSE(Zone::Parse(bad_rule).has_value());
  EXPECT_FALSE(Zone::Parse("TZif").has_value());
  EXPECT_FALSE(Zone::Parse("not a zone file at all, but long enough to have a header").has_value());
}

// Each text goes through parsing, zone conversion and pattern output in one call. An unknown zone
// name such as "Mars/Olympus" means UTC here, not an error.
TEST_F(TimeUtilsTest, FormatsDateHeaders) {
  struct Case {
    std::string text, zone, pattern, want;
  };
  const std::string kIso = "yyyy-mm-dd HH:MM:SS";
  // Offsets are subtracted to reach UTC: 14:05:09 -0230 becomes 16:35:09. Of the two-digit years,
  // 26 is 2026 and 99 is 1999. Tokens match from the left and leftover letters are copied, so
  // "yyyyy" gives "2026y" and "MMM" gives "05M". hh is the 12-hour clock, which shows hour 0 as
  // 12.
  const std::vector<Case> cases = {
      {"Tue, 3 Feb 2026 14:05:09 +0100 (CET)", "Europe/Berlin", "yyyy-mm-dd HH:MM",
       "2026-02-03 14:05"},
      {"Tue, 3 Feb 2026 14:05:09 +0100 (CET)", "Mars/Olympus", "yyyy-mm-dd HH:MM",
       "2026-02-03 13:05"},
      {"Tue, 3 Feb 2026 14:05:09 +0100 (CET)", "", "yyyy-mm-dd HH:MM", "2026-02-03 13:05"},
      // The forms, in order.
      {"3 Feb 2026 14:05:09 +0100", "UTC", kIso, "2026-02-03 13:05:09"},
      {"Tue, 3 Feb 2026 14:05:09 -0230", "UTC", kIso, "2026-02-03 16:35:09"},
      {"Tue, 03 Feb 2026 14:05:09 +0000", "UTC", kIso, "2026-02-03 14:05:09"},
      {"03 Feb 26 14:05 +0100", "UTC", kIso, "2026-02-03 13:05:00"},
      {"Tue, 03 Feb 99 14:05:09 +0100", "UTC", kIso, "1999-02-03 13:05:09"},
      {"Tue, 03 Feb 26 14:05:09", "UTC", kIso, "2026-02-03 14:05:09"},
      {"Tue, 03 Feb 2026 14:05:09", "UTC", kIso, "2026-02-03 14:05:09"},
      {"Tue, 3 Feb 2026 14:05:09", "UTC", kIso, "2026-02-03 14:05:09"},
      {"2026-02-03 14:05:09 +0530", "UTC", kIso, "2026-02-03 08:35:09"},
      {"2026-02-03 14:05", "UTC", kIso, "2026-02-03 14:05:00"},
      // Zone names and comments at the end are dropped; the text is then UTC or its offset.
      {"Tue, 03 Feb 2026 14:05:09 GMT", "Europe/Berlin", kIso, "2026-02-03 15:05:09"},
      {"Tue, 3 Feb 2026 14:05:09 +0100 (+0100)", "UTC", kIso, "2026-02-03 13:05:09"},
      {"Tue, 3 Feb 2026 14:05:09 +0100 (Central European Time)", "UTC", kIso,
       "2026-02-03 13:05:09"},
      {"  Tue,  3 Feb 2026\t14:05:09 +0100 ", "UTC", kIso, "2026-02-03 13:05:09"},
      {"tue, 3 FEB 2026 14:05:09.123 +0100", "UTC", kIso, "2026-02-03 13:05:09"},
      {"Thu, 1 Jan 1970 00:59:59 +0100", "UTC", kIso, "1969-12-31 23:59:59"},
      {"Sun, 29 Mar 2026 01:30:00 +0000", "Europe/Berlin", kIso, "2026-03-29 03:30:00"},
      // Patterns.
      {"2026-02-03 14:05", "Europe/London", "dd.mm.yyyy hh:MM", "03.02.2026 02:05"},
      {"2026-02-03 00:05", "UTC", "hh:MM HH", "12:05 00"},
      {"2026-02-03 14:05", "UTC", "yyyyy [SS] MMM", "2026y [00] 05M"},
      {"2026-02-03 14:05", "UTC", "no tokens", "no tokens"},
      {"2026-02-03 14:05", "Asia/Kolkata", "", "Tue, 03 Feb 2026 19:35:00 +0530"},
      {"2026-07-03 14:05", "America/St_Johns", "", "Fri, 03 Jul 2026 11:35:00 -0230"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimestamp(c.text, c.zone, c.pattern), c.want) << c.text << " in " << c.zone;
  }
  // A fallback to UTC for an unknown zone must stay silent as well; a warning is for text that
  // cannot be parsed.
  EXPECT_TRUE(capture_->warnings().empty());
}

TEST_F(TimeUtilsTest, UnparsableTextIsReturnedWithWarning) {
  struct Case {
    std::string text, logged;
  };
  // The return value is the untouched input, while the log shows the text after cleaning: a
  // trailing zone name or comment is gone, a newline is a space and a control byte is written as
  // an escape. A string of digits is not taken for epoch seconds, and offsets of 24 hours are
  // refused.
  const std::vector<Case> cases = {
      {"not a date", ""},
      {"", ""},
      {"Tue, 30 Feb 2026 14:05:09 +0100", "Tue, 30 Feb 2026 14:05:09 +0100"},
      {"Tue, 3 Feb 2026 24:05:09 +0100", "Tue, 3 Feb 2026 24:05:09 +0100"},
      {"Tue, 3 Feb 2026 14:05:09 +2400", "Tue, 3 Feb 2026 14:05:09 +2400"},
      {"Tue, 3 Feb 2026 14:05 +0100 (CET)", "Tue, 3 Feb 2026 14:05 +0100"},
      {"Tue, 3 Feb 2026 14:05:09 +0100 trailing 42", "Tue, 3 Feb 2026 14:05:09 +0100 trailing 42"},
      {"1770123909", "1770123909"},
      {"2026-02-03 14:05:09 +0100\n\x01", "2026-02-03 14:05:09 +0100 \\x01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimestamp(c.text, "Europe/Berlin", ""), c.text);
  }
  const auto warnings = capture_->warnings();
  // Must stop the test on a mismatch, because the loop below indexes warnings by case number. It
  // also proves one warning per call.
  ASSERT_EQ(warnings.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(warnings[i], "failed parsing date to timestamp: " + cases[i].logged);
  }
}

TEST_F(TimeUtilsTest, FormatsNumbersAndTimePoints) {
  const std::int64_t t = Epoch(2026, 2, 3, 13, 5, 9);
  EXPECT_EQ(FormatTimestamp(t, "Europe/Berlin", ""), "Tue, 03 Feb 2026 14:05:09 +0100");
  EXPECT_EQ(FormatTimestamp(static_cast<std::uint64_t>(t), "America/New_York", ""),
            "Tue, 03 Feb 2026 08:05:09 -0500");
  // The extra 999 milliseconds must be cut off, not rounded up to 05:05:10.
  EXPECT_EQ(FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(t) +
                                                                  std::chrono::milliseconds(999)),
                            "US/Pacific", "yyyy-mm-dd HH:MM:SS"),
            "2026-02-03 05:05:09");
  EXPECT_EQ(FormatTimestamp(std::int64_t{0}, "UTC", ""), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(FormatTimestamp(std::int64_t{-1}, "UTC", "yyyy-mm-dd HH:MM:SS"), "1969-12-31 23:59:59");
  // Values that cannot be shown come back as they are.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(FormatTimestamp(kMax, "Europe/Berlin", ""), std::to_string(kMax));
  // Forced into a signed integer this value would be -1 and print as a date in 1969, so the plain
  // decimal text is expected.
  EXPECT_EQ(FormatTimestamp(std::numeric_limits<std::uint64_t>::max(), "UTC", ""),
            "18446744073709551615");
  EXPECT_TRUE(capture_->warnings().empty());
}

TEST(YMDHMToUTCEpoch, Converts) {
  struct Case {
    std::string text, zone;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"2026-02-03 14:05", "Europe/Berlin", Epoch(2026, 2, 3, 13, 5)},
      {"2026-02-03 14:05", "", Epoch(2026, 2, 3, 14, 5)},
      {"2026-02-03 14:05", "Nowhere/Else", Epoch(2026, 2, 3, 14, 5)},
      {"2026-07-03 14:05", "US/Pacific", Epoch(2026, 7, 3, 21, 5)},
      {"1969-12-31 23:59", "UTC", -60},
      {"2024-02-29 00:00", "Asia/Tokyo", Epoch(2024, 2, 28, 15, 0)},
  };
  for (const auto& c : cases) {
    auto got = YMDHMToUTCEpoch(c.text, c.zone);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text << " in " << c.zone;
  }
  // The form is fixed to the character: no T separator, no one-digit month, no seconds and no
  // leading space. Day numbers are checked against the calendar too, so 29 February fails in 2023.
  // Unlike an unknown zone, a bad text is an error.
  for (std::string bad : {"", "2026-02-03", "2026-02-03T14:05", "2026-2-03 14:05",
                          "2026-02-30 14:05", "2026-13-01 14:05", "2026-02-03 14:05:00",
                          "2026-02-03 14:60", " 2026-02-03 14:05", "2023-02-29 10:00"}) {
    EXPECT_FALSE(YMDHMToUTCEpoch(bad, "UTC").has_value()) << bad;
  }
}

TEST(StepsBack, CalendarStepsInTheZone) {
  using U = CalendarUnit;
  struct Case {
    std::string what;
    std::int64_t now;
    int count;
    U unit;
    std::string zone;
    std::vector<std::int64_t> want;
  };
  const std::int64_t berlin_noon = Epoch(2026, 3, 30, 10, 0);  // 12:00 CEST
  // Noon in Berlin is 11:00 UTC on 28 March and 10:00 UTC from the 29th, so the first day step is
  // 23 hours. The month-end case needs each step counted from the 31st itself: going on from the
  // shortened 29 February would give 29 January. In Tokyo 20:00 UTC on 31 January is 05:00 on 1
  // February, and a month earlier is 1 January there.
  const std::vector<Case> cases = {
      {"hours",
       Epoch(2026, 1, 1, 0, 30),
       3,
       U::kHour,
       "UTC",
       {Epoch(2025, 12, 31, 22, 30), Epoch(2025, 12, 31, 23, 30), Epoch(2026, 1, 1, 0, 30)}},
      // Noon stays noon across the change to summer time.
      {"days over DST",
       berlin_noon,
       3,
       U::kDay,
       "Europe/Berlin",
       {Epoch(2026, 3, 28, 11, 0), Epoch(2026, 3, 29, 10, 0), berlin_noon}},
      // The 31st becomes the last day of shorter months, never the start of the next month.
      {"month ends",
       Epoch(2024, 3, 31, 10, 0),
       3,
       U::kMonth,
       "",
       {Epoch(2024, 1, 31, 10, 0), Epoch(2024, 2, 29, 10, 0), Epoch(2024, 3, 31, 10, 0)}},
      {"months over a year",
       Epoch(2026, 1, 15, 0, 0),
       3,
       U::kMonth,
       "UTC",
       {Epoch(2025, 11, 15, 0, 0), Epoch(2025, 12, 15, 0, 0), Epoch(2026, 1, 15, 0, 0)}},
      // Already the 1st in Tokyo while still the 31st in UTC: the calendar is Tokyo's.
      {"day of the zone",
       Epoch(2026, 1, 31, 20, 0),
       2,
       U::kMonth,
       "Asia/Tokyo",
       {Epoch(2025, 12, 31, 20, 0), Epoch(2026, 1, 31, 20, 0)}},
      {"none", Epoch(2026, 1, 1, 0, 0), 0, U::kDay, "UTC", {}},
  };
  for (const auto& c : cases) {
    auto got = StepsBack(c.now, c.count, c.unit, c.zone);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // An unknown zone is an error here, whereas formatting and YMDHMToUTCEpoch fall back to UTC.
  auto unknown = StepsBack(0, 1, U::kDay, "Mars/Olympus");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown time zone: Mars/Olympus");
}

}  // namespace
}  // namespace korvid::timeutils
