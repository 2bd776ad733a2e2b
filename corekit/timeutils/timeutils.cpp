/*
 * Turns timestamps given as numbers, clock readings or date header text into text for a time zone,
 * and local dates into UTC seconds. Everything passes through one form, seconds since 1970 in UTC:
 * text is matched against layouts and reduced by its offset, and the zone then supplies the offset
 * for the output. FormatTimestamp hands back its input where it cannot convert, while
 * YMDHMToUTCEpoch and StepsBack report errors. An unlisted zone counts as UTC in the first two,
 * but StepsBack rejects it.
 */
#include "corekit/timeutils/timeutils.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "corekit/timeutils/civil.h"
#include "corekit/timeutils/tzfile.h"
#include "corekit/timeutils/zones.h"

namespace korvid::timeutils {

namespace {

using internal::CivilFromDays;
using internal::DaysFromCivil;
using internal::FloorDiv;

constexpr std::int64_t kSecondsPerDay = 86400;
// Indexed from 0, so ParseLayout adds one to the index and Render subtracts one from the month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because WeekdayFromDays returns 0 for it.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

// The date header forms, tried in order, written as reference layouts: "Mon" weekday name,
// "Jan" month name, "2" day of one or two digits, "02" day of two digits, "2006" and "06"
// years, "01" month number, "15" hour of one or two digits, "04" minute, "05" second,
// "-0700" numeric offset, "MST" zone abbreviation. A space matches one or more spaces.
constexpr std::array<std::string_view, 12> kDateLayouts = {
    "2 Jan 2006 15:04:05 -0700",       "Mon, 2 Jan 2006 15:04:05 -0700",
    "Mon, 02 Jan 2006 15:04:05 -0700", "Mon, 02 Jan 2006 15:04:05 MST",
    "02 Jan 06 15:04 -0700",           "02 Jan 06 15:04 MST",
    "Mon, 02 Jan 06 15:04:05 -0700",   "Mon, 02 Jan 06 15:04:05",
    "Mon, 02 Jan 2006 15:04:05",       "Mon, 2 Jan 2006 15:04:05",
    "2006-01-02 15:04:05 -0700",       "2006-01-02 15:04",
};
constexpr std::string_view kYMDHMLayout = "2006-01-02 15:04";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A wall-clock reading and the offset (east of UTC) it was written in.
struct WallTime {
  std::int64_t year = 0;
  // Fields that a layout does not mention keep these defaults, so a text without seconds means
  // second 0.
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t offset = 0;
};

// Reads exactly `n` digits, or 1 to `n` digits when `exact` is false.
std::optional<int> TakeNumber(std::string_view& s, std::size_t n, bool exact) {
  std::size_t len = 0;
  while (len < n && len < s.size() && IsDigit(s[len])) ++len;
  // On failure `s` is left untouched. Callers ask for at most four digits, so the int below cannot
  // overflow.
  if (len == 0 || (exact && len != n)) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < len; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(len);
  return v;
}

std::optional<int> TakeName(std::string_view& s, std::span<const std::string_view> names) {
  if (s.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only three letters are compared and consumed. "Monday," therefore passes here but fails in
    // ParseLayout, where the layout wants a comma and the text goes on with "d".
    if (strings::EqualFold(s.substr(0, 3), names[i])) {
      s.remove_prefix(3);
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Reads `value` in the whole of `layout` (see kDateLayouts). The weekday is checked for form
// only; a text without offset is UTC.
std::optional<WallTime> ParseLayout(std::string_view value, std::string_view layout) {
  WallTime t;
  std::string_view s = value;
  while (!layout.empty()) {
    // Each successful take removes a token from the layout, and its branch removes the matching
    // text from `s`, so both advance together. The order of the branches matters: "2006" has to be
    // tried before the bare "2", or a year would be read as a day followed by literal digits.
    const auto take = [&layout](std::string_view token) {
      if (!layout.starts_with(token)) return false;
      layout.remove_prefix(token.size());
      return true;
    };
    if (take("Mon")) {
      if (!TakeName(s, kWeekdays)) return std::nullopt;
    } else if (take("Jan")) {
      auto m = TakeName(s, kMonths);
      if (!m) return std::nullopt;
      t.month = *m + 1;
    } else if (take("2006")) {
      auto y = TakeNumber(s, 4, true);
      if (!y) return std::nullopt;
      t.year = *y;
    } else if (take("-0700")) {
      if (s.size() < 5 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
      const int sign = s[0] == '-' ? -1 : 1;
      s.remove_prefix(1);
      auto hh = TakeNumber(s, 2, true);
      auto mm = hh ? TakeNumber(s, 2, true) : std::nullopt;
      if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
      // Minutes carry the sign too: "-0330" gives -(3 * 3600 + 30 * 60) = -12600.
      t.offset = sign * (*hh * 3600 + *mm * 60);
    } else if (take("MST")) {
      // An abbreviation says nothing reliable about the offset; it is read as UTC.
      std::size_t n = 0;
      while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
      if (n < 3 || n > 5) return std::nullopt;
      s.remove_prefix(n);
    } else if (take("01")) {
      auto m = TakeNumber(s, 2, true);
      if (!m || *m < 1 || *m > 12) return std::nullopt;
      t.month = *m;
    } else if (take("02")) {
      auto d = TakeNumber(s, 2, true);
      if (!d) return std::nullopt;
      t.day = *d;
    } else if (take("06")) {
      auto y = TakeNumber(s, 2, true);
      if (!y) return std::nullopt;
      // Two-digit years run from 1969 to 2068: "69" gives 1969 and "68" gives 2068.
      t.year = *y >= 69 ? 1900 + *y : 2000 + *y;
    } else if (take("15")) {
      auto h = TakeNumber(s, 2, false);
      if (!h || *h > 23) return std::nullopt;
      t.hour = *h;
    } else if (take("04")) {
      auto m = TakeNumber(s, 2, true);
      if (!m || *m > 59) return std::nullopt;
      t.minute = *m;
    } else if (take("05")) {
      auto sec = TakeNumber(s, 2, true);
      // A leap second written as 60 is rejected, and with it the whole text.
      if (!sec || *sec > 59) return std::nullopt;
      t.second = *sec;
      // Fractions of a second are accepted and dropped.
      if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
        s.remove_prefix(1);
        while (!s.empty() && IsDigit(s[0])) s.remove_prefix(1);
      }
    } else if (take("2")) {
      auto d = TakeNumber(s, 2, false);
      if (!d) return std::nullopt;
      t.day = *d;
    } else if (take(" ")) {
      if (s.empty() || s[0] != ' ') return std::nullopt;
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    } else {
      // Any other layout character, such as a comma, colon or date hyphen, stands for itself and
      // must match exactly.
      if (s.empty() || s[0] != layout[0]) return std::nullopt;
      s.remove_prefix(1);
      layout.remove_prefix(1);
    }
  }
  // The layout has to cover the whole text; leftovers such as ":30" after a layout that ends in
  // minutes make it fail.
  if (!s.empty()) return std::nullopt;
  // The day can only be checked here, because most layouts give it before the month and year: 29
  // Feb passes for 2024 and fails for 2023.
  if (t.day < 1 || t.day > internal::DaysInMonth(t.year, t.month)) return std::nullopt;
  return t;
}

// Seconds since the epoch of the wall-clock reading, as if it were UTC.
std::int64_t WallSeconds(const WallTime& t) {
  // The offset is not applied here; callers either subtract it or pass the result to the zone.
  // 1970-01-02 01:00:05 gives 86400 + 3600 + 5 = 90005.
  return DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 +
         t.second;
}

// A header value without trailing zone names and comments: "... +0100 (CET)" becomes
// "... +0100", "... 14:05:09 GMT" becomes "... 14:05:09". Words are rejoined by one space.
std::string StripTrailingZoneWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  const auto removable = [](std::string_view w) {
    // One letter anywhere is enough, which covers both "GMT" and "(CET)". Removal stops at the
    // last word without letters, so a month name in the middle of the date survives.
    if (std::any_of(w.begin(), w.end(), IsLetter)) return true;
    // A parenthesised numeric offset such as "(+0100)".
    return w.size() >= 4 && w.front() == '(' && w.back() == ')' && (w[1] == '+' || w[1] == '-') &&
           std::all_of(w.begin() + 2, w.end() - 1, IsDigit);
  };
  while (!words.empty() && removable(words.back())) words.pop_back();
  std::string out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) out += ' ';
    out += words[k];
  }
  return out;
}

std::string FormatYear(std::int64_t year) {
  // The sign is written apart from the number because the width of 4 would otherwise include it:
  // year -5 becomes "-0005", not "-005".
  return year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year);
}

// Renders the instant `utc` as seen with `offset`; nullopt if it cannot be represented.
std::optional<std::string> Render(std::int64_t utc, std::int32_t offset, std::string_view pattern) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(utc, offset, &local)) return std::nullopt;
  // Rounding down keeps the time of day from 0 to 86399 before 1970 as well: -1 gives day -1 and
  // second 86399, which is 1969-12-31 23:59:59.
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  const auto date = CivilFromDays(days);
  const int hour = static_cast<int>(secs / 3600);
  const int minute = static_cast<int>(secs / 60 % 60);
  const int second = static_cast<int>(secs % 60);

  if (pattern.empty()) {
    // An empty pattern selects the mail header form, such as "Thu, 01 Jan 1970 00:00:00 +0000".
    // The offset is printed in whole minutes, so 3208 seconds shows as +0053, although the clock
    // time includes the remaining 28. The sign is taken from the offset itself, since the hour
    // part may be 0.
    const int off_min = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}",
                       kWeekdays[internal::WeekdayFromDays(days)], date.day,
                       kMonths[date.month - 1], FormatYear(date.year), hour, minute, second,
                       offset < 0 ? '-' : '+', off_min / 60, off_min % 60);
  }
  std::string out;
  // Tokens are case-sensitive: "mm" is the month and "MM" the minute. They are replaced wherever
  // they occur and there is no escape, so literal text in a pattern must not contain them.
  for (std::size_t i = 0; i < pattern.size();) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("yyyy")) {
      out += FormatYear(date.year);
      i += 4;
      continue;
    }
    int field = -1;
    if (rest.starts_with("mm")) {
      field = date.month;
    } else if (rest.starts_with("dd")) {
      field = date.day;
    } else if (rest.starts_with("hh")) {
      // On the 12-hour clock both 0 and 12 show as 12, and 13 shows as 01.
      field = hour % 12 == 0 ? 12 : hour % 12;
    } else if (rest.starts_with("HH")) {
      field = hour;
    } else if (rest.starts_with("MM")) {
      field = minute;
    } else if (rest.starts_with("SS")) {
      field = second;
    }
    // A field of -1 means that no token matched, and one character is copied as it stands. Zero
    // has to count as a match, since midnight has hour 0.
    if (field >= 0) {
      fmt::format_to(std::back_inserter(out), "{:02d}", field);
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Step 1 of every conversion: a listed zone, else UTC.
Result<std::shared_ptr<const Zone>> ChooseZone(std::string_view timezone) {
  // Falling back to UTC covers unlisted names only; loading can still fail, so callers check the
  // result.
  return Zone::Load(IsKnownTimeZone(timezone) ? timezone : "UTC");
}

// The value as it came in, for when it cannot be formatted.
std::string Unchanged(const TimestampValue& value) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(std::chrono::system_clock::time_point tp) const {
      // Rounding down, unlike a plain duration_cast, puts half a second before the epoch into
      // second -1 instead of 0.
      const auto secs = std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
      return Render(secs, 0, "yyyy-mm-dd HH:MM:SS +0000 UTC").value_or(std::to_string(secs));
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

std::span<const std::string_view> TimeZones() { return internal::kTimeZoneNames; }

bool IsKnownTimeZone(std::string_view name) {
  // The binary search relies on kTimeZoneNames being sorted by byte value; a name added out of
  // order could be missed. Case has to match exactly.
  return std::binary_search(internal::kTimeZoneNames.begin(), internal::kTimeZoneNames.end(), name);
}

std::string FormatTimestamp(const TimestampValue& value, std::string_view timezone,
                            std::string_view pattern) {
  auto zone = ChooseZone(timezone);
  if (!zone) return Unchanged(value);

  std::optional<std::int64_t> utc;
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    utc = *i;
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    // Larger values do not fit the signed count. `utc` then stays empty and the number is returned
    // as its decimal digits.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      utc = static_cast<std::int64_t>(*u);
    }
  } else if (const auto* tp = std::get_if<std::chrono::system_clock::time_point>(&value)) {
    utc = std::chrono::floor<std::chrono::seconds>(*tp).time_since_epoch().count();
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    // Stripping also turns tabs and line breaks between words into single spaces, which matters
    // because a space in a layout matches spaces only.
    const std::string shortened = StripTrailingZoneWords(*text);
    // The first layout that fits wins. For "Tue, 5 Mar 2024 14:05:09 +0100 (CET)" the comment is
    // already gone, the first layout fails at "Tue" and the second fits; subtracting 3600 gives
    // 13:05:09 UTC.
    for (std::string_view layout : kDateLayouts) {
      if (auto t = ParseLayout(shortened, layout)) {
        utc = WallSeconds(*t) - t->offset;
        break;
      }
    }
    if (!utc) {
      logger::Warn("failed parsing date to timestamp: {}", logger::Esc{shortened});
      // The caller gets the full original text, not the shortened one that was logged.
      return *text;
    }
  }
  if (!utc) return Unchanged(value);
  // The offset is looked up for this very instant, so summer and winter dates can get different
  // offsets in the same zone.
  auto out = Render(*utc, (*zone)->OffsetAt(*utc), pattern);
  return out ? std::move(*out) : Unchanged(value);
}

