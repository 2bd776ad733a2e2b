// Time formatting for the web pages and the search form. Every function may be called from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corekit/error.h"

namespace korvid::timeutils {

// The system clock in whole seconds since the epoch, the form in which stores keep times.
inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixed list of accepted IANA zone names ("Africa/Abidjan" ... "Zulu").
std::span<const std::string_view> TimeZones();
bool IsKnownTimeZone(std::string_view name);

// A value a template may hand to format_timestamp: seconds since the epoch (signed or
// unsigned), a time point, or a date header text.
using TimestampValue =
    std::variant<std::int64_t, std::uint64_t, std::chrono::system_clock::time_point, std::string>;

// Formats `value` in `timezone` (UTC when unknown) with `pattern` (tokens yyyy mm dd hh HH MM
// SS; RFC 1123 with numeric offset when empty). A text that is no known date form is returned
// unchanged, after a warning in the log.
std::string FormatTimestamp(const TimestampValue& value, std::string_view timezone,
                            std::string_view pattern);

// "YYYY-MM-DD HH:MM" read as wall-clock time in `timezone` (UTC when unknown), as seconds since
// the epoch. A time that occurs twice when clocks go back is the earlier instant; one skipped
// when clocks go forward is read with the offset before the change.
Result<std::int64_t> YMDHMToUTCEpoch(std::string_view text, std::string_view timezone);

// The calendar units of StepsBack.
enum class CalendarUnit { kHour, kDay, kMonth };

// The instants 0, 1, ... count-1 units before `now` (Unix seconds), oldest first, so that the
// last is `now` itself. Hours are steps of 3600 seconds; days and months step through the
// wall-clock calendar of `timezone` (empty: UTC) and keep the time of day, a day of the month
// past the end of a shorter month becoming its last day, so that every month of the series is
// a different one. "unknown time zone: <name>" when the name is not in TimeZones().
Result<std::vector<std::int64_t>> StepsBack(std::int64_t now, int count, CalendarUnit unit,
                                            std::string_view timezone);

}  // namespace korvid::timeutils
