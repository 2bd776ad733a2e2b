// The period series of the statistics charts: the last N hours, days or months up to now, each
// with the label a person reads (in their time zone) and the key the statistics store files it
// under (the same instant in UTC). Shared by the statistics API and the dashboard's counter
// stream, so that both name and key a period alike.
//
// Pure functions; call them from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "corekit/timeutils/timeutils.h"

namespace korvid::web::livestats {

struct Series {
  timeutils::CalendarUnit unit;
  std::int64_t count;
  std::string_view label_layout;  // in the reader's zone
  std::string_view key_layout;    // in UTC
};

// The dashboard's three series: 24 hours, 30 days, 12 months.
inline constexpr Series kHourly{timeutils::CalendarUnit::kHour, 24, "HH:00", "yyyymmddHH"};
inline constexpr Series kDaily{timeutils::CalendarUnit::kDay, 30, "mm-dd", "yyyymmdd"};
inline constexpr Series kMonthly{timeutils::CalendarUnit::kMonth, 12, "yyyy-mm", "yyyymm"};

struct Periods {
  std::vector<std::string> labels;  // oldest first; the last is the current period
  std::vector<std::int64_t> keys;   // YYYYMMDDHH, YYYYMMDD or YYYYMM, one per label
};

// The last `series.count` periods up to `now` (Unix seconds): each instant stepped back from
// now in `timezone` (empty: UTC; hours by 3600 seconds, days and months through the calendar),
// labelled in that zone and keyed in UTC. "unknown time zone: <name>" for a zone outside the
// accepted list.
Result<Periods> GenStatsLabels(const Series& series, std::string_view timezone, std::int64_t now);

}  // namespace korvid::web::livestats