Result<std::int64_t> YMDHMToUTCEpoch(std::string_view text, std::string_view timezone) {
  auto zone = ChooseZone(timezone);
  if (!zone) return Fail(zone.error());
  // The text is not stripped first, so white space at either end makes it invalid, as do seconds.
  // An hour of one digit is accepted.
  auto t = ParseLayout(text, kYMDHMLayout);
  if (!t) return Fail("invalid date and time, want YYYY-MM-DD HH:MM: {}", text);
  return (*zone)->LocalToUTC(WallSeconds(*t));
}

Result<std::vector<std::int64_t>> StepsBack(std::int64_t now, int count, CalendarUnit unit,
                                            std::string_view timezone) {
  // An empty name means UTC, but any other unlisted name is an error here, so ChooseZone is not
  // used.
  if (timezone.empty()) timezone = "UTC";
  if (!IsKnownTimeZone(timezone)) return Fail("unknown time zone: {}", timezone);
  auto zone = Zone::Load(timezone);
  if (!zone) return Fail(zone.error());
  constexpr std::int64_t kDay = 86400;
  const std::int64_t local_now = now + (*zone)->OffsetAt(now);
  const std::int64_t today = internal::FloorDiv(local_now, kDay);
  // Days and months are counted on the local calendar and keep this local time of day.
  const std::int64_t time_of_day = local_now - today * kDay;
  const internal::CivilDate date = internal::CivilFromDays(today);
  std::vector<std::int64_t> out;
  // A negative count converted to size_t would ask for a huge reservation. The loop does not run
  // for counts of 0 or below, so the result is then empty.
  out.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  // Counting down puts the oldest step first and the current one last. The 64-bit counter also
  // keeps k * 3600 from overflowing an int.
  for (std::int64_t k = count - 1; k >= 0; --k) {
    std::int64_t days = 0;
    switch (unit) {
      case CalendarUnit::kHour:
        // Hours are elapsed time, not clock readings, so they need no zone; `continue` skips the
        // local conversion after the switch.
        out.push_back(now - k * 3600);
        continue;
      case CalendarUnit::kDay:
        days = today - k;
        break;
      case CalendarUnit::kMonth: {
        // Months are numbered in one sequence so that years borrow correctly: one step back from
        // January 2024 is 24288 - 1 = 24287, which gives year 2023 and month 12.
        const std::int64_t months = date.year * 12 + (date.month - 1) - k;
        const std::int64_t year = internal::FloorDiv(months, 12);
        const int month = static_cast<int>(months - year * 12) + 1;
        // The day is cut to the length of the target month: from 31 March 2024, one step back is
        // 29 February. Each step starts from today's date, not from the previous step, so two
        // steps back is 31 January again.
        days = internal::DaysFromCivil(year, month,
                                       std::min(date.day, internal::DaysInMonth(year, month)));
        break;
      }
    }
    // Converting each local reading separately keeps the clock time across offset changes, so
    // neighbouring days may lie 23 or 25 hours apart.
    out.push_back((*zone)->LocalToUTC(days * kDay + time_of_day));
  }
  return out;
}

}  // namespace korvid::timeutils
